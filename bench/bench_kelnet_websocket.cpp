// The WebSocket transport beside the UDP transport on 127.0.0.1: one snapshot pass (a world
// state and a proximity cue packet to each of 25 peers, then the host's poll) over each host,
// and a ping round trip at idle over the WebSocket host (the UDP round trip is in
// bench_kelnet_loopback). Clients drain their sockets outside the timed part.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/kelnet_echo_server.h"
#include "kavel/netio/kv_netio.h"
#include "libgame/net/kelnet_enet.h"
#include "libgame/net/kelnet_msg.h"
#include "libgame/net/kelnet_peer_db.h"
#include "libgame/net/kelnet_ws_frame.h"
#include "libgame/net/server/kelnet_host_udp.h"
#include "libgame/net/server/kelnet_host_websocket.h"

namespace {

// Number of client connections in each snapshot benchmark.
constexpr int kPeers = 25;

// A world-state message of the size a busy match sends each viewer.
PKTByteVector snapshot() {
    PKTByteVector p{MSG_WORLD_STATE};
    p.reserve_back(700);
    return p;
}

// Clients on one manager that count the messages they receive.
struct WSClients {
    // One manager serves every connection. The counters change only inside the callbacks, which
    // fire during manager.poll().
    kv_NetManager manager;
    size_t opened = 0;
    size_t messages = 0;
    std::vector<kv_NetConn*> conns;
    void connect(uint16_t port, int count) {
        for (int i = 0; i < count; ++i)
            conns.push_back(manager.ws_connect("ws://127.0.0.1:" + std::to_string(port) + "/",
                                               [this](const kv_NetEvent& e) {
                                                   opened += e.type == kv_NetEventType::ws_open;
                                                   messages += e.type == kv_NetEventType::ws_msg;
                                               }));
    }
};

void BM_SnapshotPassWebSocket(benchmark::State& state) {
    pkt_registry_init();
    kd_EchoServer server;
    KelNet_Host_WebSocket host(server);
    host.listen(0, "127.0.0.1");
    WSClients clients;
    clients.connect(host.port(), kPeers);
    // Setup pumps both sides until all peers are registered and 4 * kPeers messages have arrived
    // in total, so connection traffic is consumed before timing starts.
    while (host.peers().size() < kPeers || clients.messages < 4 * kPeers) {
        host.poll();
        clients.manager.poll();
    }
    const PKTByteVector world = snapshot(), cues{MSG_PROXIMITY_CUES};
    for (auto _ : state) {
        // The timed part is queuing two messages per peer plus one host poll.
        for (const auto& [id, info] : host.peers()) {
            host.send_to(id, world);
            host.send_to(id, cues);
        }
        host.poll();
        // While timing is paused, both sides are pumped until this pass's messages have arrived.
        // The next pass then starts with empty sockets, and client receive work stays out of the
        // measurement.
        state.PauseTiming();
        // The target is taken from the running count. For example, with 100 received so far it
        // waits for 150.
        const size_t expected = clients.messages + 2 * kPeers;
        while (clients.messages < expected) {
            host.poll();
            clients.manager.poll();
        }
        state.ResumeTiming();
    }
    pkt_registry_shutdown();
}
BENCHMARK(BM_SnapshotPassWebSocket)->UseRealTime();

void BM_SnapshotPassUDP(benchmark::State& state) {
    kelnet_enet_initialize();
    pkt_registry_init();
    kd_EchoServer server;
    KelNet_Host_UDP host(server);
    host.create(0);
    std::vector<std::unique_ptr<KelNet_ENetHost>> clients;
    size_t received = 0;
    // Services every client host until it has no more events, counting only receive events.
    auto drain = [&] {
        KelNet_UDPEvent event;
        for (auto& c : clients)
            while (c->service(event)) received += event.type == KelNet_UDPEventType::receive;
    };
    for (int i = 0; i < kPeers; ++i) {
        clients.push_back(std::make_unique<KelNet_ENetHost>());
        clients.back()->create_client(2);
        clients.back()->connect("127.0.0.1", host.port(), 2, 0);
    }
    // Waits for the same 4 * kPeers messages as the WebSocket setup before timing.
    while (received < 4 * kPeers) {
        host.service();
        drain();
    }
    const PKTByteVector world = snapshot(), cues{MSG_PROXIMITY_CUES};
    for (auto _ : state) {
        for (const auto& slot : host.slots()) {
            // Slots with peer_id 0 hold no peer and are skipped.
            if (slot.peer_id == 0) continue;
            host.send_to(slot.peer_id, world);
            host.send_to(slot.peer_id, cues);
        }
        host.service();
        state.PauseTiming();
        const size_t expected = received + 2 * kPeers;
        while (received < expected) {
            host.service();
            drain();
        }
        state.ResumeTiming();
    }
    // The client hosts are destroyed before the registry is shut down.
    clients.clear();
    pkt_registry_shutdown();
}
BENCHMARK(BM_SnapshotPassUDP)->UseRealTime();

void BM_WebSocketPingRoundTrip(benchmark::State& state) {
    pkt_registry_init();
    kd_EchoServer server;
    KelNet_Host_WebSocket host(server);
    host.listen(0, "127.0.0.1");
    WSClients client;
    client.connect(host.port(), 1);
    // Pumps until the client has four messages before sending the first ping.
    while (client.messages < 4) {
        host.poll();
        client.manager.poll();
    }
    PKTByteVector ping{MSG_PING};
    pkt_append_i64(ping, 1718000000123);
    std::vector<uint8_t> frame;
    // The frame is built once, outside the loop, so framing isn't timed. The client then sends
    // these ready-made bytes directly.
    kelnet_ws_frame(ping, frame);
    for (auto _ : state) {
        const size_t before = client.messages;
        client.conns[0]->send_ws(frame.data(), frame.size());
        // Any incoming message ends the round trip, whatever its type.
        while (client.messages == before) {
            client.manager.poll();
            host.poll();
        }
    }
    state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                             benchmark::Counter::kIsRate);
    pkt_registry_shutdown();
}
BENCHMARK(BM_WebSocketPingRoundTrip)->UseRealTime();

}  // namespace
