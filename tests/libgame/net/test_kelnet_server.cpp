// The network server over real ENet sockets on 127.0.0.1, with the world of the simulation
// harness behind it: version checks, echoes, the console relay, effects and the per-tick packets.
#include <gtest/gtest.h>

#include "kavel/kv_wtree.h"
#include "libgame/net/kelnet_msg.h"
#include "libgame/net/server/kelnet_server.h"
#include "tests/support/enet_client.h"
#include "tests/support/net_clients.h"
#include "tests/support/sim_harness.h"
#include "tests/support/test_env.h"

namespace {

PKTByteVector bytes(std::initializer_list<uint8_t> b) { return PKTByteVector(b); }

class KelNetServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kelnet_enet_initialize());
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
    }
    void TearDown() override {
        clients.clear();
        harness.reset();
        kelnet_enet_deinitialize();
    }

    // One server step as the head runs it, then every client reads what arrived.
    void step() {
        harness->tick();
        server->receive();
        server->broadcast();
        for (auto& c : clients) c->service();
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
    std::vector<std::unique_ptr<kd_ENetClient>> clients;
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

    // A line over 512 bytes is refused, and a flood is cut to eight lines a second.
    PKTByteVector long_line{MSG_CONSOLE};
    for (int i = 0; i < 513; ++i) long_line.push_back('x');
    kd_StdoutCapture cap;
    cap.start();
    a.send(long_line);
    for (int i = 0; i < 20; ++i) a.send(bytes({MSG_CONSOLE, 'f'}));
    pump(200);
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
}
