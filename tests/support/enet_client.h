// A bare ENet client for transport and server tests: it does exactly what a test tells it
// and keeps everything it receives.
#pragma once

#include <string>
#include <vector>

#include "libgame/net/kelnet_enet.h"
#include "libgame/net/kelnet_pkt.h"

struct kd_ENetClient {
    KelNet_ENetHost host;
    KelNet_UDPPeer server = nullptr;
    bool connected = false;
    bool disconnected = false;
    uint32_t disconnect_data = 0;
    std::vector<PKTByteVector> packets;

    // Connects to 127.0.0.1; `from` picks another loopback address to send from (127.0.0.2 ...),
    // as clients of different machines would.
    bool connect(uint16_t port, const std::string& from = "");
    void service();
    void send(const PKTByteVector& packet);
    void send_version(uint16_t major, uint16_t minor, uint16_t patch);
};
