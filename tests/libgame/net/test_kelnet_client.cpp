// The network client over real sockets on 127.0.0.1 with ports the system hands out: its traffic
// per tick over both transports, the connection timer, hostile servers, the client half of the
// WebSocket framing and wss; and the clock estimate.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kavel/gm_timer.h"
#include "kavel/kv_main.h"
#include "kavel/kv_wtree.h"
#include "kavel/netio/kv_netio.h"
#include "libgame/net/client/kelnet_client.h"
#include "libgame/net/kelnet_compact.h"
#include "libgame/net/kelnet_effects.h"
#include "libgame/net/kelnet_msg.h"
#include "libgame/net/kelnet_world_delta.h"
#include "libgame/net/kelnet_ws_frame.h"
#include "libgame/net/server/kelnet_host_udp.h"
#include "libgame/net/server/kelnet_host_websocket.h"
#include "tests/support/fake_server_link.h"
#include "tests/support/kelnet_packets.h"
#include "tests/support/net_clients.h"
#include "tests/support/test_env.h"

namespace {

// Every message the client hands on, as it was handed.
struct RecordingSink : KelNet_ClientSink {
    // Peer ids in the order the client reported them; several tests compare the whole vector, so a
    // duplicate or a missing report shows up.
    std::vector<uint16_t> peer_ids;
    std::vector<EffectRecord> effects;
    std::vector<WorldStateRecord> world_states;
    std::vector<WeaponAssetMapRecord> weapon_asset_maps;
    std::vector<SubSerialStateRecord> sub_serial_states;
    std::vector<kv_str> maps;
    std::vector<ProximityCueList> cues;
    // Each relay is kept as the user id and the text exactly as the client handed them on, so the
    // escaping of control bytes can be checked afterwards.
    std::vector<std::pair<uint32_t, kv_str>> relays;

    void on_peer_id(uint16_t peer_id) override { peer_ids.push_back(peer_id); }
    void on_effect(const EffectRecord& effect) override { effects.push_back(effect); }
    // The client hands world states over as rvalues, so they are moved into the record rather than
    // copied.
    void on_world_state(WorldStateRecord&& state) override { world_states.push_back(std::move(state)); }
    void on_weapon_asset_map(const WeaponAssetMapRecord& map) override { weapon_asset_maps.push_back(map); }
    void on_sub_serial_state(const SubSerialStateRecord& state) override { sub_serial_states.push_back(state); }
    void on_load_map(const kv_str& map_asset_id) override { maps.push_back(map_asset_id); }
    void on_proximity_cues(const ProximityCueList& list) override { cues.push_back(list); }
    void on_console_relay(uint32_t user_id, const kv_str& text) override { relays.emplace_back(user_id, text); }
    void on_move_state(const KelNet_MoveState& state) override { move_states.push_back(state); }
    std::vector<KelNet_MoveState> move_states;
};

// The server clock carried by every clock reply from AnsweringServer, so a test can check the
// client's estimate against a known value.
constexpr int64_t kServerClock = 1'700'000'000'000;

// Answers clock requests and pings as the network server does, and agrees to world-state
// differences when told to.
struct AnsweringServer : kd_FakeServerLink {
    // While false, a delta request gets an empty vector back and never the accept message, so the
    // client must go on without world-state differences.
    bool accept_deltas = false;
    bool accept_prediction = false;
    // Clock replies echo a time this much earlier, as a reply that took so long would.
    int64_t clock_reply_lag_ms = 0;
    // Delta and prediction requests are answered with an accept message plus the format byte, or
    // with nothing. A clock request or ping must carry at least a big-endian i64 at body offset 0;
    // that value is echoed back. A clock reply also puts kServerClock ahead of the echo. Any other
    // id, or a body too short to read, gets an empty vector.
    PKTByteVector on_message(uint8_t id, PKTByteVector& body) override {
        if (id == MSG_DELTA_REQUEST) return accept_deltas ? PKTByteVector{MSG_DELTA_ACCEPT, KELNET_DELTA_FORMAT} : PKTByteVector{};
        if (id == MSG_PREDICT_REQUEST)
            return accept_prediction ? PKTByteVector{MSG_PREDICT_ACCEPT, KELNET_PREDICT_FORMAT} : PKTByteVector{};
        int64_t echoed = 0;
        // read_be fails on a body shorter than eight bytes, so a short request is ignored rather
        // than answered with a made-up echo.
        if ((id != MSG_CLOCK_REQUEST && id != MSG_PING) || !body.read_be(0, echoed)) return {};
        PKTByteVector reply{id == MSG_PING ? MSG_PONG : MSG_CLOCK_REPLY};
        if (id == MSG_CLOCK_REQUEST) {
            pkt_append_i64(reply, kServerClock);
            // Moving the echo back makes the client measure a longer round trip. With a lag of 40,
            // a request sent at t is echoed as t - 40, so the client sees at least 40 ms.
            echoed -= clock_reply_lag_ms;
        }
        pkt_append_i64(reply, echoed);
        return reply;
    }
};

enum class Transport { udp, websocket };

// Gives the parameterised cases readable suffixes instead of index numbers.
std::string transport_name(const ::testing::TestParamInfo<Transport>& info) {
    return info.param == Transport::udp ? "UDP" : "WebSocket";
}

// Encodes a record behind its message id. The expectation requires a null return from
// pkt_encode_message, so a failed encode fails the test that asked for it.
template <class R>
PKTByteVector message_of(uint8_t id, const R& record) {
    PKTByteVector out;
    EXPECT_EQ(pkt_encode_message(id, record, out), nullptr);
    return out;
}

// Puts raw bytes after the id with no encoding, so a test can send bodies the record codec would
// never produce.
PKTByteVector bytes_message(uint8_t id, const std::string& bytes) {
    PKTByteVector out{id};
    out.append(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return out;
}

// Builds a clock-shaped message: the id, then each value appended with pkt_append_i64, in order.
PKTByteVector clock_message(uint8_t id, std::initializer_list<int64_t> values) {
    PKTByteVector out{id};
    for (const int64_t v : values) pkt_append_i64(out, v);
    return out;
}

// Wraps a packet in the client's WebSocket framing. The hand-built cases further down write a
// frame as two length bytes followed by the packet.
std::vector<uint8_t> frame_of(const PKTByteVector& packet) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(kelnet_ws_frame(packet, out));
    return out;
}

// Counts packets by their first byte. An empty packet is counted under 0 because it has no id to
// read.
std::map<uint8_t, int> count_ids(const std::vector<std::pair<uint16_t, PKTByteVector>>& received) {
    std::map<uint8_t, int> counts;
    for (const auto& [peer, packet] : received) ++counts[packet.empty() ? 0 : packet[0]];
    return counts;
}

// ENet, the record registry and an object tree, with a server host of either transport.
class KelNetClientTest : public kd_KelNetTest {
protected:
    // The object tree is set up after the base fixture, and torn down in TearDown before the base
    // fixture is.
    void SetUp() override {
        kd_KelNetTest::SetUp();
        wtree_init();
    }
    // Both hosts are released before the tree teardown. The teardown's output is captured so it
    // stays out of the test log.
    void TearDown() override {
        udp.reset();
        ws.reset();
        kd_capture([] { wtree_teardown(); });
        kd_KelNetTest::TearDown();
    }

    // Port 0 lets the system pick a free port, which is read back afterwards. A fatal assertion
    // here returns only from this helper, which is why the closing port check is still needed.
    void start_server(Transport transport) {
        kd_StdoutCapture quiet;
        quiet.start();
        if (transport == Transport::udp) {
            udp = std::make_unique<KelNet_Host_UDP>(server);
            ASSERT_TRUE(udp->create(0));
            port = udp->port();
        } else {
            ws = std::make_unique<KelNet_Host_WebSocket>(server);
            ASSERT_TRUE(ws->listen(0, "127.0.0.1"));
            port = ws->port();
        }
        quiet.stop();
        ASSERT_NE(port, 0);
    }
    // Services whichever host exists; only one is ever created per test.
    void poll_server() {
        if (udp) udp->service();
        if (ws) ws->poll();
    }
    void send_to_client(uint16_t peer_id, const PKTByteVector& packet) {
        if (udp) udp->send_to(peer_id, packet);
        if (ws) ws->send_to(peer_id, packet);
    }
    // useTCPSockets selects the WebSocket transport, as the uses_websocket check in the first
    // transport test confirms.
    static KelNet_ClientSettings settings_for(Transport transport) {
        KelNet_ClientSettings settings;
        settings.useTCPSockets = transport == Transport::websocket;
        return settings;
    }
    // Connects and waits for the opening messages.
    void join(KelNet_Client& client, RecordingSink& sink) {
        client.connect_to_host("127.0.0.1", port);
        wait_joined(client, sink);
    }
    // Waits until the client is connected and exactly one sub serial state has arrived, the last
    // of the opening messages the tests inspect. It needs a fresh sink, so the reconnect in the
    // first transport test waits on a second peer id instead.
    void wait_joined(KelNet_Client& client, RecordingSink& sink) {
        ASSERT_TRUE(kd_pump_until([&] { return client.is_connected() && sink.sub_serial_states.size() == 1; }, [&] {
            client.poll_transport();
            poll_server();
        }));
    }

    // The fake link both hosts wrap; its received list holds each (peer, packet) that reached the
    // server.
    AnsweringServer server;
    std::unique_ptr<KelNet_Host_UDP> udp;
    std::unique_ptr<KelNet_Host_WebSocket> ws;
    uint16_t port = 0;
};

// The same fixture, run once per transport by the instantiation below.
class KelNetClientTransport : public KelNetClientTest, public ::testing::WithParamInterface<Transport> {};

}  // namespace

TEST(KelNetClientClock, DelaySamplesAndClockRepliesFollowTheMedianRule) {
    struct PongCase {
        const char* name;
        std::vector<int64_t> samples;  // one-way delays; each pong echoes now - 2 x sample
        int64_t delay_before;
        int64_t delay_after;
        int64_t correction;
        size_t pending_after;
    };
    // correction equals delay_after minus delay_before: 12 - 3 = 9 and 30 - 40 = -10. A sample is
    // dropped only if it exceeds both twice the median and 20. The mean of those kept is
    // truncated, so 65 / 10 gives 6.
    const std::vector<PongCase> pong_cases = {
        // Median 12; 90 exceeds both 24 and 20 and goes; the other nine average 113 / 9 = 12.
        {"ten samples with one outlier", {10, 10, 11, 12, 12, 13, 14, 15, 16, 90}, 3, 12, 9, 0},
        // Order of arrival does not matter: they are sorted first.
        {"unsorted arrival", {90, 16, 10, 15, 11, 14, 12, 13, 12, 10}, 12, 12, 0, 0},
        // Median 5: 20 is more than 10 but not more than 20, so it stays; 65 / 10 = 6.
        {"a sample of 20 is never dropped", {5, 5, 5, 5, 5, 5, 5, 5, 5, 20}, 0, 6, 6, 0},
        // 21 is above both bounds and goes: 45 / 9 = 5.
        {"a sample of 21 is", {5, 5, 5, 5, 5, 5, 5, 5, 5, 21}, 0, 5, 5, 0},
        // Several outliers go together, from the largest down.
        {"every outlier goes", {30, 30, 30, 30, 30, 30, 30, 61, 100, 1000}, 40, 30, -10, 0},
        // Nine samples change nothing yet.
        {"nine samples wait", {1, 2, 3, 4, 5, 6, 7, 8, 9}, 7, 7, 0, 9},
    };
    // Each pong echoes now - 2 x sample, so each round trip is twice the sample and its half is
    // the sample itself. A batch is evaluated on the tenth sample, which is why nine samples leave
    // nine pending.
    for (const PongCase& c : pong_cases) {
        SCOPED_TRACE(c.name);
        KelNet_ClientClock clock;
        clock.one_way_delay = c.delay_before;
        const int64_t now = 1'000'000;
        for (const int64_t sample : c.samples) clock.on_pong(now, now - 2 * sample);
        EXPECT_EQ(clock.one_way_delay, c.delay_after);
        EXPECT_EQ(clock.delay_correction, c.correction);
        EXPECT_EQ(clock.pending_samples().size(), c.pending_after);
    }

    // The delay is (now - echoed) >> 1 and the estimate is server_clock plus that delay. For
    // example, 1000 - 990 = 10, shifted right gives 5, and 5000 + 5 = 5005.
    struct ReplyCase {
        int64_t now, server_clock, echoed;
        int64_t delay, estimate;
    };
    const std::vector<ReplyCase> reply_cases = {
        {1000, 5000, 990, 5, 5005},
        {1000, 5000, 989, 5, 5005},   // 11 >> 1
        {1000, 5000, 1003, -2, 4998},  // -3 >> 1 is arithmetic: -2
        {1000, 5000, 1000, 0, 5000},
    };
    for (const ReplyCase& c : reply_cases) {
        KelNet_ClientClock clock;
        clock.on_clock_reply(c.now, c.server_clock, c.echoed);
        EXPECT_EQ(clock.one_way_delay, c.delay) << c.echoed;
        EXPECT_EQ(clock.server_clock_estimate, c.estimate) << c.echoed;
    }

    // Puts every clock field in a non-zero state first, so the reset is shown to clear each one,
    // pending samples included.
    KelNet_ClientClock clock;
    clock.on_clock_reply(1000, 5000, 990);
    clock.on_pong(1000, 990);
    clock.delay_correction = 4;
    clock.reset();
    EXPECT_EQ(clock.server_clock_estimate, 0);
    EXPECT_EQ(clock.one_way_delay, 0);
    EXPECT_EQ(clock.delay_correction, 0);
    EXPECT_TRUE(clock.pending_samples().empty());
}

TEST_P(KelNetClientTransport, OneSecondOfTicksSendsSixtyInputsSixtyClockRequestsAndTwoPings) {
    start_server(GetParam());
    RecordingSink sink;
    KelNet_Client client(sink, settings_for(GetParam()));
    EXPECT_EQ(client.uses_websocket(), GetParam() == Transport::websocket);
    client.set_session_user_id(7);
    // One frame of the game: queue the input, run the client's update, then let the server read
    // what arrived.
    auto tick = [&] {
        client.send_input();
        client.update();
        poll_server();
    };

    // Before connect_to_host, sixty ticks must send nothing. The refused console line is
    // recognised by the check text the client prints.
    kd_StdoutCapture cap;
    cap.start();
    // Not connected: a second of ticks sends nothing, and a console line is refused.
    for (int i = 0; i < 60; ++i) tick();
    client.console_message("hello");
    std::string printed = cap.stop();
    EXPECT_TRUE(server.received.empty());
    EXPECT_NE(printed.find("[COND_TRUE: !_client_connected]"), std::string::npos) << printed;

    cap.start();
    // is_connecting is already true straight after the call, and the host text is host:port.
    client.connect_to_host("127.0.0.1", port);
    EXPECT_TRUE(client.is_connecting());
    EXPECT_EQ(client.get_host_text(), "127.0.0.1:" + std::to_string(port));
    wait_joined(client, sink);
    // The four opening messages can arrive after the join condition holds, so the pump goes on
    // until they are all in.
    ASSERT_TRUE(kd_pump_until([&] { return server.received.size() >= 4; }, [&] {
        client.poll_transport();
        poll_server();
    }));
    printed = cap.stop();

    // The version, the user id and the requests for world-state differences and for prediction,
    // before anything else.
    ASSERT_EQ(server.received.size(), 4u) << printed;
    // The host numbers its first peer 1. The user id 7 goes out as four big-endian bytes, and each
    // request carries the body byte 1.
    EXPECT_EQ(server.received[0], (std::pair<uint16_t, PKTByteVector>{1, kelnet_version_message()}));
    EXPECT_EQ(server.received[1], (std::pair<uint16_t, PKTByteVector>{1, PKTByteVector{MSG_USER_ID, 0, 0, 0, 7}}));
    EXPECT_EQ(server.received[2], (std::pair<uint16_t, PKTByteVector>{1, PKTByteVector{MSG_DELTA_REQUEST, 1}}));
    EXPECT_EQ(server.received[3], (std::pair<uint16_t, PKTByteVector>{1, PKTByteVector{MSG_PREDICT_REQUEST, 1}}));
    EXPECT_FALSE(client.receives_world_deltas()) << "this server never agreed";
    EXPECT_FALSE(client.predicts()) << "this server never agreed";
    EXPECT_FALSE(client.is_connecting());
    EXPECT_EQ(client.get_own_peer_id(), 1);
    EXPECT_EQ(sink.peer_ids, std::vector<uint16_t>{1});
    EXPECT_EQ(sink.maps, std::vector<kv_str>{"m_unnamed04"});
    EXPECT_EQ(sink.weapon_asset_maps, std::vector<WeaponAssetMapRecord>{server.weapon_asset_map()});
    EXPECT_EQ(sink.sub_serial_states, std::vector<SubSerialStateRecord>{server.full_sub_serial_state()});
    // Cleared so the counts below cover only the simulated second.
    server.received.clear();

    // One simulated second. The one-shot fire goes out in the first input and is cleared.
    server.clock_reply_lag_ms = 40;
    // fire_pressed is one-shot: the first send_input carries it and clears it, so only the first
    // of the sixty inputs has it set.
    client.get_input().fire_pressed = true;
    client.get_input().aim_angle = 45.0f;
    for (int i = 0; i < 60; ++i) tick();
    EXPECT_FALSE(client.get_input().fire_pressed);
    // 122 is 60 inputs plus 60 clock requests plus 2 pings. The two pongs must also be waiting as
    // samples, since fewer than ten never trigger the median rule.
    ASSERT_TRUE(kd_pump_until(
        [&] { return server.received.size() >= 122 && client.get_clock().pending_samples().size() == 2; },
        [&] {
            client.poll_transport();
            poll_server();
        }));
    // The predicate is never true, so this pumps for the bounded span of the third argument. Any
    // surplus message would then show up in the exact counts below.
    kd_pump_until([] { return false; }, [&] {
        client.poll_transport();
        poll_server();
    }, 100);
    const auto counts = count_ids(server.received);
    EXPECT_EQ(counts, (std::map<uint8_t, int>{{MSG_INPUT, 60}, {MSG_CLOCK_REQUEST, 60}, {MSG_PING, 2}}));
    // Only the first MSG_INPUT is decoded; it must carry the fire and aim values set before the
    // loop.
    InputRecord first_input;
    for (const auto& [peer, packet] : server.received) {
        if (packet[0] != MSG_INPUT) continue;
        ASSERT_TRUE(pkt_decode_record(packet.data() + 1, packet.size() - 1, first_input));
        break;
    }
    EXPECT_TRUE(first_input.fire_pressed);
    EXPECT_EQ(first_input.aim_angle, 45.0f);

    // The answers set the clock estimate and the round trip (at least the 40 ms the replies
    // claim), and the pongs wait as samples.
    EXPECT_GE(client.get_clock().server_clock_estimate, kServerClock + 20);
    EXPECT_GE(client.get_round_trip_time(), 40);
    EXPECT_EQ(client.get_dropped_count(MSG_CLOCK_REPLY), 0u);

    // Console lines: 512 bytes go out, 513 are refused as the server would refuse them.
    server.received.clear();
    cap.start();
    // The 513-byte line is refused with the printed check and the 512-byte one goes out, so
    // exactly one console message reaches the server.
    client.console_message(std::string(513, 'a'));
    client.console_message(std::string(512, 'b'));
    ASSERT_TRUE(kd_pump_until([&] { return !server.received.empty(); }, [&] {
        client.poll_transport();
        poll_server();
    }));
    printed = cap.stop();
    EXPECT_NE(printed.find("[COND_TRUE: text.size() > CONSOLE_LINE_MAX]"), std::string::npos) << printed;
    ASSERT_EQ(server.received.size(), 1u);
    EXPECT_EQ(server.received[0].second, bytes_message(MSG_CONSOLE, std::string(512, 'b')));

    // A new connection starts with a fresh clock, after leaving the old one.
    cap.start();
    // The estimate is zero at once, before any new reply. The host gives the new connection peer
    // id 2, so the sink now holds 1 and 2.
    client.connect_to_host("127.0.0.1", port);
    EXPECT_EQ(client.get_clock().server_clock_estimate, 0);
    ASSERT_TRUE(kd_pump_until([&] { return client.is_connected() && sink.peer_ids.size() == 2; }, [&] {
        client.poll_transport();
        poll_server();
    }));
    cap.stop();
    EXPECT_EQ(sink.peer_ids, (std::vector<uint16_t>{1, 2}));
    EXPECT_EQ(client.get_own_peer_id(), 2);

    // Disconnecting also clears the host text.
    client.disconnect();
    EXPECT_FALSE(client.is_connected());
    EXPECT_TRUE(client.get_host_text().empty());
}

TEST_P(KelNetClientTransport, TheConnectionTimerGivesUpOnAPortWhereNobodyListens) {
    // Each probe binds a port the system picks and is destroyed at the end of its branch, so
    // nothing is listening on dead_port afterwards.
    uint16_t dead_port = 0;
    if (GetParam() == Transport::udp) {
        KelNet_ENetHost probe;
        ASSERT_TRUE(probe.create_server(0, 1, 2));
        dead_port = probe.port();
    } else {
        kv_NetManager probe;
        kv_NetConn* listener = probe.listen("http://127.0.0.1:0", [](const kv_NetEvent&) {});
        ASSERT_NE(listener, nullptr);
        dead_port = listener->local_port();
    }
    ASSERT_NE(dead_port, 0);

    RecordingSink sink;
    // Heap-allocated with no delete, because the tree owns it once it is added.
    auto* client = new KelNet_Client(sink, settings_for(GetParam()));
    wtree_get_root()->add_child(client);  // the tree runs its frame process and frees it
    kd_StdoutCapture cap;
    cap.start();
    client->connect_to_host("127.0.0.1", dead_port);
    EXPECT_TRUE(client->is_connecting());
    // Updates alone do not advance the connection timer; it moves with the tree's frames below.
    for (int i = 0; i < 10; ++i) client->update();

    // With a frame delta of 1.0, each wtree_frame_update counts as one second. After four seconds
    // there must be no failure yet.
    kv_set_frame_delta(1.0f);
    for (int second = 1; second <= 4; ++second) wtree_frame_update();
    std::string printed = cap.stop();
    EXPECT_EQ(kd_count_of(printed, "client: connection failed\n"), 0u) << printed;

    cap.start();
    // By the sixth frame the timer has given up, with exactly one report, and the client is
    // neither connecting nor connected.
    wtree_frame_update();  // the fifth second
    wtree_frame_update();
    for (int i = 0; i < 10; ++i) client->update();
    printed = cap.stop();
    EXPECT_EQ(kd_count_of(printed, "client: connection failed\n"), 1u) << printed;
    EXPECT_FALSE(client->is_connecting());
    EXPECT_FALSE(client->is_connected());
    EXPECT_TRUE(sink.peer_ids.empty());
    // Restored so later tests run at the fixed step again.
    kv_set_frame_delta(FIXED_STEP);
}

TEST_P(KelNetClientTransport, AgreedDifferencesArriveAsWorldStatesAndOneItCannotDecodeEndsTheConnection) {
    start_server(GetParam());
    server.accept_deltas = true;
    RecordingSink sink;
    KelNet_Client client(sink, settings_for(GetParam()));
    kd_StdoutCapture cap;
    cap.start();
    join(client, sink);
    // The agreement arrives after the join, so the pump waits for the client to switch over before
    // anything is sent.
    ASSERT_TRUE(kd_pump_until([&] { return client.receives_world_deltas(); }, [&] {
        client.poll_transport();
        poll_server();
    }));
    cap.stop();
    const uint16_t peer = client.get_own_peer_id();

    // Three states, the renderer handed each as the full format would carry it, quantised.
    KelNet_WorldDeltaEncoder encoder;
    std::vector<WorldStateRecord> sent;
    for (int n = 0; n < 3; ++n) {
        WorldStateRecord state;
        state.server_time = 1000 + 16 * n;
        state.view_id = static_cast<int16_t>(peer);
        // Character and bullet positions vary with n, and the last flag is set only on the third
        // state, so each difference carries changes.
        state.characters.push_back({static_cast<int16_t>(peer), false, {10.3f * n, 20.0f, 90.0f}, {50.0f, 50.0f}, 0, n == 2});
        state.bullets.push_back({int64_t{5} + n, 1, {1.0f * n, 2.0f, 45.0f}});
        PKTByteVector message;
        encoder.encode(state, message);
        send_to_client(peer, message);
        // Quantised after encoding, so the expected copy matches what the client can rebuild from
        // the wire.
        kelnet_quantise_world_state(state);
        sent.push_back(state);
    }
    ASSERT_TRUE(kd_pump_until([&] { return sink.world_states.size() == 3; }, [&] {
        client.poll_transport();
        poll_server();
    }));
    EXPECT_EQ(sink.world_states, sent);

    // A difference against a state the client never had: the connection ends, with a report.
    KelNet_WorldDeltaEncoder other;
    PKTByteVector stray;
    // A second encoder run over the same state produces a message whose base this client never
    // received, as the printed refusal confirms.
    for (int n = 0; n < 5; ++n) other.encode(sent[0], stray);
    send_to_client(peer, stray);
    cap.start();
    const bool closed = kd_pump_until([&] { return !client.is_connected(); }, [&] {
        client.poll_transport();
        poll_server();
    });
    const std::string printed = cap.stop();
    EXPECT_TRUE(closed);
    EXPECT_EQ(kd_count_of(printed, "[KelNet] closing the connection: a world-state difference was refused: a "
                                   "difference against a world state this client does not hold"),
              1u)
        << printed;
    // No fourth state reaches the sink, and the agreement is gone once the connection closes.
    EXPECT_EQ(sink.world_states.size(), 3u);
    EXPECT_FALSE(client.receives_world_deltas());

    // A client built for the written format never asks.
    KelNet_ClientSettings full = settings_for(GetParam());
    // With world_deltas off the client must not send MSG_DELTA_REQUEST even though this server
    // would agree to it.
    full.world_deltas = false;
    RecordingSink full_sink;
    KelNet_Client written(full_sink, full);
    server.received.clear();
    cap.start();
    join(written, full_sink);
    // The predicate is never true, so this pumps for a bounded span, long enough for a request to
    // have arrived had one been sent.
    kd_pump_until([] { return false; }, [&] {
        written.poll_transport();
        poll_server();
    }, 200);
    cap.stop();
    EXPECT_EQ(count_ids(server.received)[MSG_DELTA_REQUEST], 0);
    EXPECT_FALSE(written.receives_world_deltas());
}

TEST_P(KelNetClientTransport, AgreedPredictionNumbersTheInputsAndHandsOnStatesOfInputsItSent) {
    start_server(GetParam());
    server.accept_prediction = true;
    RecordingSink sink;
    KelNet_Client client(sink, settings_for(GetParam()));
    kd_StdoutCapture cap;
    cap.start();
    join(client, sink);
    ASSERT_TRUE(kd_pump_until([&] { return client.predicts(); }, [&] {
        client.poll_transport();
        poll_server();
    }));
    const uint16_t peer = client.get_own_peer_id();

    // Five ticks: each input goes out numbered, with the two before it repeated, and the drawn
    // server time; the history holds all five with their one-shot fields as they went out.
    server.received.clear();
    // Input n has aim angle n and fire only on n = 2, and is drawn at time 1000 + n, so every
    // field in a batch points back to the input it came from.
    for (int n = 1; n <= 5; ++n) {
        client.get_input().aim_angle = static_cast<float>(n);
        client.get_input().fire_pressed = n == 2;
        client.set_drawn_server_time(1000 + n);
        client.send_input();
    }
    ASSERT_TRUE(kd_pump_until([&] { return count_ids(server.received)[MSG_INPUT_SEQ] == 5; }, [&] {
        client.poll_transport();
        poll_server();
    }));
    EXPECT_EQ(count_ids(server.received)[MSG_INPUT], 0);
    uint32_t expected = 1;
    // Batches hold the newest input first: batch 4 carries inputs 4, 3 and 2 in that order, and
    // only input 2 has fire set. The first batches hold fewer because fewer inputs exist yet.
    for (const auto& [from, packet] : server.received) {
        if (packet[0] != MSG_INPUT_SEQ) continue;
        KelNet_InputBatch batch;
        ASSERT_TRUE(kelnet_decode_input_batch(packet.data() + 1, packet.size() - 1, batch));
        EXPECT_EQ(batch.sequence, expected);
        EXPECT_EQ(batch.drawn_server_time, 1000 + static_cast<int64_t>(expected));
        ASSERT_EQ(batch.inputs.size(), std::min<size_t>(expected, KelNet_Client::INPUTS_PER_MESSAGE));
        for (size_t i = 0; i < batch.inputs.size(); ++i) {
            EXPECT_EQ(batch.inputs[i].aim_angle, static_cast<float>(expected - i));
            EXPECT_EQ(batch.inputs[i].fire_pressed, expected - i == 2);
        }
        ++expected;
    }
    ASSERT_EQ(client.sent_inputs().size(), 5u);
    EXPECT_EQ(client.sent_inputs().back().sequence, 5u);

    // A state of an input that was sent arrives; one of an input never sent is dropped.
    KelNet_MoveState state;
    // Sequence 4 was sent and reaches the sink. Sequence 6 never went out and only raises the drop
    // count.
    state.input_sequence = 4;
    state.position = {12.5f, -3.0f};
    send_to_client(peer, kelnet_encode_move_state(state));
    state.input_sequence = 6;
    send_to_client(peer, kelnet_encode_move_state(state));
    ASSERT_TRUE(kd_pump_until([&] { return client.get_dropped_count(MSG_MOVE_STATE) == 1; }, [&] {
        client.poll_transport();
        poll_server();
    }));
    ASSERT_EQ(sink.move_states.size(), 1u);
    EXPECT_EQ(sink.move_states[0].input_sequence, 4u);
    EXPECT_EQ(sink.move_states[0].position, (kv_vec2{12.5f, -3.0f}));

    // The compact wire of the agreement: effects reach the sink in order, those before a
    // malformed one included, and a compact clock reply is read as a written one.
    sink.effects.clear();
    // The first message holds two compact health effects. The second holds the same two plus one
    // stray byte, so the sink gets 2 + 2 = 4 effects and one drop is counted.
    EffectRecord health;
    health.kind = EFFECT_HEALTH;
    health.subject = 2;
    health.payload = pkt_effect_value(40.0f);
    PKTByteVector effects{MSG_EFFECTS};
    kelnet_append_compact_effect(effects, health);
    health.payload = pkt_effect_value(30.0f);
    kelnet_append_compact_effect(effects, health);
    send_to_client(peer, effects);
    effects.push_back(9);  // a third effect, cut short
    send_to_client(peer, effects);
    // The reply echoes a time 30 ms in the past, so the round trip must come out at 30 or more.
    // The upper bound rules out reading the compact reply as the wrong field.
    const int64_t asked_at = kelnet_clock_now_ms() - 30;
    send_to_client(peer, kelnet_encode_compact_clock_reply(asked_at + 5000, asked_at));
    ASSERT_TRUE(kd_pump_until([&] { return client.get_round_trip_time() >= 30 && sink.effects.size() == 4; }, [&] {
        client.poll_transport();
        poll_server();
    }));
    EXPECT_EQ(sink.effects[1].payload, pkt_effect_value(30.0f));
    EXPECT_EQ(sink.effects[3], sink.effects[1]);
    EXPECT_EQ(client.get_dropped_count(MSG_EFFECTS), 1u);
    EXPECT_LT(client.get_round_trip_time(), 1000);

    // The next connection starts over: nothing agreed, nothing sent.
    client.disconnect();
    EXPECT_FALSE(client.predicts());
    EXPECT_TRUE(client.sent_inputs().empty());

    // A client that does not predict never asks, sends the written input and drops states.
    KelNet_ClientSettings plain = settings_for(GetParam());
    plain.prediction = false;
    RecordingSink plain_sink;
    KelNet_Client written(plain_sink, plain);
    server.received.clear();
    join(written, plain_sink);
    written.send_input();
    send_to_client(written.get_own_peer_id(), kelnet_encode_move_state(state));
    send_to_client(written.get_own_peer_id(), effects);
    send_to_client(written.get_own_peer_id(), kelnet_encode_compact_clock_reply(asked_at + 5000, asked_at));
    ASSERT_TRUE(kd_pump_until([&] {
        return written.get_dropped_count(MSG_MOVE_STATE) == 1 && written.get_dropped_count(MSG_EFFECTS) == 1 &&
               written.get_dropped_count(MSG_CLOCK_REPLY_COMPACT) == 1;
    }, [&] {
        written.poll_transport();
        poll_server();
    }));
    cap.stop();
    EXPECT_EQ(count_ids(server.received)[MSG_PREDICT_REQUEST], 0);
    EXPECT_EQ(count_ids(server.received)[MSG_INPUT_SEQ], 0);
    EXPECT_EQ(count_ids(server.received)[MSG_INPUT], 1);
    EXPECT_FALSE(written.predicts());
    EXPECT_TRUE(plain_sink.move_states.empty());
    EXPECT_TRUE(plain_sink.effects.empty());
}

TEST_P(KelNetClientTransport, AHostileServerIsDroppedOncePerKindAndAGoodWorldStateStillArrives) {
    start_server(GetParam());
    RecordingSink sink;
    KelNet_Client client(sink, settings_for(GetParam()));
    kd_StdoutCapture cap;
    cap.start();
    join(client, sink);
    cap.stop();
    const uint16_t peer = client.get_own_peer_id();

    // The one message that must still arrive after the whole round of bad ones.
    WorldStateRecord good;
    good.server_time = 1234;
    good.view_id = 1;
    good.characters.push_back({1, false, {10.0f, 20.0f, 90.0f}, {50.0f, 50.0f}, 0, true});
    const PKTByteVector good_world = message_of(MSG_WORLD_STATE, good);

    // Both copies change one float of the good state, so finite-value checks are the only reason
    // to drop them.
    WorldStateRecord not_finite = good;
    not_finite.characters[0].pose.x = std::numeric_limits<float>::quiet_NaN();
    WorldStateRecord infinite_angle = good;
    infinite_angle.characters[0].pose.angle = std::numeric_limits<float>::infinity();
    // An empty state, its characters' end offset moved so that the header claims 2600 of them.
    PKTByteVector huge_count = message_of(MSG_WORLD_STATE, WorldStateRecord{});
    huge_count[1 + 4 + 1] = 0xFD;
    huge_count[1 + 4 + 2] = 0xF1;
    // An effect whose payload ends past the body, and one whose payload ends before it starts.
    EffectRecord effect{0, EFFECT_HEALTH, 1, {0, 0, 0, 0}};
    PKTByteVector effect_past_end = message_of(MSG_EFFECT, effect);
    effect_past_end[1 + 5] = 0x01;
    PKTByteVector effect_backwards = message_of(MSG_EFFECT, effect);
    effect_backwards[1 + 6] = 0x02;

    // Each record has lists of unequal length where the parallel lists must match.
    SubSerialStateRecord mismatched_held{{1, 2}, {{3}}, {}, {}};
    SubSerialStateRecord mismatched_weapons{{}, {}, {4, 5}, {{4, {1.0f, 2.0f}, false, false}}};
    WeaponAssetMapRecord mismatched_assets{{1, 2}, {"w_rifle"}};
    WeaponAssetMapRecord path_asset{{1}, {"../../w_rifle"}};
    const int64_t now = kelnet_clock_now_ms();
    // One i64 plus seven more bytes makes a body of 15 bytes, one short of the two values a clock
    // reply carries.
    PKTByteVector short_clock_reply = clock_message(MSG_CLOCK_REPLY, {kServerClock});
    short_clock_reply.reserve_back(7);

    struct Hostile {
        const char* what;
        PKTByteVector packet;
    };
    const std::vector<Hostile> hostile = {
        {"peer id of one byte", {MSG_PEER_ID, 5}},
        {"world state of the magic only", bytes_message(MSG_WORLD_STATE, "!TKP")},
        {"world state with a huge count", huge_count},
        {"world state with a NaN position", message_of(MSG_WORLD_STATE, not_finite)},
        {"world state with an infinite angle", message_of(MSG_WORLD_STATE, infinite_angle)},
        {"effect payload past the end", effect_past_end},
        {"effect payload ending before it starts", effect_backwards},
        {"clock reply of 15 bytes", short_clock_reply},
        {"clock reply with a negative server clock", clock_message(MSG_CLOCK_REPLY, {-5, now - 10})},
        {"clock reply echoing the future", clock_message(MSG_CLOCK_REPLY, {kServerClock, now + 100000})},
        {"pong of 7 bytes", {MSG_PONG, 0, 0, 0, 0, 0, 0, 1}},
        {"pong echoing a negative clock", clock_message(MSG_PONG, {-1})},
        {"sub serial state with fewer held weapons", message_of(MSG_SUB_SERIAL_STATE, mismatched_held)},
        {"sub serial state with fewer weapons", message_of(MSG_SUB_SERIAL_STATE, mismatched_weapons)},
        {"weapon asset map with fewer assets", message_of(MSG_WEAPON_ASSET_MAP, mismatched_assets)},
        {"weapon asset map with a path", message_of(MSG_WEAPON_ASSET_MAP, path_asset)},
        {"map id with a path", message_of(MSG_LOAD_MAP, MapIdRecord{"../../etc/passwd"})},
        {"map id with a control byte", message_of(MSG_LOAD_MAP, MapIdRecord{"m_\x1b[2J"})},
        {"map id of 65 letters", message_of(MSG_LOAD_MAP, MapIdRecord{std::string(65, 'm')})},
        {"empty map id", message_of(MSG_LOAD_MAP, MapIdRecord{""})},
        {"proximity cues of the magic only", bytes_message(MSG_PROXIMITY_CUES, "!TKP")},
        {"console relay of 3 bytes", {MSG_CONSOLE_RELAY, 0, 0, 1}},
        {"unknown message", {200, 1, 2, 3}},
    };
    // Drops per id for one round. MSG_WORLD_STATE has four: the magic only, the huge count, the
    // NaN position and the infinite angle. The clock reply has three: 15 bytes, a negative server
    // clock and an echo from the future.
    const std::map<uint8_t, uint64_t> expected_drops = {
        {MSG_PEER_ID, 1},          {MSG_WORLD_STATE, 4}, {MSG_EFFECT, 2},           {MSG_CLOCK_REPLY, 3},
        {MSG_PONG, 2},             {MSG_SUB_SERIAL_STATE, 2}, {MSG_WEAPON_ASSET_MAP, 2}, {MSG_LOAD_MAP, 4},
        {MSG_PROXIMITY_CUES, 1},   {MSG_CONSOLE_RELAY, 1}, {200, 1},
    };

    cap.start();
    // Twice: the second round is counted without a report.
    for (int round = 0; round < 2; ++round)
        for (const Hostile& h : hostile) send_to_client(peer, h.packet);
    // User id 9 as four bytes, with text containing an escape sequence and a line break.
    PKTByteVector relay{MSG_CONSOLE_RELAY, 0, 0, 0, 9};
    const std::string line = "[SERVER]:hi\x1b[2J\r\nforged";
    relay.append(reinterpret_cast<const uint8_t*>(line.data()), line.size());
    send_to_client(peer, relay);
    // An empty cue message is valid and is handed on as an empty list.
    send_to_client(peer, PKTByteVector{MSG_PROXIMITY_CUES});  // no body: no cues
    send_to_client(peer, good_world);
    // The good world state is sent last, so its arrival means everything before it has been
    // handled.
    const bool arrived = kd_pump_until([&] { return !sink.world_states.empty(); }, [&] {
        poll_server();
        client.poll_transport();
    });
    const std::string printed = cap.stop();
    ASSERT_TRUE(arrived) << printed;

    for (const auto& [id, count] : expected_drops) EXPECT_EQ(client.get_dropped_count(id), 2 * count) << int(id);
    EXPECT_EQ(kd_count_of(printed, "[KelNet] dropped "), expected_drops.size()) << printed;
    EXPECT_EQ(kd_count_of(printed, "[KelNet] dropped MSG_LOAD_MAP"), 1u) << printed;
    EXPECT_EQ(kd_count_of(printed, "[KelNet] dropped an unknown message"), 1u) << printed;

    // Nothing of it reached the sink; the good messages did.
    EXPECT_EQ(sink.peer_ids.size(), 1u);
    EXPECT_EQ(client.get_own_peer_id(), peer);
    EXPECT_TRUE(sink.effects.empty());
    EXPECT_EQ(sink.maps.size(), 1u);
    EXPECT_EQ(sink.sub_serial_states.size(), 1u);
    EXPECT_EQ(sink.weapon_asset_maps.size(), 1u);
    // None of the bad clock replies or pongs changed the estimate or left a sample behind.
    EXPECT_EQ(client.get_clock().server_clock_estimate, 0);
    EXPECT_TRUE(client.get_clock().pending_samples().empty());
    ASSERT_EQ(sink.world_states.size(), 1u);
    EXPECT_EQ(sink.world_states[0], good);
    ASSERT_EQ(sink.cues.size(), 1u);
    EXPECT_TRUE(sink.cues[0].cues.empty());

    // The relay arrives with its control bytes escaped: it can neither move the cursor nor
    // start a line of its own.
    ASSERT_EQ(sink.relays.size(), 1u);
    EXPECT_EQ(sink.relays[0].first, 9u);
    const kv_str& text = sink.relays[0].second;
    EXPECT_EQ(text.rfind("[SERVER]:hi", 0), 0u) << text;
    EXPECT_NE(text.find("forged"), std::string::npos);
    for (const char c : text) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << text;
}

INSTANTIATE_TEST_SUITE_P(Transports, KelNetClientTransport, ::testing::Values(Transport::udp, Transport::websocket),
                         transport_name);

namespace {

// A WebSocket server that sends the client raw messages, framing and all.
struct RawWSServer {
    // Upgrades each HTTP request to WebSocket and remembers the last connection that opened; a
    // close of that connection forgets it.
    kv_NetManager manager;
    kv_NetConn* listener = nullptr;
    kv_NetConn* peer = nullptr;

    uint16_t start() {
        listener = manager.listen("http://127.0.0.1:0", [this](const kv_NetEvent& event) {
            if (event.type == kv_NetEventType::http_msg) event.conn->upgrade();
            if (event.type == kv_NetEventType::ws_open) peer = event.conn;
            if (event.type == kv_NetEventType::close && event.conn == peer) peer = nullptr;
        });
        return listener ? listener->local_port() : 0;
    }
    // The ASSERT returns only from this helper, so a send with no open peer fails the test without
    // stopping the caller's loop.
    void send(const std::vector<uint8_t>& bytes) { ASSERT_TRUE(peer && peer->send_ws(bytes.data(), bytes.size())); }
    // Both ends' ready work, once.
    void pump(KelNet_Client& client) {
        manager.poll();
        client.poll_transport();
    }
    // Connects the client here and waits until both ends are open.
    bool join(KelNet_Client& client) {
        client.connect_to_host("127.0.0.1", listener->local_port());
        return kd_pump_until([&] { return client.is_connected() && peer; }, [&] { pump(client); });
    }
};

// a is taken by value and extended, so neither argument changes.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

// All five cases run on one connection with one sink, so the peer ids build up case after case.
TEST_F(KelNetClientTest, WebSocketFramesAreReassembledHoweverTheServerSplitsThem) {
    RawWSServer server_side;
    ASSERT_NE(server_side.start(), 0);
    RecordingSink sink;
    KelNet_Client client(sink, settings_for(Transport::websocket));
    auto step = [&] { server_side.pump(client); };
    kd_StdoutCapture cap;
    cap.start();
    ASSERT_TRUE(server_side.join(client));

    // A peer id packet padded to 60000 bytes: a frame larger than any one read.
    PKTByteVector large{MSG_PEER_ID, 0, 10};
    large.reserve_back(60000 - large.size());
    const std::vector<uint8_t> large_frame = frame_of(large);
    // Only the first length byte, so the next message begins in the middle of the length.
    const std::vector<uint8_t> one_byte_frame_start = {0x00};

    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> messages;
        std::vector<uint16_t> peer_ids;  // delivered by the end of the case
    };
    // In the split case, 0x00 0x03 is the length and MSG_PEER_ID 0x00 0x07 the packet, so peer 7
    // is reported only once the second message arrives.
    const std::vector<Case> cases = {
        {"two frames in one message",
         {concat(frame_of({MSG_PEER_ID, 0, 5}), frame_of({MSG_PEER_ID, 0, 6}))}, {5, 6}},
        {"a frame split over two messages", {{0x00, 0x03, MSG_PEER_ID}, {0x00, 0x07}}, {7}},
        {"the length split from its frame", {one_byte_frame_start, {0x03, MSG_PEER_ID, 0x00, 0x08}}, {8}},
        {"a zero-length frame before a frame", {concat({0x00, 0x00}, frame_of({MSG_PEER_ID, 0, 9}))}, {9}},
        {"a large frame in three messages",
         {std::vector<uint8_t>(large_frame.begin(), large_frame.begin() + 1000),
          std::vector<uint8_t>(large_frame.begin() + 1000, large_frame.begin() + 40000),
          std::vector<uint8_t>(large_frame.begin() + 40000, large_frame.end())},
         {10}},
    };
    // Grows case by case and is compared against the whole sink, so an id delivered twice or out
    // of order fails.
    std::vector<uint16_t> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& message : c.messages) server_side.send(message);
        expected.insert(expected.end(), c.peer_ids.begin(), c.peer_ids.end());
        // Waits for at least the expected count; the equality check then catches extras.
        ASSERT_TRUE(kd_pump_until([&] { return sink.peer_ids.size() >= expected.size(); }, step));
        EXPECT_EQ(sink.peer_ids, expected);
    }
    const std::string printed = cap.stop();
    // The empty packet has no id: it is counted like an unknown message.
    EXPECT_EQ(client.get_dropped_count(0), 1u);
    // A partial frame is reported once per connection.
    EXPECT_EQ(kd_count_of(printed, "[COND_TRUE: _buffer.size() < packet_size]"), 1u) << printed;
    EXPECT_NE(printed.find("kelnet_peer_websocket:"), std::string::npos) << printed;
    EXPECT_TRUE(client.is_connected());
}

// Fifty-five sends happen before the upgrade can answer, since the listener never polls, and only
// fifty are reported.
TEST_F(KelNetClientTest, SendsBeforeTheWebSocketOpensAreReportedFiftyTimesAtMost) {
    // A listener that is never polled: TCP connects, the upgrade is never answered.
    kv_NetManager silent;
    kv_NetConn* listener = silent.listen("http://127.0.0.1:0", [](const kv_NetEvent&) {});
    ASSERT_NE(listener, nullptr);
    RecordingSink sink;
    KelNet_Client client(sink, settings_for(Transport::websocket));
    kd_StdoutCapture cap;
    cap.start();
    client.connect_to_host("127.0.0.1", listener->local_port());
    // reload is set once and must be cleared by the first send_input, even though the packet never
    // left.
    client.get_input().reload = true;
    for (int i = 0; i < 60; ++i) {
        client.send_input();
        client.update();
    }
    const std::string printed = cap.stop();
    EXPECT_TRUE(client.is_connecting());
    EXPECT_EQ(kd_count_of(printed, "__server_put_packet(): Function failed! [COND_NULL: _mg_server_conn]"), 50u);
    // The one-shot inputs are cleared even though nothing went out.
    EXPECT_FALSE(client.get_input().reload);
    EXPECT_NE(printed.find("KelNet_Peer_WebSocket: connecting to host: ws://127.0.0.1:"), std::string::npos);
}

TEST_F(KelNetClientTest, WssConnectsOnlyToAServerWhoseCertificateTheClientTrusts) {
    kd_TempUserData user_data;
    kd_TempDir dir;
    // Two unrelated self-signed certificates for localhost: the server's own, copied as
    // cacert.pem, and other.pem, which the server never presents.
    const std::string ssl = dir.path() + "/ssl";
    const std::string make_cert = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
                                  " -addext subjectAltName=DNS:localhost";
    // std::system returns 0 only if the whole chain of commands succeeded, which also requires the
    // openssl tool to be present.
    ASSERT_EQ(std::system(("mkdir -p " + ssl + " && cd " + ssl + " && " + make_cert +
                           " -keyout privkey.pem -out fullchain.pem 2>/dev/null && cp fullchain.pem cacert.pem && " +
                           make_cert + " -keyout other_key.pem -out other.pem 2>/dev/null")
                              .c_str()),
              0);
    ws = std::make_unique<KelNet_Host_WebSocket>(server);
    ws->set_secure(true, ssl);
    kd_StdoutCapture cap;
    cap.start();
    ASSERT_TRUE(ws->listen(0, "127.0.0.1"));
    port = ws->port();

    struct Case {
        const char* name;
        std::string ca_path;
        bool connects;
        const char* printed;
    };
    // Each case names the CA file the client is given and the line it must print. Only the
    // server's own certificate lets the connection through.
    const std::vector<Case> cases = {
        {"another certificate as the CA", ssl + "/other.pem", false, "Loaded Default CA certificate\n"},
        {"no CA file: the system's CAs", ssl + "/missing.pem", false, "Failed parsing cacert string...\n"},
        {"the server's CA", ssl + "/cacert.pem", true, "Loaded Default CA certificate\n"},
    };
    cap.stop();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        KelNet_ClientSettings settings;
        settings.useTCPSockets = true;
        settings.secure = true;
        settings.ca_path = c.ca_path;
        KelNet_Client client(sink, settings);
        cap.start();
        // The name must be localhost, the subject of the certificate, not the address.
        client.connect_to_host("localhost", port);
        // Settles on a failed attempt as soon as it stops connecting. A good one must also deliver
        // the peer id.
        const bool settled = kd_pump_until([&] { return !client.is_connecting() && (!c.connects || !sink.peer_ids.empty()); },
                                           [&] {
                                               poll_server();
                                               client.poll_transport();
                                           });
        const std::string printed = cap.stop();
        ASSERT_TRUE(settled) << printed;
        EXPECT_EQ(client.is_connected(), c.connects) << printed;
        EXPECT_EQ(sink.peer_ids.size(), c.connects ? 1u : 0u);
        EXPECT_NE(printed.find("KelNet_Peer_WebSocket: connecting to host: wss://localhost:" + std::to_string(port) + "\n"),
                  std::string::npos)
            << printed;
        EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
        EXPECT_NE(printed.find("MG_EV_CONNECT\nKelNet_Peer_WebSocket: initialized TLS CA cert\n"), std::string::npos)
            << printed;
        EXPECT_EQ(printed.find("KelNet_Peer_WebSocket: connected\n") != std::string::npos, c.connects) << printed;
    }
}

// Id 200 is unknown to the client, so any packet of it that reached the handler would raise that
// id's drop count.
TEST_F(KelNetClientTest, APacketAboveWhatEitherTransportCarriesNeverReachesTheHandler) {
    // Well above a 16-bit length, which neither transport carries.
    PKTByteVector oversized{200};
    oversized.reserve_back(100000);

    // UDP: a bare ENet server, which sets no bound of its own.
    {
        KelNet_ENetHost raw;
        ASSERT_TRUE(raw.create_server(0, 1, 2));
        RecordingSink sink;
        KelNet_Client client(sink, settings_for(Transport::udp));
        KelNet_UDPPeer remote = nullptr;
        // Records the client's peer on connect so the server can send to it directly.
        auto step = [&] {
            KelNet_UDPEvent event;
            while (raw.service(event))
                if (event.type == KelNet_UDPEventType::connect) remote = event.peer;
            client.poll_transport();
        };
        kd_StdoutCapture cap;
        cap.start();
        client.connect_to_host("127.0.0.1", raw.port());
        ASSERT_TRUE(kd_pump_until([&] { return client.is_connected() && remote; }, step));
        KelNet_ENetHost::send(remote, oversized, KelNet_UDPDelivery::reliable);
        // The predicate is never true, so this pumps for a bounded span, giving a packet time to
        // arrive before the count is checked.
        kd_pump_until([] { return false; }, step, 500);
        cap.stop();
        EXPECT_EQ(client.get_dropped_count(200), 0u);
    }

    // WebSocket: a message larger than two whole frames is more than the connection takes, and
    // closes it before any of it is read.
    RawWSServer server_side;
    ASSERT_NE(server_side.start(), 0);
    RecordingSink sink;
    KelNet_Client client(sink, settings_for(Transport::websocket));
    auto step = [&] { server_side.pump(client); };
    kd_StdoutCapture cap;
    cap.start();
    ASSERT_TRUE(server_side.join(client));
    // A normal frame first, so the connection is shown to work before the oversized message.
    server_side.send(frame_of({MSG_PEER_ID, 0, 3}));
    // Had the zeros been read as frames, each pair would be a zero-length frame counted under id
    // 0. The zero count below shows none was read.
    server_side.send(std::vector<uint8_t>(200000, 0));
    const bool closed = kd_pump_until([&] { return !client.is_connected(); }, step);
    const std::string printed = cap.stop();
    EXPECT_TRUE(closed) << printed;
    EXPECT_EQ(sink.peer_ids, std::vector<uint16_t>{3});
    EXPECT_EQ(client.get_dropped_count(0), 0u);
    EXPECT_NE(printed.find("MG_EV_CLOSE\n"), std::string::npos) << printed;
}

// The silent listener lets the first attempt connect over TCP but never upgrade, so it is still
// open when the second attempt begins.
TEST_F(KelNetClientTest, AWebSocketAttemptGivenUpForANewOneNeverTouchesTheNewOne) {
    // The first attempt goes to a listener that is never polled: TCP connects, nothing answers.
    kv_NetManager silent;
    kv_NetConn* listener = silent.listen("http://127.0.0.1:0", [](const kv_NetEvent&) {});
    ASSERT_NE(listener, nullptr);
    start_server(Transport::websocket);
    RecordingSink sink;
    KelNet_Client client(sink, settings_for(Transport::websocket));
    kd_StdoutCapture cap;
    cap.start();
    client.connect_to_host("127.0.0.1", listener->local_port());
    // Enough polls for the TCP connection to the silent listener to be made.
    for (int i = 0; i < 20; ++i) client.poll_transport();

    // The second attempt closes the first; that close is not the new connection's.
    client.connect_to_host("127.0.0.1", port);
    // The abandoned attempt's close may be handled here. The client must still be connecting to
    // the new host afterwards.
    for (int i = 0; i < 5; ++i) client.poll_transport();
    EXPECT_TRUE(client.is_connecting());
    wait_joined(client, sink);
    client.send_input();
    // The last packet the server got must be the input, so the new connection carries traffic
    // after the old one's close.
    const bool sent = kd_pump_until(
        [&] { return !server.received.empty() && server.received.back().second[0] == MSG_INPUT; }, [&] {
            client.poll_transport();
            poll_server();
        });
    const std::string printed = cap.stop();
    EXPECT_TRUE(sent) << printed;
    // No close is printed at all, so the new connection never saw a close.
    EXPECT_EQ(kd_count_of(printed, "MG_EV_CLOSE\n"), 0u) << printed;
    EXPECT_EQ(sink.peer_ids, std::vector<uint16_t>{1});
}
