// Round trips over the UDP transport on 127.0.0.1 at idle: a client peer sends MSG_PING, the
// host hands it to the server's packet handler, which answers MSG_PONG. Compared with the
// same round trip between two bare ENet hosts (the library alone).
#include <benchmark/benchmark.h>

#include "bench/kelnet_echo_server.h"
#include "libgame/net/client/kelnet_peer_udp.h"
#include "libgame/net/kelnet_msg.h"
#include "libgame/net/kelnet_peer_db.h"
#include "libgame/net/server/kelnet_host_udp.h"

namespace {

// Link that counts replies whose first byte is MSG_PONG. The other overrides are no-ops or fixed
// values, in case the peer asks for them.
struct CountingClient : KelNet_ClientLink {
    size_t pongs = 0;
    InputRecord input;
    void restart_connection_timer() override {}
    // An empty packet is not counted.
    void handle_packet(PKTByteVector& packet) override { pongs += !packet.empty() && packet[0] == MSG_PONG; }
    uint32_t session_user_id() const override { return 0; }
    const InputRecord& current_input() const override { return input; }
    void clear_one_shot_inputs() override {}
};

// A ping is its type byte followed by a fixed 64-bit value.
PKTByteVector ping() {
    PKTByteVector p{MSG_PING};
    pkt_append_i64(p, 1718000000123);
    return p;
}

void BM_KelNetPingRoundTrip(benchmark::State& state) {
    kelnet_enet_initialize();
    pkt_registry_init();
    kd_EchoServer server;
    KelNet_Host_UDP host(server);
    host.create(0);
    CountingClient master;
    KelNet_Peer_UDP peer(master);
    peer.connect("127.0.0.1", host.port());
    // Both ends are serviced until the handshake finishes, since neither side moves without its
    // own service call.
    while (!peer.is_open()) {
        host.service();
        peer.service();
    }
    const PKTByteVector message = ping();
    for (auto _ : state) {
        // Each iteration is one full round trip: send, then pump both ends until the pong count
        // changes. The wait has no timeout.
        const size_t before = master.pongs;
        peer.send(message);
        while (master.pongs == before) {
            peer.service();
            host.service();
        }
    }
    state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                             benchmark::Counter::kIsRate);
    // One more host service after close lets the host process the disconnect before both go out of
    // scope.
    peer.close();
    host.service();
}
BENCHMARK(BM_KelNetPingRoundTrip)->UseRealTime();

void BM_BareENetRoundTrip(benchmark::State& state) {
    kelnet_enet_initialize();
    KelNet_ENetHost server, client;
    server.create_server(0, 32, 2);
    client.create_client(2);
    const KelNet_UDPPeer client_side = client.connect("127.0.0.1", server.port(), 2, 0);
    KelNet_UDPPeer server_side = nullptr;
    bool open = false;
    KelNet_UDPEvent event;
    // Waits until the server has recorded its side's peer handle from a connect event and the
    // client has seen its own connect.
    while (!open || !server_side) {
        while (server.service(event))
            if (event.type == KelNet_UDPEventType::connect) server_side = event.peer;
        while (client.service(event))
            if (event.type == KelNet_UDPEventType::connect) open = true;
    }
    const PKTByteVector message = ping();
    for (auto _ : state) {
        KelNet_ENetHost::send(client_side, message, KelNet_UDPDelivery::reliable);
        bool answered = false;
        while (!answered) {
            // The server echoes every received packet back reliably, in place of a game handler;
            // the round trip ends at the client's first receive event.
            while (server.service(event))
                if (event.type == KelNet_UDPEventType::receive)
                    KelNet_ENetHost::send(server_side, event.packet, KelNet_UDPDelivery::reliable);
            while (client.service(event)) answered |= event.type == KelNet_UDPEventType::receive;
        }
    }
    state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                             benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareENetRoundTrip)->UseRealTime();

}  // namespace
