/*
 * Wraps one ENet host behind KelNet_ENetHost and turns its events and packets into KelNet types. A
 * host comes from create_server or create_client, and each of them destroys any host already held.
 * The peer calls are static because they need only the peer pointer. Received bytes are copied and
 * the library packet is freed inside service. A sent packet may carry a byte counter, which ENet's
 * free callback settles.
 */
#include "libgame/net/kelnet_enet.h"

#include <enet/enet.h>

bool kelnet_enet_initialize() { return enet_initialize() == 0; }
void kelnet_enet_deinitialize() { enet_deinitialize(); }

bool KelNet_ENetHost::create_server(uint16_t port, size_t peer_count, size_t channel_count) {
    destroy();
    ENetAddress address{};
    address.host = ENET_HOST_ANY;
    address.port = port;
    // The two zero bandwidth arguments leave incoming and outgoing bandwidth unlimited.
    _host = enet_host_create(&address, peer_count, channel_count, 0, 0);
    return _host != nullptr;
}

bool KelNet_ENetHost::create_client(size_t channel_count, const kv_str& local_address) {
    destroy();
    ENetAddress address{};
    // Only a numeric address is taken here, so a host name fails, and by then the previous host is
    // already destroyed.
    if (!local_address.empty() && enet_address_set_host_ip(&address, local_address.c_str()) != 0) return false;
    _host = enet_host_create(local_address.empty() ? nullptr : &address, 1, channel_count, 0, 0);
    return _host != nullptr;
}

void KelNet_ENetHost::limit_incoming(size_t max_packet_size, size_t max_waiting_data, size_t peers_per_address) {
    if (!_host) return;
    _host->maximumPacketSize = max_packet_size;
    _host->maximumWaitingData = max_waiting_data;
    _host->duplicatePeers = peers_per_address;
}

KelNet_UDPPeer KelNet_ENetHost::connect(const kv_str& host_name, uint16_t port, size_t channel_count,
                                        uint32_t data) {
    if (!_host) return nullptr;
    ENetAddress address{};
    if (enet_address_set_host(&address, host_name.c_str()) != 0) return nullptr;
    address.port = port;
    return enet_host_connect(_host, &address, channel_count, data);
}

bool KelNet_ENetHost::service(KelNet_UDPEvent& event) {
    // Resetting first means a false return hands back an empty none event rather than the previous
    // one.
    event = KelNet_UDPEvent();
    if (!_host) return false;
    ENetEvent e;
    if (enet_host_service(_host, &e, 0) <= 0) return false;
    event.peer = e.peer;
    event.data = e.data;
    switch (e.type) {
    case ENET_EVENT_TYPE_CONNECT:
        event.type = KelNet_UDPEventType::connect;
        break;
    case ENET_EVENT_TYPE_DISCONNECT:
        event.type = KelNet_UDPEventType::disconnect;
        break;
    case ENET_EVENT_TYPE_RECEIVE:
        event.type = KelNet_UDPEventType::receive;
        event.packet = PKTByteVector(e.packet->data, e.packet->dataLength);
        event.reliable = (e.packet->flags & ENET_PACKET_FLAG_RELIABLE) != 0;
        // The bytes were copied above, so the library packet is freed at once and the event owns
        // its data.
        enet_packet_destroy(e.packet);
        break;
    case ENET_EVENT_TYPE_NONE:
        break;
    }
    return true;
}

void KelNet_ENetHost::flush() {
    if (_host) enet_host_flush(_host);
}

void KelNet_ENetHost::destroy() {
    if (_host) enet_host_destroy(_host);
    _host = nullptr;
}

uint16_t KelNet_ENetHost::port() const {
    if (!_host) return 0;
    ENetAddress bound{};
    // Reading the bound socket gives the port the system chose for port 0; the creation address is
    // only the fallback.
    if (enet_socket_get_address(_host->socket, &bound) == 0) return bound.port;
    return _host->address.port;
}

namespace {

// ENet calls this when it frees the packet, and it takes the packet's bytes off the counter that
// send added them to.
void release_waiting(ENetPacket* packet) { *static_cast<size_t*>(packet->userData) -= packet->dataLength; }

}  // namespace

void KelNet_ENetHost::send(KelNet_UDPPeer peer, const PKTByteVector& packet, KelNet_UDPDelivery delivery,
                           size_t* waiting) {
    if (!peer) return;
    const enet_uint32 flags = delivery == KelNet_UDPDelivery::reliable      ? ENET_PACKET_FLAG_RELIABLE
                              : delivery == KelNet_UDPDelivery::unsequenced ? ENET_PACKET_FLAG_UNSEQUENCED
                                                                            : ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT;
    ENetPacket* p = enet_packet_create(packet.data(), packet.size(), flags);
    if (!p) return;
    if (waiting) {
        *waiting += p->dataLength;
        p->userData = waiting;
        p->freeCallback = release_waiting;
    }
    // On failure the packet is still ours to free.
    if (enet_peer_send(peer, 0, p) != 0 && p->referenceCount == 0) enet_packet_destroy(p);
}

void KelNet_ENetHost::set_timeouts(KelNet_UDPPeer peer, uint32_t limit, uint32_t minimum_ms, uint32_t maximum_ms) {
    if (peer) enet_peer_timeout(peer, limit, minimum_ms, maximum_ms);
}

void KelNet_ENetHost::disconnect_now(KelNet_UDPPeer peer, uint32_t data) {
    if (peer) enet_peer_disconnect_now(peer, data);
}

void KelNet_ENetHost::reset(KelNet_UDPPeer peer) {
    if (peer) enet_peer_reset(peer);
}
