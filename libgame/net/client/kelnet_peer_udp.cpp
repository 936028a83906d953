#include "libgame/net/client/kelnet_peer_udp.h"

#include "kavel/kv_msg.h"
#include "libgame/net/kelnet_msg.h"

namespace {

// What the server may make our host hold: a packet no larger than either transport carries,
// and the data of packets still being reassembled.
constexpr size_t MAX_WAITING_DATA = 4 * 1024 * 1024;

}  // namespace

KelNet_Peer_UDP::~KelNet_Peer_UDP() {
    if (_enet_server_peer) {
        kv_print("kelnet client disconnecting\n");
        KelNet_ENetHost::disconnect_now(_enet_server_peer, 0);
        KelNet_ENetHost::reset(_connect_peer);
    }
    _host.destroy();
}

void KelNet_Peer_UDP::connect(const kv_str& host_name, uint16_t port) {
    _master._client_connected = false;
    _enet_server_peer = nullptr;
    _connect_peer = nullptr;
    // A host that cannot be created is treated like a peer that cannot be.
    if (_host.create_client(2)) {
        _host.limit_incoming(KELNET_MAX_PACKET, MAX_WAITING_DATA, 1);
        _connect_peer = _host.connect(host_name, port, 2, 0);
    }
    if (!_connect_peer) {
        _host.destroy();
        kv_print("client: failed to create enet peer\n");
        return;
    }
    _master.connecting = true;
    _master.restart_connection_timer();
}

void KelNet_Peer_UDP::service() {
    if (_master.connecting) {
        if (_master._client_connected) _master.connecting = false;
    } else if (!_master._client_connected || !_host.exists()) {
        return;
    }
    KelNet_UDPEvent event;
    while (_host.service(event)) {
        switch (event.type) {
        case KelNet_UDPEventType::connect: {
            _enet_server_peer = event.peer;
            kv_print("connected (UDP)\n");
            _master._client_connected = true;
            _master.connecting = false;
            for (const PKTByteVector& message : _master.opening_messages()) send(message);
            break;
        }
        case KelNet_UDPEventType::receive:
            _master.handle_packet(event.packet);
            break;
        case KelNet_UDPEventType::disconnect:
            _master._client_connected = false;
            _master.connecting = false;
            _enet_server_peer = nullptr;
            break;
        case KelNet_UDPEventType::none:
            break;
        }
    }
}

void KelNet_Peer_UDP::send(const PKTByteVector& packet) {
    if (_enet_server_peer) KelNet_ENetHost::send(_enet_server_peer, packet, KelNet_UDPDelivery::reliable);
}

void KelNet_Peer_UDP::send_input() {
    if (!_enet_server_peer) return;
    const PKTByteVector packet = _master.input_message();
    if (packet.empty()) return;
    // Numbered inputs must not wait behind a lost reliable message (a clock request) to be resent:
    // the server would run out of them and then get them in a burst.
    KelNet_ENetHost::send(_enet_server_peer, packet,
                          packet[0] == MSG_INPUT_SEQ ? KelNet_UDPDelivery::unsequenced : KelNet_UDPDelivery::unreliable);
    _master.clear_one_shot_inputs();
}

void KelNet_Peer_UDP::close() {
    KV_FAIL_COND_NULL(_enet_server_peer);
    KelNet_ENetHost::disconnect_now(_enet_server_peer, 0);
    KelNet_ENetHost::reset(_connect_peer);
    _host.destroy();
    _enet_server_peer = nullptr;
    _connect_peer = nullptr;
}

void KelNet_Peer_UDP::abort() {
    KelNet_ENetHost::reset(_connect_peer);
    _host.destroy();
    _connect_peer = nullptr;
    _enet_server_peer = nullptr;
}
