#include "tests/support/enet_client.h"

#include "libgame/net/kelnet_msg.h"

bool kd_ENetClient::connect(uint16_t port, const std::string& from) {
    return host.create_client(2, from) && host.connect("127.0.0.1", port, 2, 0) != nullptr;
}

void kd_ENetClient::service() {
    KelNet_UDPEvent event;
    while (host.service(event)) {
        if (event.type == KelNet_UDPEventType::connect) {
            connected = true;
            server = event.peer;
        } else if (event.type == KelNet_UDPEventType::disconnect) {
            disconnected = true;
            disconnect_data = event.data;
        } else if (event.type == KelNet_UDPEventType::receive) {
            packets.push_back(event.packet);
        }
    }
}

void kd_ENetClient::send(const PKTByteVector& packet) { KelNet_ENetHost::send(server, packet, KelNet_UDPDelivery::reliable); }

void kd_ENetClient::send_version(uint16_t major, uint16_t minor, uint16_t patch) {
    PKTByteVector v{MSG_VERSION};
    pkt_append_u16(v, major);
    pkt_append_u16(v, minor);
    pkt_append_u16(v, patch);
    send(v);
}
