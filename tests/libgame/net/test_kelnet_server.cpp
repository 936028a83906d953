// The network server over real ENet sockets on 127.0.0.1, with the world of the simulation
// harness behind it: version checks, echoes, the console relay, effects and the per-tick packets.
#include <gtest/gtest.h>

#include "kavel/kv_wtree.h"
#include "kavel/gm_timer.h"
#include "libgame/net/kelnet_compact.h"
#include "libgame/net/kelnet_msg.h"
#include "libgame/net/kelnet_prediction.h"
#include "libgame/net/kelnet_ws_frame.h"
#include "libgame/net/server/kelnet_server.h"
#include "tests/support/enet_client.h"
#include "tests/support/kelnet_packets.h"
#include "tests/support/net_clients.h"
#include "tests/support/sim_harness.h"
#include "tests/support/test_env.h"

namespace {

uint64_t disconnects(const KelNet_TransportStats& stats, KelNet_Disconnect reason) {
    return stats.disconnects[static_cast<size_t>(reason)];
}

PKTByteVector bytes(std::initializer_list<uint8_t> b) { return PKTByteVector(b); }

std::vector<PKTByteVector> ws_packets_of(const kd_WSClient& c) { return kd_ws_packets(c.messages); }

void ws_send(kd_WSClient& c, const PKTByteVector& packet) {
    std::vector<uint8_t> frame;
    ASSERT_TRUE(kelnet_ws_frame(packet, frame));
    ASSERT_TRUE(c.send(frame));
}

std::vector<EffectRecord> effects_in(const std::vector<PKTByteVector>& packets) {
    std::vector<EffectRecord> out;
    for (const PKTByteVector& p : packets) {
        if (p.empty() || p[0] != MSG_EFFECT) continue;
        EffectRecord effect;
        EXPECT_TRUE(pkt_decode_record(p.data() + 1, p.size() - 1, effect));
        out.push_back(effect);
    }
    return out;
}

class FakeInterior : public Sim_AltSpaceParent {
public:
    FakeInterior(kv_vec2 position, float popin) : _position(position), _popin(popin) {}
    kv_str get_altspace_name() const override { return "p_house"; }
    kv_vec2 get_altspace_position() const override { return _position; }
    float get_popin_distance_squared() const override { return _popin; }
    void set_altspace_parent_id(uint16_t) override {}

private:
    kv_vec2 _position;
    float _popin;
};

struct RecordingLookup : KelNet_AccountLookup {
    std::vector<int32_t> requested;
    void request_user(uint16_t, int32_t user_id) override { requested.push_back(user_id); }
};

class KelNetServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kelnet_enet_initialize());
        peers_before = peer_count();
        harness = std::make_unique<kd_SimHarness>(7);
        server = new KelNet_Server();
        wtree_get_root()->add_child(server);
        server->set_map_id("m_unnamed04");
        kd_StdoutCapture cap;
        cap.start();
        server->listen(0);
        cap.stop();
        port = server->udp_host().port();
        ASSERT_NE(port, 0);
        // The system's choice serves both transports.
        ASSERT_EQ(server->websocket_host().port(), port);
    }
    void TearDown() override {
        // The peer table outlives the server, as in the program; every client still registered is
        // let go through its transport so that the next test finds the table as this one did.
        KelNet_Host_UDP& udp = server->udp_host();
        for (const KelNet_Host_UDP::Slot& slot : udp.slots())
            if (slot.peer) udp.close_peer(slot.peer_id, KelNet_Disconnect::rejected);
        std::vector<uint16_t> ws_ids;
        for (const auto& [id, info] : server->websocket_host().peers()) ws_ids.push_back(id);
        for (uint16_t id : ws_ids) server->websocket_host().close_peer(id, KelNet_Disconnect::rejected);
        kd_pump_until([&] { return server->websocket_host().peers().empty(); }, [&] { server->receive(); });
        clients.clear();
        ws_clients.clear();
        harness.reset();
        EXPECT_EQ(peer_count(), peers_before);
        kelnet_enet_deinitialize();
    }

    // One server step as the head runs it, then every client reads what arrived.
    void step() {
        tick();
        service_clients();
    }
    void tick() {
        harness->tick();
        server->receive();
        server->broadcast();
    }
    void service_clients() {
        for (auto& c : clients) c->service();
        for (auto& c : ws_clients) c->poll();
    }
    // Lets what the server queued arrive, without another tick.
    void collect(int ms = 100) {
        kd_pump_until([] { return false; }, [&] {
            server->receive();
            service_clients();
        }, ms);
    }
    void pump(int ms) {
        kd_pump_until([] { return false; }, [&] { step(); }, ms);
    }
    kd_ENetClient& join() {
        clients.push_back(std::make_unique<kd_ENetClient>());
        kd_ENetClient& c = *clients.back();
        EXPECT_TRUE(c.connect(port));
        EXPECT_TRUE(kd_pump_until([&] { return c.packets.size() >= 4; }, [&] { step(); }));
        return c;
    }
    kd_ENetClient& join_accepted() {
        kd_ENetClient& c = join();
        c.send_version(2026, 0, 106);
        pump(50);
        return c;
    }
    kd_WSClient& join_ws_accepted() {
        ws_clients.push_back(std::make_unique<kd_WSClient>());
        kd_WSClient& c = *ws_clients.back();
        c.connect("ws://127.0.0.1:" + std::to_string(server->websocket_host().port()) + "/");
        EXPECT_TRUE(kd_pump_until([&] { return c.open() && ws_packets_of(c).size() >= 4; }, [&] { step(); }));
        ws_send(c, kelnet_version_message());
        pump(50);
        return c;
    }
    void clear_received() {
        for (auto& c : clients) c->packets.clear();
        for (auto& c : ws_clients) c->messages.clear();
    }
    // The packets with this message id, in order of arrival.
    static std::vector<PKTByteVector> with_id(const kd_ENetClient& c, uint8_t id) {
        std::vector<PKTByteVector> out;
        for (const PKTByteVector& p : c.packets)
            if (!p.empty() && p[0] == id) out.push_back(p);
        return out;
    }

    std::unique_ptr<kd_SimHarness> harness;
    KelNet_Server* server = nullptr;  // owned by the tree
    uint16_t port = 0;
    size_t peers_before = 0;
    std::vector<std::unique_ptr<kd_ENetClient>> clients;
    std::vector<std::unique_ptr<kd_WSClient>> ws_clients;
};

}  // namespace

TEST_F(KelNetServerTest, VersionTable) {
    struct Case {
        PKTByteVector body;
        bool accepted;
        const char* line;
    };
    const std::vector<Case> cases = {
        {bytes({5, 0x07, 0xEA, 0, 0, 0, 106}), true, ""},
        {bytes({5, 0x07, 0xEA, 0, 5, 0, 106}), true, ""},
        {bytes({5, 0x07, 0xE9, 0, 9, 0, 200}), false, "Disconnecting client due to outdated version: (2025,9,200)\n"},
        {bytes({5, 0x07, 0xEA, 0, 0, 0, 105}), false, "Disconnecting client due to outdated version: (2026,0,105)\n"},
        {bytes({5, 0x07, 0xEA, 0, 0, 0}), false,
         "Disconnecting client due to corrupt version packet (most due likely client/server version mismatch)\n"},
        {bytes({5, 0x07, 0xEA, 0, 0, 0, 106, 0}), false,
         "Disconnecting client due to corrupt version packet (most due likely client/server version mismatch)\n"},
    };
    for (const Case& c : cases) {
        kd_ENetClient& client = join();
        kd_StdoutCapture cap;
        cap.start();
        client.send(c.body);
        if (c.accepted)
            pump(100);
        else
            kd_pump_until([&] { return client.disconnected; }, [&] { step(); });
        const std::string printed = cap.stop();
        EXPECT_EQ(client.disconnected, !c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(client.disconnect_data, 69u);
            EXPECT_NE(printed.find(c.line), std::string::npos) << printed;
        }
    }
}

TEST_F(KelNetServerTest, ClockAndPingEchoTheClientsBytes) {
    kd_ENetClient& c = join();
    c.send(bytes({MSG_CLOCK_REQUEST, 0x00, 0x00, 0x01, 0x8F, 0x00, 0x00, 0x00, 0x2A}));
    c.send(bytes({MSG_PING, 1, 2, 3, 4, 5, 6, 7, 8}));
    c.send(bytes({MSG_PING, 1, 2, 3}));  // short: dropped without an answer
    ASSERT_TRUE(kd_pump_until([&] { return !with_id(c, MSG_PONG).empty(); }, [&] { step(); }));
    pump(50);
    const auto replies = with_id(c, MSG_CLOCK_REPLY);
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0].size(), 17u);
    int64_t server_clock = 0;
    replies[0].read_be(1, server_clock);
    EXPECT_GT(server_clock, 1700000000000);
    EXPECT_EQ(std::vector<uint8_t>(replies[0].begin() + 9, replies[0].end()),
              (std::vector<uint8_t>{0x00, 0x00, 0x01, 0x8F, 0x00, 0x00, 0x00, 0x2A}));
    const auto pongs = with_id(c, MSG_PONG);
    ASSERT_EQ(pongs.size(), 1u);
    EXPECT_EQ(pongs[0], bytes({MSG_PONG, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(KelNetServerTest, ConsoleLinesAreRelayedToEveryClientWithinTheirLimits) {
    kd_ENetClient& a = join_accepted();
    kd_ENetClient& b = join();  // never sends its version: its own lines go nowhere
    a.send(bytes({MSG_USER_ID, 0, 0, 0, 7}));
    a.send(bytes({MSG_CONSOLE, 'h', 'i'}));
    b.send(bytes({MSG_CONSOLE, 'n', 'o'}));
    ASSERT_TRUE(kd_pump_until([&] { return !with_id(a, MSG_CONSOLE_RELAY).empty() && !with_id(b, MSG_CONSOLE_RELAY).empty(); },
                              [&] { step(); }));
    pump(50);
    const PKTByteVector expected = bytes({0x10, 0, 0, 0, 7, '[', 'S', 'E', 'R', 'V', 'E', 'R', ']', ':', 'h', 'i'});
    EXPECT_EQ(with_id(a, MSG_CONSOLE_RELAY), std::vector<PKTByteVector>{expected});
    EXPECT_EQ(with_id(b, MSG_CONSOLE_RELAY), std::vector<PKTByteVector>{expected});

    // A line over 512 bytes is refused, and a flood is cut to eight lines a second. A second of
    // ticks passes first, so that the flood has a fresh quota however slowly the steps above ran.
    for (int i = 0; i < 60; ++i) step();
    PKTByteVector long_line{MSG_CONSOLE};
    for (int i = 0; i < 513; ++i) long_line.push_back('x');
    kd_StdoutCapture cap;
    cap.start();
    a.send(long_line);
    for (int i = 0; i < 20; ++i) a.send(bytes({MSG_CONSOLE, 'f'}));
    // A loaded machine delivers the flood slowly: wait for the eighth relay, then for strays.
    kd_pump_until([&] { return with_id(b, MSG_CONSOLE_RELAY).size() >= 8; }, [&] { step(); });
    pump(50);
    const std::string printed = cap.stop();
    EXPECT_EQ(with_id(b, MSG_CONSOLE_RELAY).size(), 1u + 7u);  // the long line used one of the eight
    // Dropped lines are reported once for the peer, not once per line.
    const std::string report = "[SERVER]: dropping console lines of peer 1: longer than 512 bytes or more than 8 a second\n";
    EXPECT_NE(printed.find(report), std::string::npos) << printed;
    EXPECT_EQ(printed.find(report), printed.rfind(report)) << printed;
}

TEST_F(KelNetServerTest, AnEffectForOnePeerReachesOnlyThatPeer) {
    join();
    join();
    kd_ENetClient& third = join();
    send_effect(3, 5, 0, PKTPayload{});
    step();
    pump(50);
    EXPECT_TRUE(with_id(*clients[0], MSG_EFFECT).empty());
    EXPECT_TRUE(with_id(*clients[1], MSG_EFFECT).empty());
    EXPECT_EQ(with_id(third, MSG_EFFECT).size(), 1u);
}

// A predicting client is sent its clock replies and the tick's effects (broadcast ones, then
// its own) compact; a written-format client on the same tick the written messages.
TEST_F(KelNetServerTest, APredictingClientGetsItsClockRepliesAndEffectsCompact) {
    kd_ENetClient& written = join_accepted();
    kd_WSClient& predicting = join_ws_accepted();
    ws_send(predicting, kelnet_predict_request_message());
    ASSERT_TRUE(kd_pump_until([&] { return get_peer(2)->predicting; }, [&] { step(); }));
    const int64_t asked_at = kelnet_clock_now_ms();
    PKTByteVector request{MSG_CLOCK_REQUEST};
    pkt_append_i64(request, asked_at);
    written.send(request);
    ws_send(predicting, request);
    broadcast_effect(EFFECT_STATUS_TEXT, 0, pkt_effect_text("GAME IN PROGRESS..."));
    send_effect(2, EFFECT_HEALTH, 2, pkt_effect_value(80.0f));
    send_effect(1, EFFECT_HEALTH, 1, pkt_effect_value(60.0f));
    broadcast_effect(EFFECT_TOUCH, 0, pkt_effect_position_flag({5.0f, 6.0f}, 1));
    const auto compact_of = [&] {
        std::vector<PKTByteVector> found;
        for (const PKTByteVector& p : ws_packets_of(predicting))
            if (p[0] == MSG_EFFECTS || p[0] == MSG_CLOCK_REPLY_COMPACT) found.push_back(p);
        return found;
    };
    ASSERT_TRUE(kd_pump_until([&] { return compact_of().size() == 2 && effects_in(written.packets).size() == 3; },
                              [&] { step(); }));
    pump(50);

    std::vector<EffectRecord> compact_effects;
    for (const PKTByteVector& p : compact_of()) {
        if (p[0] == MSG_CLOCK_REPLY_COMPACT) {
            int64_t server_clock = 0, echoed = 0;
            ASSERT_TRUE(kelnet_decode_compact_clock_reply(p.data() + 1, p.size() - 1, kelnet_clock_now_ms(),
                                                          server_clock, echoed));
            EXPECT_EQ(echoed, asked_at);
            EXPECT_GE(server_clock, asked_at);
        } else {
            ASSERT_TRUE(kelnet_decode_compact_effects(p.data() + 1, p.size() - 1, compact_effects));
        }
    }
    ASSERT_EQ(compact_effects.size(), 3u);
    EXPECT_EQ(pkt_effect_kind(compact_effects[0]), EFFECT_STATUS_TEXT);
    EXPECT_EQ(pkt_effect_kind(compact_effects[1]), EFFECT_TOUCH);
    EXPECT_EQ(compact_effects[2].payload, pkt_effect_value(80.0f));
    EXPECT_TRUE(effects_in(ws_packets_of(predicting)).empty());
    const std::vector<EffectRecord> plain = effects_in(written.packets);
    EXPECT_EQ(plain[2].payload, pkt_effect_value(60.0f));
    EXPECT_EQ(with_id(written, MSG_CLOCK_REPLY).size(), 1u);
    EXPECT_TRUE(with_id(written, MSG_EFFECTS).empty());
    EXPECT_TRUE(with_id(written, MSG_CLOCK_REPLY_COMPACT).empty());
}

TEST_F(KelNetServerTest, AnIdlePeerGetsItsSnapshotAndItsCuesEveryTick) {
    kd_ENetClient& with_character = join_accepted();
    kd_ENetClient& without = join();  // no version, no character: still gets snapshots
    ASSERT_NE(get_peer(1)->vcc_instantiate(), nullptr);
    pump(100);  // the new character's sub serial change goes out once
    with_character.packets.clear();
    without.packets.clear();
    for (int i = 0; i < 5; ++i) {
        harness->tick();
        server->receive();
        server->broadcast();
    }
    kd_pump_until([&] { return with_character.packets.size() >= 10 && without.packets.size() >= 5; },
                  [&] { for (auto& c : clients) c->service(); });
    ASSERT_EQ(with_character.packets.size(), 10u);
    for (size_t i = 0; i < 10; i += 2) {
        EXPECT_EQ(with_character.packets[i][0], MSG_WORLD_STATE);
        EXPECT_EQ(with_character.packets[i + 1], bytes({MSG_PROXIMITY_CUES}));
    }
    ASSERT_EQ(without.packets.size(), 5u);
    for (const PKTByteVector& p : without.packets) EXPECT_EQ(p[0], MSG_WORLD_STATE);
}

TEST_F(KelNetServerTest, PeerIdsStayNonZeroAndUniqueAcrossTheWrap) {
    join();  // holds id 1
    for (int i = 0; i < 65533; ++i) server->next_peer_id();  // ids 2 ... 65534
    EXPECT_EQ(server->next_peer_id(), 65535);
    EXPECT_EQ(server->next_peer_id(), 2);  // 0 is skipped, and 1 is connected
}

// A client that never has a version accepted is closed once the deadline has passed, over either
// transport, so that silent connections cannot hold the slots; clients that did are kept.
TEST_F(KelNetServerTest, ClientsWithoutAnAcceptedVersionAreClosedAtTheDeadline) {
    kd_ENetClient& accepted = join_accepted();
    kd_ENetClient& silent = join();
    kd_WSClient silent_ws;
    silent_ws.connect("ws://127.0.0.1:" + std::to_string(server->websocket_host().port()) + "/");
    ASSERT_TRUE(kd_pump_until([&] { return silent_ws.open() && server->websocket_host().peers().size() == 1; }, [&] {
        step();
        silent_ws.poll();
    }));
    constexpr uint64_t deadline = KelNet_Server::VERSION_DEADLINE_SECONDS * 60;
    kd_StdoutCapture cap;
    cap.start();
    auto ticks = [&](uint64_t n) {
        for (uint64_t i = 0; i < n; ++i) {
            harness->tick();
            server->receive();
            server->broadcast();
        }
        kd_pump_until([] { return false; }, [&] {
            for (auto& c : clients) c->service();
            silent_ws.poll();
            server->receive();
        }, 100);
    };
    ticks(deadline - 60);
    EXPECT_FALSE(silent.disconnected);
    EXPECT_FALSE(silent_ws.closed());
    ticks(60);
    const std::string printed = cap.stop();
    EXPECT_TRUE(silent.disconnected) << printed;
    EXPECT_EQ(silent.disconnect_data, MSG_REJECT);
    EXPECT_TRUE(silent_ws.closed());
    EXPECT_FALSE(accepted.disconnected);
    EXPECT_NE(printed.find("[SERVER]: closing peer 2: no accepted version within 10 seconds\n"), std::string::npos) << printed;
    EXPECT_EQ(get_peer(2), nullptr);
    EXPECT_NE(get_peer(1), nullptr);
    // The figures count each by why it was closed.
    EXPECT_EQ(disconnects(server->udp_host().stats(), KelNet_Disconnect::late_version), 1u);
    EXPECT_TRUE(kd_pump_until(
        [&] { return disconnects(server->websocket_host().stats(), KelNet_Disconnect::late_version) == 1; },
        [&] { server->receive(); }));
    for (const KelNet_TransportStats* stats : {&server->udp_host().stats(), &server->websocket_host().stats()})
        EXPECT_EQ(disconnects(*stats, KelNet_Disconnect::left), 0u);
}

// A client that services its host rarely acknowledges too slowly: the bytes waiting for it stay
// within the bound and it is let go with one report, while a client that keeps up plays on.
TEST_F(KelNetServerTest, AClientThatAcknowledgesTooSlowlyIsLetGoWhileOthersPlayOn) {
    constexpr size_t bound = 128 * 1024;
    kd_StdoutCapture quiet;
    quiet.start();
    server->listen(0, KelNet_Host_UDP::SLOT_COUNT, bound);
    quiet.stop();
    port = server->udp_host().port();
    kd_ENetClient& good = join_accepted();
    kd_ENetClient& slow = join_accepted();
    const PKTPayload status(4000, 'x');  // a busy match's worth of traffic every tick
    kd_StdoutCapture cap;
    cap.start();
    for (int i = 0; i < 300 && get_peer(2); ++i) {
        broadcast_effect(5, 0, status);
        tick();
        good.service();
        if (i % 100 == 99) slow.service();
    }
    const std::string printed = cap.stop();
    EXPECT_EQ(get_peer(2), nullptr);
    const std::string report = "[SERVER]: disconnecting UDP peer 2:";
    EXPECT_EQ(kd_count_of(printed, report), 1u) << printed;
    // The bound is passed by at most the message that crossed it.
    EXPECT_LE(server->largest_send_queue_seen(), bound + status.size() + 64);
    EXPECT_TRUE(kd_pump_until([&] { return slow.disconnected; }, [&] { slow.service(); }));
    EXPECT_EQ(disconnects(server->udp_host().stats(), KelNet_Disconnect::send_queue), 1u);
    EXPECT_EQ(disconnects(server->udp_host().stats(), KelNet_Disconnect::left), 0u);

    good.packets.clear();
    pump(100);
    EXPECT_FALSE(good.disconnected);
    EXPECT_NE(get_peer(1), nullptr);
    EXPECT_FALSE(with_id(good, MSG_WORLD_STATE).empty());
}

// Clock requests and pings each have a quota per window; beyond it they go unanswered, with one
// report per peer and kind, and the next window answers again.
TEST_F(KelNetServerTest, EchoRequestsBeyondTheirQuotasAreDroppedWithOneReport) {
    kd_ENetClient& c = join();
    const uint32_t clocks = KelNet_Server::CLOCK_REQUESTS_PER_WINDOW;
    const uint32_t pings = KelNet_Server::PINGS_PER_WINDOW;
    for (uint32_t i = 0; i < clocks + 20; ++i) c.send(bytes({MSG_CLOCK_REQUEST, 0, 0, 0, 0, 0, 0, 0, 1}));
    for (uint32_t i = 0; i < pings + 20; ++i) c.send(bytes({MSG_PING, 0, 0, 0, 0, 0, 0, 0, 2}));
    kd_StdoutCapture cap;
    cap.start();
    // No tick passes: every request falls in one window.
    ASSERT_TRUE(kd_pump_until([&] { return with_id(c, MSG_PONG).size() >= pings; }, [&] {
        server->receive();
        c.service();
    }));
    collect(200);
    const std::string printed = cap.stop();
    EXPECT_EQ(with_id(c, MSG_CLOCK_REPLY).size(), clocks);
    EXPECT_EQ(with_id(c, MSG_PONG).size(), pings);
    EXPECT_EQ(kd_count_of(printed, "[SERVER]: dropping clock requests of peer 1: more than 600 in 5 seconds\n"), 1u) << printed;
    EXPECT_EQ(kd_count_of(printed, "[SERVER]: dropping pings of peer 1: more than 120 in 5 seconds\n"), 1u) << printed;

    for (int i = 0; i < KelNet_Server::ECHO_WINDOW_SECONDS * 60; ++i) tick();
    c.send(bytes({MSG_PING, 0, 0, 0, 0, 0, 0, 0, 3}));
    ASSERT_TRUE(kd_pump_until([&] { return with_id(c, MSG_PONG).size() > pings; }, [&] { step(); }));
}

// An honest client's traffic, a clock request every tick and a ping every thirty, is answered in full.
TEST_F(KelNetServerTest, AnHonestClientsEchoRequestsAreAllAnswered) {
    kd_ENetClient& c = join_accepted();
    c.packets.clear();
    constexpr int ticks = 2 * KelNet_Server::ECHO_WINDOW_SECONDS * 60;
    kd_StdoutCapture cap;
    cap.start();
    for (int i = 0; i < ticks; ++i) {
        c.send(bytes({MSG_CLOCK_REQUEST, 0, 0, 0, 0, 0, 0, 0, 1}));
        if (i % 30 == 0) c.send(bytes({MSG_PING, 0, 0, 0, 0, 0, 0, 0, 2}));
        step();
    }
    collect(200);
    const std::string printed = cap.stop();
    EXPECT_EQ(with_id(c, MSG_CLOCK_REPLY).size(), static_cast<size_t>(ticks));
    EXPECT_EQ(with_id(c, MSG_PONG).size(), static_cast<size_t>(ticks / 30));
    EXPECT_EQ(printed.find("[SERVER]: dropping"), std::string::npos) << printed;
}

// Cues raised by any viewer's snapshot reach their owner after the same tick, whichever transports
// the two use, and a computer player's list is emptied every tick as well.
TEST_F(KelNetServerTest, ProximityCuesAreDrainedForEveryCharacterAfterBothPasses) {
    FakeInterior house({300, 0}, 400.0f * 400.0f);
    const uint16_t house_id = Sim_WorldSpace::_register_altspace_prefab_parent(&house);
    join_accepted();                       // peer 1, the viewer outside
    kd_WSClient& inside = join_ws_accepted();  // peer 2, inside the house
    Sim_DuvedCharacter* viewer = get_peer(1)->vcc_instantiate();
    Sim_DuvedCharacter* resident = get_peer(2)->vcc_instantiate();
    ASSERT_NE(viewer, nullptr);
    ASSERT_NE(resident, nullptr);
    viewer->set_position({0, 0});
    resident->set_position({300, 0});
    resident->alternative_spaces.push_back(house_id);
    Sim_DuvedCharacter* computer = harness->add_peer(50, {300, 40}, true);
    ASSERT_NE(computer, nullptr);
    computer->alternative_spaces.push_back(house_id);
    pump(100);
    collect();
    clear_received();

    for (int i = 0; i < 3; ++i) tick();
    collect();
    EXPECT_TRUE(computer->proximity_cues.empty());
    EXPECT_TRUE(resident->proximity_cues.empty());
    std::vector<ProximityCueList> lists;
    for (const PKTByteVector& p : ws_packets_of(inside)) {
        if (p[0] != MSG_PROXIMITY_CUES) continue;
        ProximityCueList list;
        if (p.size() > 1) {
            EXPECT_TRUE(pkt_decode_record(p.data() + 1, p.size() - 1, list));
        }
        lists.push_back(list);
    }
    // One list per tick, each with the viewer's cue of that tick.
    ASSERT_EQ(lists.size(), 3u);
    for (const ProximityCueList& list : lists) {
        ASSERT_EQ(list.cues.size(), 1u);
        EXPECT_EQ(list.cues[0].position, (Vec2Record{0, 0}));
        EXPECT_TRUE(list.cues[0].flag);
    }
    harness->remove_peer(50);
    Sim_WorldSpace::_unregister_altspace_prefab_parent(house_id);
}

// A record that cannot be encoded is reported once and sends nothing (no bare message id), however
// many peers and ticks meet it; the largest record that fits arrives whole over both transports.
TEST_F(KelNetServerTest, ARecordTooLargeForAPacketIsNeverSentAndIsReportedOnce) {
    kd_ENetClient& udp = join_accepted();
    kd_WSClient& ws = join_ws_accepted();
    pump(50);
    collect();
    clear_received();
    const size_t fits = KELNET_MAX_PACKET - 1 - 7 - 6;  // message id, envelope, fixed fields
    kd_StdoutCapture cap;
    cap.start();
    for (int i = 0; i < 3; ++i) {
        broadcast_effect(5, 0, PKTPayload(fits + 1, 'x'));
        send_effect(1, 5, 0, PKTPayload(fits + 1, 'x'));
        send_effect(2, 5, 0, PKTPayload(fits + 1, 'x'));
        tick();
    }
    broadcast_effect(5, 0, PKTPayload(fits, 'y'));
    tick();
    ASSERT_TRUE(kd_pump_until([&] { return !with_id(udp, MSG_EFFECT).empty() && !effects_in(ws_packets_of(ws)).empty(); },
                              [&] {
                                  server->receive();
                                  service_clients();
                              }));
    collect();
    const std::string printed = cap.stop();
    EXPECT_EQ(kd_count_of(printed, "cannot encode"), 1u) << printed;
    for (const std::vector<PKTByteVector>& received : {with_id(udp, MSG_EFFECT), ws_packets_of(ws)}) {
        const std::vector<EffectRecord> effects = effects_in(received);
        ASSERT_EQ(effects.size(), 1u);
        EXPECT_EQ(effects[0].payload, PKTPayload(fits, 'y'));
        for (const PKTByteVector& p : received) EXPECT_FALSE(p.size() == 1 && p[0] == MSG_EFFECT);
    }
}

// The weapon asset map goes out only after a tick that changed the weapons, the sub serial delta
// only when it lists something, to peers on both transports; the change flag is cleared after
// both passes.
TEST_F(KelNetServerTest, TheAssetMapAndTheDeltaGoOutOnlyAfterAChange) {
    kd_ENetClient& udp = join_accepted();
    kd_WSClient& ws = join_ws_accepted();
    pump(50);
    auto one_tick_ids = [&] {
        collect();
        clear_received();
        tick();
        collect();
        return std::pair{kd_message_ids(udp.packets), kd_message_ids(ws_packets_of(ws))};
    };
    const std::vector<uint8_t> quiet{MSG_WORLD_STATE};
    EXPECT_EQ(one_tick_ids(), std::pair(quiet, quiet));

    harness->add_weapon(kd_test_weapon(1000.0f, 500.0f, 10.0f), {40, 40});
    ASSERT_TRUE(Sim_WorldSpace::get_weapons_changed());
    const std::vector<uint8_t> changed{MSG_WORLD_STATE, MSG_WEAPON_ASSET_MAP, MSG_SUB_SERIAL_STATE};
    EXPECT_EQ(one_tick_ids(), std::pair(changed, changed));
    EXPECT_FALSE(Sim_WorldSpace::get_weapons_changed());
    EXPECT_EQ(one_tick_ids(), std::pair(quiet, quiet));
}

// Effects go out before the snapshots: broadcasts to peers on both transports first, then each
// targeted one to its addressee only, whatever order they were raised in.
TEST_F(KelNetServerTest, BroadcastEffectsReachBothTransportsAheadOfTargetedOnes) {
    kd_ENetClient& udp = join_accepted();  // peer 1
    kd_WSClient& ws = join_ws_accepted();  // peer 2
    pump(50);
    collect();
    clear_received();
    send_effect(2, 6, 0, PKTPayload{2});
    send_effect(1, 6, 0, PKTPayload{1});
    broadcast_effect(5, 0, PKTPayload{9});
    tick();
    collect();
    for (const auto& [received, target] : {std::pair{udp.packets, 1}, std::pair{ws_packets_of(ws), 2}}) {
        const std::vector<uint8_t> ids = kd_message_ids(received);
        ASSERT_GE(ids.size(), 3u);
        EXPECT_EQ(std::vector<uint8_t>(ids.begin(), ids.begin() + 3),
                  (std::vector<uint8_t>{MSG_EFFECT, MSG_EFFECT, MSG_WORLD_STATE}));
        const std::vector<EffectRecord> effects = effects_in(received);
        ASSERT_EQ(effects.size(), 2u);
        EXPECT_EQ(effects[0].target, 0);
        EXPECT_EQ(effects[0].payload, PKTPayload{9});
        EXPECT_EQ(effects[1].target, target);
        EXPECT_EQ(effects[1].payload, PKTPayload{static_cast<uint8_t>(target)});
    }
}

// Input and the user id of a client count only once its version was accepted; the user id is
// taken once.
TEST_F(KelNetServerTest, InputAndTheUserIdWaitForAnAcceptedVersion) {
    RecordingLookup lookup;
    server->set_account_lookup(&lookup);
    kd_ENetClient& c = join();
    Sim_DuvedCharacter* character = get_peer(1)->vcc_instantiate();
    ASSERT_NE(character, nullptr);
    InputRecord input;
    input.aim_angle = 45.0f;
    input.sneak = true;
    const PKTByteVector input_message = kelnet_message(MSG_INPUT, pkt_encode_record(input));
    c.send(input_message);
    c.send(bytes({MSG_USER_ID, 0, 0, 0, 7}));
    collect();
    EXPECT_EQ(character->input.aim_angle, 0.0f);
    EXPECT_FALSE(character->input.sneak);
    EXPECT_EQ(get_peer(1)->user_id, 0);
    EXPECT_TRUE(lookup.requested.empty());

    c.send_version(2026, 0, 106);
    c.send(input_message);
    c.send(bytes({MSG_USER_ID, 0, 0, 0, 7}));
    c.send(bytes({MSG_USER_ID, 0, 0, 0, 8}));
    ASSERT_TRUE(kd_pump_until([&] { return character->input.sneak && !lookup.requested.empty(); }, [&] { step(); }));
    pump(50);
    EXPECT_EQ(character->input.aim_angle, 45.0f);
    EXPECT_EQ(get_peer(1)->user_id, 7);
    EXPECT_EQ(lookup.requested, std::vector<int32_t>{7});

    // A second connection with the same account plays as a guest and is not looked up.
    kd_ENetClient& d = join_accepted();
    d.send(bytes({MSG_USER_ID, 0, 0, 0, 7}));
    ASSERT_TRUE(kd_pump_until([&] { return get_peer(2) && get_peer(2)->user_id_taken; }, [&] { step(); }));
    EXPECT_EQ(get_peer(2)->user_id, 0);
    EXPECT_EQ(lookup.requested, std::vector<int32_t>{7});
    server->set_account_lookup(nullptr);
}

namespace {

// A MSG_INPUT_SEQ with `count` inputs, newest `sequence`; each input aims at ten times its
// sequence in degrees, so that the character shows which one it runs.
PKTByteVector input_batch(uint32_t sequence, size_t count, int64_t drawn_server_time) {
    KelNet_InputBatch batch;
    batch.sequence = sequence;
    batch.drawn_server_time = drawn_server_time;
    for (size_t i = 0; i < count; ++i) {
        InputRecord input;
        input.aim_angle = 10.0f * static_cast<float>(sequence - i);
        input.move_right = true;
        batch.inputs.push_back(input);
    }
    return kelnet_encode_input_batch(batch);
}

std::vector<KelNet_MoveState> move_states_in(const std::vector<PKTByteVector>& packets) {
    std::vector<KelNet_MoveState> out;
    for (const PKTByteVector& p : packets) {
        if (p.empty() || p[0] != MSG_MOVE_STATE) continue;
        KelNet_MoveState state;
        EXPECT_TRUE(kelnet_decode_move_state(p.data() + 1, p.size() - 1, state));
        out.push_back(state);
    }
    return out;
}

}  // namespace

// The agreement as for differences: asked once, after the version, with this server's format.
// A predicting client gets its own character's state after its world states, over either
// transport; a client that never asks gets nothing new.
TEST_F(KelNetServerTest, PredictionIsAgreedOnceAfterTheVersionAndItsMoveStatesFollowTheWorldStates) {
    kd_ENetClient& udp = join();
    udp.send(kelnet_predict_request_message());  // before the version: ignored
    pump(50);
    EXPECT_FALSE(get_peer(1)->predicting);
    udp.send_version(2026, 0, 106);
    udp.send(PKTByteVector{MSG_PREDICT_REQUEST, KELNET_PREDICT_FORMAT + 1});
    udp.send(PKTByteVector{MSG_PREDICT_REQUEST});
    udp.send(PKTByteVector{MSG_PREDICT_REQUEST, KELNET_PREDICT_FORMAT, 0});
    pump(50);
    EXPECT_FALSE(get_peer(1)->predicting);
    udp.send(kelnet_predict_request_message());
    udp.send(kelnet_predict_request_message());  // twice: one answer
    kd_ENetClient& plain = join_accepted();
    kd_WSClient& ws = join_ws_accepted();
    ws_send(ws, kelnet_predict_request_message());
    for (uint16_t id : {1, 2, 3}) ASSERT_NE(get_peer(id)->vcc_instantiate(), nullptr);
    ASSERT_TRUE(kd_pump_until([&] { return move_states_in(ws_packets_of(ws)).size() >= 10 &&
                                           move_states_in(udp.packets).size() >= 10; },
                              [&] { step(); }));
    EXPECT_TRUE(get_peer(1)->predicting);
    EXPECT_FALSE(get_peer(2)->predicting);
    EXPECT_TRUE(get_peer(3)->predicting);

    for (const std::vector<PKTByteVector>& packets : {udp.packets, ws_packets_of(ws)}) {
        const auto accept = std::find(packets.begin(), packets.end(), bytes({MSG_PREDICT_ACCEPT, KELNET_PREDICT_FORMAT}));
        ASSERT_NE(accept, packets.end());
        EXPECT_EQ(std::count(packets.begin(), packets.end(), *accept), 1);
        const auto moves = std::find_if(packets.begin(), packets.end(), [](const PKTByteVector& p) { return p[0] == MSG_MOVE_STATE; });
        EXPECT_GT(moves, accept);
    }
    // A move state follows every third world state (nothing else happens to the characters);
    // over UDP the move states are unreliable (ENet's throttle may drop some on a loaded
    // machine), so only WebSocket is counted here.
    const std::vector<PKTByteVector> ws_packets = ws_packets_of(ws);
    size_t world_states = 0, move_states = 0;
    for (auto it = ws_packets.begin(); it != ws_packets.end(); ++it) {
        if ((*it)[0] == MSG_WORLD_STATE && move_states > 0) ++world_states;
        if ((*it)[0] != MSG_MOVE_STATE) continue;
        EXPECT_EQ((*(it - 1))[0], MSG_WORLD_STATE) << "a move state follows its world state";
        ++move_states;
    }
    EXPECT_GE(move_states, world_states / KELNET_MOVE_STATE_INTERVAL);
    EXPECT_LE(move_states, world_states / KELNET_MOVE_STATE_INTERVAL + 1);
    for (const PKTByteVector& p : plain.packets) {
        EXPECT_NE(p[0], MSG_PREDICT_ACCEPT);
        EXPECT_NE(p[0], MSG_MOVE_STATE);
    }
}

// Numbered inputs: one applied a tick, in order, each once however often batches repeat it;
// the character keeps its last input while none waits; the queue holds eight. Packets are
// handed to the server directly, so that their arrival falls between known ticks.
TEST_F(KelNetServerTest, NumberedInputsAreAppliedOneATickInOrderAndEachOnce) {
    kd_ENetClient& c = join_accepted();
    c.send(kelnet_predict_request_message());
    ASSERT_TRUE(kd_pump_until([&] { return get_peer(1)->predicting; }, [&] { step(); }));
    KelPeer* peer = get_peer(1);
    Sim_DuvedCharacter* character = peer->vcc_instantiate();
    ASSERT_NE(character, nullptr);
    auto deliver = [&](PKTByteVector packet) { server->_proc_incoming_data(peer, packet); };
    // Only numbered inputs steer a predicting client's character.
    InputRecord plain_input;
    plain_input.aim_angle = 90.0f;
    deliver(kelnet_message(MSG_INPUT, pkt_encode_record(plain_input)));
    step();
    EXPECT_EQ(character->input.aim_angle, 0.0f);
    EXPECT_EQ(peer->applied_input_sequence, 0u);

    struct Tick {
        std::vector<PKTByteVector> arriving;
        uint32_t applied;  // the sequence the character runs on after the tick
    };
    const int64_t now = kelnet_clock_now_ms();
    const Tick ticks[] = {
        {{input_batch(2, 2, now - 100)}, 1},
        {{input_batch(2, 2, now - 100), input_batch(1, 1, now - 100)}, 2},  // repeats only
        {{}, 2},                                                         // none waits: holds still
        {{input_batch(4, 4, now - 90), input_batch(5, 4, now - 80)}, 3},   // 3, 4, 5 queued once
        {{}, 4},
        {{input_batch(5, 3, now - 80)}, 5},
        {{}, 5},
    };
    for (const Tick& t : ticks) {
        for (const PKTByteVector& p : t.arriving) deliver(p);
        step();
        EXPECT_EQ(peer->applied_input_sequence, t.applied);
        EXPECT_FLOAT_EQ(character->input.aim_angle, 10.0f * static_cast<float>(t.applied));
    }
    EXPECT_EQ(peer->drawn_server_time, now - 80);

    // Twelve new inputs at once: the four oldest give way, with one report.
    kd_StdoutCapture cap;
    cap.start();
    for (uint32_t newest : {9u, 13u, 17u}) deliver(input_batch(newest, 4, now - 70));
    deliver(input_batch(21, 4, now - 70));
    const std::string printed = cap.stop();
    EXPECT_NE(printed.find("[SERVER]: dropping the oldest inputs of peer 1: more than 8 wait for their tick"),
              std::string::npos)
        << printed;
    EXPECT_EQ(peer->input_queue.size(), KelPeerInputQueue::CAPACITY);
    std::vector<uint32_t> applied;
    for (int i = 0; i < 9; ++i) {
        step();
        applied.push_back(peer->applied_input_sequence);
    }
    EXPECT_EQ(applied, (std::vector<uint32_t>{14, 15, 16, 17, 18, 19, 20, 21, 21}));
    // Sequence 0 and inputs older than the newest are not queued.
    deliver(input_batch(3, 3, now - 60));
    EXPECT_EQ(peer->input_queue.size(), 0u);
}

// A tick without the predicting client's input holds its character where it is, its motion kept:
// the inputs that come late then take it the same path as inputs that came in time, only later,
// so that the client's prediction of them needs no correction.
TEST_F(KelNetServerTest, ACharacterWhoseInputsAreLateHoldsStillAndThenGoesThePathTheyMake) {
    join_accepted();
    join_accepted();
    KelPeer* on_time = get_peer(1);
    KelPeer* late = get_peer(2);
    for (KelPeer* peer : {on_time, late}) {
        PKTByteVector request = kelnet_predict_request_message();
        server->_proc_incoming_data(peer, request);
        ASSERT_TRUE(peer->predicting);
        ASSERT_NE(peer->vcc_instantiate(), nullptr);
    }
    on_time->get_vcc()->set_position({0, -300});
    late->get_vcc()->set_position({0, 300});
    const int64_t now = kelnet_clock_now_ms();
    // Right, then down and right: the turn shows whether the motion was kept across the wait.
    auto batch = [&](uint32_t sequence) {
        KelNet_InputBatch b{sequence, now, {}};
        for (uint32_t s = sequence; s >= 1 && b.inputs.size() < 4; --s) {
            InputRecord input;
            input.move_right = true;
            input.move_down = s > 8;
            b.inputs.push_back(input);
        }
        return kelnet_encode_input_batch(b);
    };
    const kv_vec2 start_on_time = on_time->get_vcc()->get_position(), start_late = late->get_vcc()->get_position();
    for (uint32_t tick = 1; tick <= 20; ++tick) {
        PKTByteVector in_time = batch(tick);
        server->_proc_incoming_data(on_time, in_time);
        // The late client's inputs 6 to 9 arrive together with 10.
        if (tick < 6 || tick >= 10) {
            PKTByteVector late_batch = batch(tick);
            if (tick == 10) {
                PKTByteVector first = batch(9);
                server->_proc_incoming_data(late, first);
            }
            server->_proc_incoming_data(late, late_batch);
        }
        const kv_vec2 before = late->get_vcc()->get_position();
        step();
        // This harness moves the world before the server takes the inputs: what the server took
        // in one step, the next step's movement runs on.
        if (tick >= 7 && tick <= 10) {
            EXPECT_EQ(late->get_vcc()->get_position(), before) << "holds still at tick " << tick;
        }
    }
    for (int i = 0; i < 4; ++i) step();  // the late one's last inputs
    for (int i = 0; i < 2; ++i) step();  // neither has input: both hold still
    ASSERT_EQ(late->applied_input_sequence, 20u);
    const kv_vec2 went_on_time = on_time->get_vcc()->get_position() - start_on_time;
    const kv_vec2 went_late = late->get_vcc()->get_position() - start_late;
    EXPECT_GT(went_on_time.x, 50.0f);
    EXPECT_NEAR(went_late.x, went_on_time.x, 1e-3f);
    EXPECT_NEAR(went_late.y, went_on_time.y, 1e-3f);
}

// The drawn time only moves forward and never beyond the server clock; a client that does not
// predict is not steered by numbered inputs.
TEST_F(KelNetServerTest, TheDrawnTimeMovesForwardOnlyAndNumberedInputsNeedTheAgreement) {
    join_accepted();
    KelPeer* peer = get_peer(1);
    Sim_DuvedCharacter* character = peer->vcc_instantiate();
    auto deliver = [&](PKTByteVector packet) { server->_proc_incoming_data(peer, packet); };
    const int64_t now = kelnet_clock_now_ms();
    deliver(input_batch(1, 1, now - 100));
    step();
    EXPECT_EQ(character->input.aim_angle, 0.0f);
    EXPECT_EQ(peer->input_queue.size(), 0u);

    peer->predicting = true;
    struct Row {
        int64_t drawn;
        int64_t kept;
    };
    for (const Row& r : {Row{now - 100, now - 100}, Row{now - 200, now - 100}, Row{now + 60'000, now - 100},
                         Row{now - 50, now - 50}}) {
        deliver(input_batch(peer->input_queue.newest_sequence() + 1, 1, r.drawn));
        EXPECT_EQ(peer->newest_drawn_server_time, r.kept) << r.drawn - now;
        step();
        EXPECT_EQ(peer->drawn_server_time, r.kept) << r.drawn - now;
    }
}

// The move state is the character as the tick left it, knockback and recoil included, with the
// sequence of the input it ran.
TEST_F(KelNetServerTest, TheMoveStateIsTheCharacterAfterTheTick) {
    // Over WebSocket, the one client: every world state the server sent is this client's, and
    // the move state that follows the last one is the last tick's.
    kd_WSClient& c = join_ws_accepted();
    ws_send(c, kelnet_predict_request_message());
    ASSERT_TRUE(kd_pump_until([&] { return get_peer(1)->predicting; }, [&] { step(); }));
    KelPeer* peer = get_peer(1);
    Sim_DuvedCharacter* character = peer->vcc_instantiate();
    ASSERT_NE(character, nullptr);
    PKTByteVector batch = input_batch(7, 1, kelnet_clock_now_ms());
    server->_proc_incoming_data(peer, batch);
    step();
    // A new knockback and recoil go out with the tick that ran them, whatever the interval.
    character->apply_knockback({0.6f, 0.8f}, 700.0f, 50.0f, 3.0f);
    character->apply_recoil_slowdown(-100.0f, 2.0f);
    step();
    auto last_move_state = [&] {
        EXPECT_TRUE(kd_pump_until([&] {
            const std::vector<PKTByteVector> packets = ws_packets_of(c);
            return static_cast<uint64_t>(std::count_if(packets.begin(), packets.end(), [](const PKTByteVector& p) {
                       return p[0] == MSG_WORLD_STATE;
                   })) == server->snapshots_sent() &&
                   packets.back()[0] != MSG_WORLD_STATE;
        }, [&] {
            server->receive();  // the WebSocket host writes while polled; no input waits to be applied
            c.poll();
        }));
        const std::vector<KelNet_MoveState> states = move_states_in(ws_packets_of(c));
        return states.empty() ? KelNet_MoveState{} : states.back();
    };
    const KelNet_MoveState state = last_move_state();
    EXPECT_EQ(state.input_sequence, 7u);
    EXPECT_FALSE(state.dead);
    EXPECT_EQ(state.life_count, character->life_count);
    EXPECT_EQ(state.position, character->get_position());
    EXPECT_EQ(state.velocity, character->velocity);
    EXPECT_EQ(state.acceleration_carry, character->acceleration_carry);
    EXPECT_EQ(state.strafe_boost, character->strafe_boost);
    EXPECT_EQ(state.previous_move_direction, (kv_vec2{1, 0}));
    EXPECT_EQ(state.knockback_direction, character->knockback_direction);
    EXPECT_EQ(state.knockback_amount, character->knockback_amount);
    EXPECT_GT(state.knockback_amount, 0.0f);
    EXPECT_EQ(state.knockback_damp, 50.0f);
    EXPECT_EQ(state.knockback_acceleration_decrement, 3.0f);
    EXPECT_EQ(state.heavy_knockback, character->heavy_knockback);
    EXPECT_EQ(state.recoil_slowdown, -100.0f);
    EXPECT_EQ(state.recoil_seconds_left, character->slowdown_timer->remaining);
    EXPECT_GT(state.recoil_seconds_left, 0.0f);
    EXPECT_LT(state.recoil_seconds_left, 2.0f);
    // A dead character's state says so.
    character->kill(false);
    step();
    EXPECT_TRUE(last_move_state().dead);
}
