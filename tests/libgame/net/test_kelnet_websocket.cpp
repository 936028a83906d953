// The WebSocket host over real sockets on 127.0.0.1: registration beside the UDP host, KelNet
// framing, per-connection reassembly, TLS and hostile clients.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "libgame/net/kelnet_enet.h"
#include "libgame/net/kelnet_msg.h"
#include "libgame/net/kelnet_peer_db.h"
#include "libgame/net/kelnet_ws_frame.h"
#include "libgame/net/server/kelnet_host_udp.h"
#include "libgame/net/server/kelnet_host_websocket.h"
#include "tests/support/fake_server_link.h"
#include "tests/support/net_clients.h"
#include "tests/support/kelnet_packets.h"
#include "tests/support/test_env.h"

namespace {

// The stand-in server, one id counter for both hosts, which also relays console lines to every
// peer of both transports.
struct FakeServer : kd_FakeServerLink {
    // Set by the fixture or the test; a null pointer means that transport is absent, and the relay
    // skips it.
    KelNet_Host_WebSocket* ws = nullptr;
    KelNet_Host_UDP* udp = nullptr;

    // Only console messages are acted on, and each gets an empty reply. The relay is the relay id,
    // four zero bytes, "[SERVER]:" and the console body, which starts after the id byte ("hi" from
    // {MSG_CONSOLE,'h','i'}).
    PKTByteVector on_message(uint8_t id, PKTByteVector& body) override {
        if (id != MSG_CONSOLE) return {};
        PKTByteVector relay{MSG_CONSOLE_RELAY, 0, 0, 0, 0};
        const std::string prefix = "[SERVER]:";
        relay.append(reinterpret_cast<const uint8_t*>(prefix.data()), prefix.size());
        relay.append(body);
        if (ws) ws->broadcast(relay);
        if (udp) udp->broadcast(relay);
        return {};
    }
};

// A framing failure is recorded as a test failure, and whatever out holds is returned anyway. A
// frame is a two-byte length followed by the packet: {MSG_PING} becomes {0, 1, MSG_PING}.
std::vector<uint8_t> frame_of(const PKTByteVector& packet) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(kelnet_ws_frame(packet, out));
    return out;
}

// Every client receives these four messages when it joins, in this order; join and the tests wait
// for at least four packets.
const std::vector<uint8_t> kOpening = {MSG_PEER_ID, MSG_LOAD_MAP, MSG_WEAPON_ASSET_MAP, MSG_SUB_SERIAL_STATE};

class KelNetWebSocket : public ::testing::Test {
protected:
    void SetUp() override { pkt_registry_init(); }
    void TearDown() override {
        host.reset();
        kd_clear_peer_table();
        pkt_registry_shutdown();
    }
    // server.ws is set before listen so that console relays also reach WebSocket peers. The limits
    // apply to connections accepted afterwards, which is why they are set first.
    void start_host(const kv_NetLimits& limits = KelNet_Host_WebSocket::default_limits()) {
        host = std::make_unique<KelNet_Host_WebSocket>(server);
        server.ws = host.get();
        host->set_limits(limits);
        kd_StdoutCapture cap;
        cap.start();
        ASSERT_TRUE(host->listen(0, "127.0.0.1"));
        // The whole captured output must match exactly; it names port 0 as requested, not the
        // bound port, which only port() gives.
        EXPECT_EQ(cap.stop(), "KelNet_Host_WebSocket: listening on host: http://127.0.0.1:0\n");
        port = host->port();
        ASSERT_NE(port, 0);
    }
    // The path defaults to "/"; other tests connect on "/keldrift" and "/match", and the host
    // accepts these as well.
    std::string url(const std::string& path = "/") const { return "ws://127.0.0.1:" + std::to_string(port) + path; }
    // A client that has received its opening messages.
    void join(kd_WSClient& client) {
        client.connect(url());
        // kd_ws_packets turns the client's WebSocket messages into packets; the client is only
        // joined once its four opening packets are in.
        ASSERT_TRUE(kd_pump_until([&] { return kd_ws_packets(client.messages).size() >= 4; }, [&] {
            host->poll();
            client.poll();
        }));
    }
    void pump(kd_WSClient& client, const std::function<bool()>& done) {
        ASSERT_TRUE(kd_pump_until(done, [&] {
            host->poll();
            client.poll();
        }));
    }

    FakeServer server;
    std::unique_ptr<KelNet_Host_WebSocket> host;
    uint16_t port = 0;
};

}  // namespace

TEST_F(KelNetWebSocket, ClientsOfBothTransportsShareOneIdCounterAndSeeEachOthersConsole) {
    ASSERT_TRUE(kelnet_enet_initialize());
    start_host();
    auto udp_host = std::make_unique<KelNet_Host_UDP>(server);
    KelNet_Host_UDP& udp = *udp_host;
    server.udp = &udp;
    // UDP and TCP are separate, so both hosts can bind the same port number.
    ASSERT_TRUE(udp.create(port));  // the same port number as the WebSocket host

    KelNet_ENetHost udp_client;
    ASSERT_TRUE(udp_client.create_client(2));
    KelNet_UDPPeer udp_server_peer = nullptr;
    std::vector<PKTByteVector> udp_packets;
    auto service_udp = [&] {
        KelNet_UDPEvent event;
        while (udp_client.service(event)) {
            if (event.type == KelNet_UDPEventType::connect) udp_server_peer = event.peer;
            if (event.type == KelNet_UDPEventType::receive) udp_packets.push_back(event.packet);
        }
    };
    kd_WSClient ws_client;
    auto step = [&] {
        host->poll();
        udp.service();
        ws_client.poll();
        service_udp();
    };
    kd_StdoutCapture cap;
    cap.start();
    ASSERT_NE(udp_client.connect("127.0.0.1", port, 2, 0), nullptr);
    // The UDP client finishes joining before the WebSocket client connects, which fixes the id
    // order at 1 then 2.
    ASSERT_TRUE(kd_pump_until([&] { return udp_packets.size() >= 4; }, step));
    ws_client.connect(url("/keldrift"));
    ASSERT_TRUE(kd_pump_until([&] { return kd_ws_packets(ws_client.messages).size() >= 4; }, step));
    const std::string printed = cap.stop();

    const auto ws_packets = kd_ws_packets(ws_client.messages);
    EXPECT_EQ(kd_message_ids(ws_packets), kOpening);
    EXPECT_EQ(kd_peer_id_of(udp_packets[0]), 1);
    EXPECT_EQ(kd_peer_id_of(ws_packets[0]), 2);
    // Same bytes as the UDP host sends, one frame per message.
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(ws_packets[i], udp_packets[i]) << i;
    // Exactly four messages means one WebSocket message per packet, with no batching.
    EXPECT_EQ(ws_client.messages.size(), 4u);
    // The frame is length 3, then the id byte, then the peer id 2 as two bytes.
    EXPECT_EQ(ws_client.messages[0], (std::vector<uint8_t>{0, 3, MSG_PEER_ID, 0, 2}));
    // Connection events, peer creation and registration must be logged in this exact order.
    EXPECT_NE(printed.find("MG_EV_ACCEPT\nMG_EV_HTTP_MSG\nMG_EV_WS_OPEN\nCreated kel peer object!\n"
                           "KelNet_Host_WebSocket: peer connected and registered: 2\n"),
              std::string::npos)
        << printed;
    EXPECT_EQ(host->peers().count(2), 1u);
    EXPECT_EQ(get_peer(2)->peer_id, 2);

    // The WebSocket client's version reaches the server as peer 2.
    ASSERT_TRUE(ws_client.send(frame_of(kelnet_version_message())));
    ASSERT_TRUE(kd_pump_until([&] { return server.received.size() == 1; }, step));
    // The server records each packet as a (peer id, packet) pair.
    EXPECT_EQ(server.received[0], (std::pair<uint16_t, PKTByteVector>{2, kelnet_version_message()}));

    // A console line from the UDP client is relayed to both transports.
    KelNet_ENetHost::send(udp_server_peer, PKTByteVector{MSG_CONSOLE, 'h', 'i'}, KelNet_UDPDelivery::reliable);
    ASSERT_TRUE(kd_pump_until([&] { return kd_ws_packets(ws_client.messages).size() >= 5 && udp_packets.size() >= 5; }, step));
    const PKTByteVector relay = kd_ws_packets(ws_client.messages)[4];
    EXPECT_EQ(relay, udp_packets[4]);
    EXPECT_EQ(relay[0], MSG_CONSOLE_RELAY);
    // Skips the relay id and the four zero bytes to reach the text.
    EXPECT_EQ(std::string(relay.begin() + 5, relay.end()), "[SERVER]:hi");

    // The next WebSocket client takes the counter's next value.
    kd_WSClient third;
    third.connect(url());
    ASSERT_TRUE(kd_pump_until([&] { return kd_ws_packets(third.messages).size() >= 4; }, [&] {
        step();
        third.poll();
    }));
    EXPECT_EQ(kd_peer_id_of(kd_ws_packets(third.messages)[0]), 3);

    // ENet teardown runs in reverse order, and server.udp is cleared so that no relay touches the
    // freed host before the library is deinitialised.
    udp_client.destroy();
    udp_host.reset();
    server.udp = nullptr;
    kelnet_enet_deinitialize();
}

TEST_F(KelNetWebSocket, FramesAreReassembledHoweverTheyAreSplitIntoMessages) {
    start_host();
    const PKTByteVector one_byte{MSG_PING};
    const PKTByteVector console{MSG_CONSOLE, 'a', 'b', 'c', 'd'};
    const std::vector<uint8_t> f1 = frame_of(one_byte), f2 = frame_of(console);
    ASSERT_EQ(f1, (std::vector<uint8_t>{0, 1, MSG_PING}));

    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> messages;
        std::vector<PKTByteVector> delivered;
        size_t incomplete_reports;
    };
    std::vector<uint8_t> both = f1;
    both.insert(both.end(), f2.begin(), f2.end());
    std::vector<std::vector<uint8_t>> bytewise;
    for (uint8_t b : f2) bytewise.push_back({b});
    // f2 is 7 bytes (two length bytes and five packet bytes), so the three-message split covers
    // indices 0 to 6. A zero-length frame delivers an empty packet and is not reported.
    const std::vector<Case> cases = {
        // A partial frame is reported once per connection, however many messages it takes.
        {"split over three messages", {{f2[0], f2[1]}, {f2[2], f2[3], f2[4]}, {f2[5], f2[6]}}, {console}, 1},
        {"one byte per message", bytewise, {console}, 1},
        {"two frames in one message", {both}, {one_byte, console}, 0},
        {"a zero-length frame", {{0, 0}, f1}, {PKTByteVector{}, one_byte}, 0},
    };
    for (const Case& c : cases) {
        kd_WSClient client;
        // Each case uses its own fresh client and connection, so per-connection reassembly state
        // and the once-per-connection report start clean.
        join(client);
        const size_t before = server.received.size();
        const uint16_t id = kd_peer_id_of(kd_ws_packets(client.messages)[0]);
        kd_StdoutCapture cap;
        cap.start();
        for (const auto& message : c.messages) {
            ASSERT_TRUE(client.send(message));
            // Each message is handled on its own.
            pump(client, [&] { return client.conn->queued_bytes() == 0; });
            kd_pump_until([] { return false; }, [&] { host->poll(); }, 20);
        }
        pump(client, [&] { return server.received.size() >= before + c.delivered.size(); });
        const std::string printed = cap.stop();
        std::vector<PKTByteVector> got;
        for (size_t i = before; i < server.received.size(); ++i) {
            EXPECT_EQ(server.received[i].first, id) << c.name;
            got.push_back(server.received[i].second);
        }
        EXPECT_EQ(got, c.delivered) << c.name;
        size_t reports = 0;
        const std::string report = "libgame/net/server/kelnet_host_websocket:";
        // Counts each error report by the source location it prints, starting each search one past
        // the previous hit.
        for (size_t at = printed.find(report); at != std::string::npos; at = printed.find(report, at + 1)) ++reports;
        EXPECT_EQ(reports, c.incomplete_reports) << c.name << "\n" << printed;
    }
}

TEST_F(KelNetWebSocket, AHalfFrameOnOneConnectionDoesNotDisturbAnother) {
    start_host();
    kd_WSClient a, b;
    join(a);
    join(b);
    const uint16_t id_a = kd_peer_id_of(kd_ws_packets(a.messages)[0]), id_b = kd_peer_id_of(kd_ws_packets(b.messages)[0]);
    const std::vector<uint8_t> fa = frame_of(PKTByteVector{MSG_CONSOLE, 'A', 'A', 'A'});
    auto step = [&] {
        host->poll();
        a.poll();
        b.poll();
    };
    kd_StdoutCapture cap;
    cap.start();
    // Three bytes is the two-byte length plus the id only, so connection a holds a partial frame
    // while b's two complete frames pass through.
    ASSERT_TRUE(a.send({fa.begin(), fa.begin() + 3}));
    ASSERT_TRUE(kd_pump_until([&] { return a.conn->queued_bytes() == 0; }, step));
    ASSERT_TRUE(b.send(frame_of(PKTByteVector{MSG_PING, 1})));
    ASSERT_TRUE(b.send(frame_of(PKTByteVector{MSG_PING, 2})));
    ASSERT_TRUE(kd_pump_until([&] { return server.received.size() == 2; }, step));
    ASSERT_TRUE(a.send({fa.begin() + 3, fa.end()}));
    ASSERT_TRUE(kd_pump_until([&] { return server.received.size() == 3; }, step));
    cap.stop();
    EXPECT_EQ(server.received[0], (std::pair<uint16_t, PKTByteVector>{id_b, {MSG_PING, 1}}));
    EXPECT_EQ(server.received[1], (std::pair<uint16_t, PKTByteVector>{id_b, {MSG_PING, 2}}));
    // a's packet arrives last, whole, under a's id: its partial frame was buffered for a alone.
    EXPECT_EQ(server.received[2], (std::pair<uint16_t, PKTByteVector>{id_a, {MSG_CONSOLE, 'A', 'A', 'A'}}));
}

TEST_F(KelNetWebSocket, ARefusedVersionClosesThePeerAndItsRecordGoes) {
    start_host();
    kd_WSClient client;
    join(client);
    ASSERT_EQ(peer_count(), 1u);
    PKTByteVector old{MSG_VERSION};
    // Builds a version message with three 16-bit fields that the server refuses.
    for (uint16_t v : {2025, 9, 200}) pkt_append_u16(old, v);
    kd_StdoutCapture cap;
    cap.start();
    // Frames behind the refused one are not handled.
    std::vector<uint8_t> message = frame_of(old);
    const std::vector<uint8_t> ping = frame_of(PKTByteVector{MSG_PING});
    message.insert(message.end(), ping.begin(), ping.end());
    ASSERT_TRUE(client.send(message));
    pump(client, [&] { return client.closed() && host->peers().empty(); });
    const std::string printed = cap.stop();
    EXPECT_NE(printed.find("ERROR:\n    -- at: _proc_incoming_packet() [libgame/net/server/kelnet_host_websocket:"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("MG_EV_CLOSE\nDeleted kel peer object!\nKelNet_Host_WebSocket: peer disconnected\n"),
              std::string::npos)
        << printed;
    // Only the refused version reached the server; the ping that followed it in the same WebSocket
    // message was dropped when the peer closed.
    EXPECT_EQ(server.received.size(), 1u);
    EXPECT_EQ(peer_count(), 0u);
    // The peer's record is gone from the global table, not just from the host.
    EXPECT_EQ(get_peer(1), nullptr);
}

// Port checks and requests that are no upgrade close before it: each is counted by that reason
// and none is reported. A client that did upgrade is counted as having left.
TEST_F(KelNetWebSocket, ConnectionsClosedBeforeTheirUpgradeAreCountedAndNotReported) {
    start_host();
    const auto count = [&](KelNet_Disconnect reason) { return host->stats().disconnects[static_cast<size_t>(reason)]; };
    constexpr uint64_t PAIRS = 300;
    kd_StdoutCapture cap;
    cap.start();
    // Each probe is closed at the end of its block, and the loop waits for that exact count before
    // the next one, so the counter is checked connection by connection. Every third probe sends a
    // plain GET; the rest send nothing.
    for (uint64_t i = 0; i < PAIRS; ++i) {
        {
            kd_RawSocket probe;
            ASSERT_TRUE(probe.connect(port));
            if (i % 3 == 0) {
                ASSERT_TRUE(probe.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
            }
        }
        ASSERT_TRUE(kd_pump_until([&] { return count(KelNet_Disconnect::before_upgrade) == i + 1; }, [&] { host->poll(); }));
    }
    kd_WSClient client;
    join(client);
    // The client is closed from its own end after the upgrade, which must count as left, not as
    // closed before the upgrade.
    client.conn->set_closing();
    pump(client, [&] { return host->peers().empty(); });
    const std::string printed = cap.stop();

    EXPECT_EQ(count(KelNet_Disconnect::before_upgrade), PAIRS);
    EXPECT_EQ(count(KelNet_Disconnect::left), 1u);
    // Only the first 2000 characters are printed on failure, to keep the message readable after
    // 300 connections.
    EXPECT_EQ(printed.find("ERROR"), std::string::npos) << printed.substr(0, 2000);
    EXPECT_EQ(printed.find("-- at:"), std::string::npos) << printed.substr(0, 2000);
}

// A connection that gets no peer at its upgrade is closed and counted once, as unregistered.
TEST_F(KelNetWebSocket, AConnectionThatGetsNoIdIsClosedAndCountedOnce) {
    server.fixed_id = true;  // the second registration collides and fails
    server.counter = 5;
    start_host();
    kd_WSClient first, second;
    join(first);
    kd_StdoutCapture cap;
    cap.start();
    second.connect(url());
    pump(second, [&] { return second.closed(); });
    const std::string printed = cap.stop();
    // The failed registration logs id 0; the host keeps only the first peer, and nothing is
    // reported as an error.
    EXPECT_NE(printed.find("KelNet_Host_WebSocket: peer connected and registered: 0\n"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("ERROR"), std::string::npos) << printed;
    EXPECT_EQ(host->peers().size(), 1u);
    const auto& disconnects = host->stats().disconnects;
    // Exactly one disconnect of any kind, and that one is unregistered.
    for (size_t reason = 0; reason < disconnects.size(); ++reason)
        EXPECT_EQ(disconnects[reason], reason == static_cast<size_t>(KelNet_Disconnect::unregistered) ? 1u : 0u)
            << kelnet_disconnect_name(static_cast<KelNet_Disconnect>(reason));
}

TEST_F(KelNetWebSocket, APacketTooLargeForAFrameIsReportedOnceAndNotSent) {
    start_host();
    kd_WSClient client;
    join(client);
    PKTByteVector huge{MSG_WORLD_STATE};
    huge.reserve_back(KELNET_MAX_PACKET);  // one byte over
    PKTByteVector largest{MSG_WORLD_STATE};
    largest.reserve_back(KELNET_MAX_PACKET - 1);
    kd_StdoutCapture cap;
    cap.start();
    // Both the direct send and the broadcast of the oversize packet are refused, yet the error
    // appears only once (find and rfind agree). The send to id 99 reaches nobody. The client
    // therefore gets its four opening packets, then largest, then the pong.
    host->send_to(1, huge);
    host->broadcast(huge);
    host->send_to(1, largest);
    host->send_to(99, PKTByteVector{MSG_PONG});  // nobody
    host->broadcast(PKTByteVector{MSG_PONG});
    pump(client, [&] { return kd_ws_packets(client.messages).size() >= 6; });
    const std::string printed = cap.stop();
    const auto packets = kd_ws_packets(client.messages);
    ASSERT_EQ(packets.size(), 6u);
    EXPECT_EQ(packets[4], largest);
    EXPECT_EQ(packets[5], PKTByteVector{MSG_PONG});
    const std::string report = "ERROR: packet too large for a WebSocket frame, not sent\n";
    EXPECT_EQ(printed.find(report), printed.rfind(report)) << printed;
    EXPECT_NE(printed.find(report), std::string::npos) << printed;
}

// Each hostile client is closed by the bound meant for it: the time-outs are longer than the
// wait for the close, except in the case of the stall, so that no other bound can end it.
TEST_F(KelNetWebSocket, HostileClientsAreClosedByTheirBoundAndAFreshClientIsServedAfterEach) {
    // The long time-outs keep those bounds from ending any case but the stall. The 300 ms
    // handshake limit is used only for the stall.
    kv_NetLimits patient = KelNet_Host_WebSocket::default_limits();
    patient.handshake_timeout_ms = 60000;
    patient.idle_timeout_ms = 60000;
    patient.max_queued_bytes = 512 * 1024;
    kv_NetLimits short_handshake = patient;
    short_handshake.handshake_timeout_ms = 300;
    auto poll = [&] { host->poll(); };

    struct Case {
        const char* name;
        kv_NetLimits limits;
        std::function<void(kd_RawSocket&)> act;
        KelNet_Disconnect counted;
        std::string received;  // what the client reads before the close, when something tells the bound
        std::string printed;
    };
    // Binary, masked, 64-bit length 2^62, mask key, a few payload bytes.
    const std::string huge_length("\x82\xff\x40\x00\x00\x00\x00\x00\x00\x00\x01\x02\x03\x04" "abcd", 18);
    const std::vector<Case> cases = {
        {"bytes that are not HTTP", patient,
         [&](kd_RawSocket& s) { ASSERT_TRUE(s.send(std::string("\x16\x03\x01\x00\xff\x01" "garbage\r\n\r\n", 17))); },
         KelNet_Disconnect::before_upgrade, "", ""},
        {"an HTTP request without upgrade", patient,
         [&](kd_RawSocket& s) { ASSERT_TRUE(s.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n")); },
         KelNet_Disconnect::before_upgrade, "HTTP/1.1 400", ""},
        {"a header without end", patient,
         [&](kd_RawSocket& s) { ASSERT_TRUE(s.send("GET / HTTP/1.1\r\nX: " + std::string(70000, 'a'))); },
         KelNet_Disconnect::before_upgrade, "", ""},
        {"a stall before the upgrade", short_handshake, [&](kd_RawSocket&) {}, KelNet_Disconnect::before_upgrade, "", ""},
        // The message size bound closes with status 1009 (message too big).
        {"a huge declared message length", patient,
         [&](kd_RawSocket& s) {
             ASSERT_TRUE(s.upgrade(poll));
             ASSERT_TRUE(s.send(huge_length));
         },
         KelNet_Disconnect::left, std::string("\x88\x02\x03\xf1", 4), ""},
        {"a client that never reads", patient,
         [&](kd_RawSocket& s) {
             ASSERT_TRUE(s.upgrade(poll));
             ASSERT_TRUE(kd_pump_until([&] { return !host->peers().empty(); }, poll));
             const uint16_t id = host->peers().begin()->first;
             PKTByteVector snapshot{MSG_WORLD_STATE};
             snapshot.reserve_back(60000);
             // Far more than the socket buffers and the bound hold together.
             for (int i = 0; i < 1000 && !host->peers().empty(); ++i) {
                 host->send_to(id, snapshot);
                 poll();
             }
         },
         KelNet_Disconnect::send_queue, "", "kv_NetManager: closing a connection whose send queue is full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new host with its own limits; the old one is released first so that its
        // listener closes.
        host.reset();
        start_host(c.limits);
        kd_StdoutCapture cap;
        cap.start();
        std::string received;
        {
            kd_RawSocket hostile;
            ASSERT_TRUE(hostile.connect(port));
            c.act(hostile);
            bool alive = true;
            // alive becomes false when read_some reports the close; everything read before it is
            // collected in received.
            EXPECT_TRUE(kd_pump_until([&] { return !alive; }, [&] {
                poll();
                alive = hostile.read_some(received);
            }, 10000));
        }
        // Its end closed as well, the server lets the connection go.
        const bool released = kd_pump_until(
            [&] { return host->peers().empty() && host->stats().disconnects[static_cast<size_t>(c.counted)] > 0; }, poll);
        const std::string printed = cap.stop();
        EXPECT_TRUE(released);
        EXPECT_EQ(peer_count(), 0u);
        // Exactly one disconnect is counted, and only for the expected reason.
        for (size_t reason = 0; reason < host->stats().disconnects.size(); ++reason)
            EXPECT_EQ(host->stats().disconnects[reason], reason == static_cast<size_t>(c.counted) ? 1u : 0u)
                << kelnet_disconnect_name(static_cast<KelNet_Disconnect>(reason));
        // An empty expectation is found at position 0, so cases with nothing to say pass this
        // check and the next.
        EXPECT_NE(received.find(c.received), std::string::npos) << received.substr(0, 200);
        EXPECT_NE(printed.find(c.printed), std::string::npos) << printed.substr(0, 2000);

        // A fresh client after every case proves the host still serves normally.
        kd_WSClient fresh;
        join(fresh);
        EXPECT_EQ(kd_message_ids(kd_ws_packets(fresh.messages)), kOpening);
        fresh.conn->set_closing();
        pump(fresh, [&] { return host->peers().empty(); });
    }

    // A declared KelNet frame longer than what follows waits without harm to anyone.
    kd_WSClient teaser, fresh;
    join(teaser);
    // The length prefix declares 65535 bytes but only one follows, so the data stays buffered on
    // teaser's connection; only fresh's ping reaches the server.
    ASSERT_TRUE(teaser.send({0xFF, 0xFF, MSG_PING}));
    join(fresh);
    ASSERT_TRUE(fresh.send(frame_of(PKTByteVector{MSG_PING, 9})));
    pump(fresh, [&] { return server.received.size() == 1; });
    EXPECT_EQ(server.received[0].second, (PKTByteVector{MSG_PING, 9}));
}

TEST_F(KelNetWebSocket, TLSClientsCheckTheCertificateAndTheHostName) {
    kd_TempUserData user_data;
    kd_TempDir dir;
    const std::string ssl = dir.path() + "/ssl";
    // Needs openssl on the PATH. It makes a self-signed certificate for the name localhost only,
    // and that certificate also serves as the CA file.
    const std::string command = "mkdir -p " + ssl + " && cd " + ssl +
                                " && openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
                                " -addext subjectAltName=DNS:localhost -keyout privkey.pem -out fullchain.pem"
                                " 2>/dev/null && cp fullchain.pem cacert.pem";
    ASSERT_EQ(std::system(command.c_str()), 0);

    host = std::make_unique<KelNet_Host_WebSocket>(server);
    // The directory must hold the key, the chain and the CA file that the command writes.
    host->set_secure(true, ssl);
    kd_StdoutCapture cap;
    cap.start();
    ASSERT_TRUE(host->listen(0, "127.0.0.1"));
    const std::string printed = cap.stop();
    EXPECT_EQ(printed.rfind("KelNet_Host_WebSocket: listening on host: https://127.0.0.1:0\n", 0), 0u) << printed;
    EXPECT_NE(printed.find("Loaded WebSocket TLS profile\ncert: "), std::string::npos) << printed;
    port = host->port();

    kv_NetTLS trust;
    trust.ca_pem = kd_read_file(ssl + "/cacert.pem");
    // good uses the name on the certificate, wrong_name connects by address, which is not in the
    // subjectAltName, and no_trust trusts a different self-signed certificate, so only good may
    // join.
    kd_WSClient good, wrong_name, no_trust;
    good.connect("wss://localhost:" + std::to_string(port) + "/", &trust);
    wrong_name.connect("wss://127.0.0.1:" + std::to_string(port) + "/", &trust);
    kv_NetTLS other;
    other.ca_pem = kd_read_file(ssl + "/cacert.pem");
    ASSERT_EQ(std::system(("cd " + ssl + " && openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
                                         " -addext subjectAltName=DNS:localhost -keyout k2.pem -out other.pem 2>/dev/null")
                              .c_str()),
              0);
    other.ca_pem = kd_read_file(ssl + "/other.pem");
    no_trust.connect("wss://localhost:" + std::to_string(port) + "/", &other);
    cap.start();
    ASSERT_TRUE(kd_pump_until([&] { return kd_ws_packets(good.messages).size() >= 4 && wrong_name.closed() && no_trust.closed(); },
                              [&] {
                                  host->poll();
                                  good.poll();
                                  wrong_name.poll();
                                  no_trust.poll();
                              }));
    cap.stop();
    EXPECT_EQ(kd_message_ids(kd_ws_packets(good.messages)), kOpening);
    for (const kd_WSClient* refused : {&wrong_name, &no_trust}) {
        // A refused client still sees connect before close, because the TLS check fails after the
        // TCP connection opens; it gets no messages.
        EXPECT_EQ(refused->events, (std::vector<kv_NetEventType>{kv_NetEventType::connect, kv_NetEventType::close}));
        EXPECT_TRUE(refused->messages.empty());
    }
    EXPECT_EQ(host->peers().size(), 1u);

    // Without the profile's files the host does not listen.
    KelNet_Host_WebSocket missing(server);
    missing.set_secure(true, dir.path() + "/nowhere");
    cap.start();
    EXPECT_FALSE(missing.listen(0, "127.0.0.1"));
    const std::string report = cap.stop();
    EXPECT_NE(report.find("ERROR: Failed loading WebSocket TLS profile\n    -- at: _load_tls_profile()"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("[COND_NULL: _host_conn]"), std::string::npos) << report;
    EXPECT_FALSE(missing.is_listening());
}

TEST_F(KelNetWebSocket, ABrowserStyleClientAndAnENetClientShareTheMatch) {
    ASSERT_TRUE(kelnet_enet_initialize());
    start_host();
    auto udp = std::make_unique<KelNet_Host_UDP>(server);
    server.udp = udp.get();
    ASSERT_TRUE(udp->create(port));
    KelNet_ENetHost udp_client;
    ASSERT_TRUE(udp_client.create_client(2));
    ASSERT_NE(udp_client.connect("127.0.0.1", port, 2, 0), nullptr);
    KelNet_UDPPeer to_server = nullptr;
    auto service_udp = [&] {
        KelNet_UDPEvent event;
        while (udp_client.service(event))
            if (event.type == KelNet_UDPEventType::connect) to_server = event.peer;
    };
    // Waits until the UDP slot has a peer id, so the ENet client holds id 1 before the browser
    // connects.
    ASSERT_TRUE(kd_pump_until([&] { return to_server && udp->slots()[0].peer_id != 0; }, [&] {
        udp->service();
        service_udp();
    }));

    // The interpreter with the distribution's packages, where the websockets module is installed.
    const std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    kd_ProcessResult result;
    std::atomic<bool> finished = false;
    // The script runs on its own thread so that the main thread can keep polling both hosts.
    // result is read only after join, which orders the writes.
    std::thread browser([&] {
        result = kd_run_process({python, std::string(KD_SOURCE_DIR) + "/tests/libgame/net/ws_browser_client.py",
                                 "ws://127.0.0.1:" + std::to_string(port) + "/match"},
                                {}, 0, 0, 20000);
        finished = true;
    });
    bool console_sent = false;
    kd_StdoutCapture cap;
    cap.start();
    // The loop's result is not asserted; the script's exit status and output below decide the
    // test.
    kd_pump_until([&] { return finished.load(); },
                  [&] {
                      host->poll();
                      udp->service();
                      service_udp();
                      // Once the browser's version is in, the ENet client speaks.
                      if (!console_sent && to_server && server.received.size() == 1) {
                          KelNet_ENetHost::send(to_server, PKTByteVector{MSG_CONSOLE, 'g', 'g'},
                                                KelNet_UDPDelivery::reliable);
                          console_sent = true;
                      }
                  },
                  25000);
    browser.join();
    cap.stop();
    EXPECT_EQ(result.exit_status, 0) << result.output;
    EXPECT_NE(result.output.find("opening 1 8 6 7\n"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("relay [SERVER]:gg\n"), std::string::npos) << result.output;
    ASSERT_GE(server.received.size(), 2u);
    EXPECT_EQ(server.received[0].second, kelnet_version_message());
    // The ENet client joined first and took id 1; the browser took the next one from the same counter.
    EXPECT_EQ(server.received[0].first, 2);
    EXPECT_NE(result.output.find("peer 2\n"), std::string::npos) << result.output;
    // The second packet the server received is the ENet client's console line.
    EXPECT_EQ(server.received[1].first, 1);

    udp_client.destroy();
    udp.reset();
    server.udp = nullptr;
    kelnet_enet_deinitialize();
}
