// The UDP transport over real ENet sockets on 127.0.0.1 with ports the system hands out.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "libgame/net/client/kelnet_peer_udp.h"
#include "libgame/net/kelnet_msg.h"
#include "libgame/net/kelnet_peer_db.h"
#include "libgame/net/server/kelnet_host_udp.h"
#include "tests/support/enet_client.h"
#include "tests/support/fake_server_link.h"
#include "tests/support/net_clients.h"
#include "tests/support/kelnet_packets.h"
#include "tests/support/test_env.h"

namespace {

// Stands in for the network client that owns a UDP peer.
struct FakeClient : KelNet_ClientLink {
    // Counts calls to restart_connection_timer; the first test expects exactly one right after
    // connect, and the failed-start test expects none.
    int timer_restarts = 0;
    // Counts calls to clear_one_shot_inputs, which the input test expects only once send_input has
    // gone out over an open connection.
    int one_shot_clears = 0;
    // Zero means the peer sends no user id; with 7 the server also receives a MSG_USER_ID message
    // whose four bytes end in 7.
    uint32_t user_id = 0;
    InputRecord input;
    // Holds a copy of every packet passed to handle_packet, in arrival order, so the tests can
    // compare the message ids against kOpening.
    std::vector<PKTByteVector> packets;

    void restart_connection_timer() override { ++timer_restarts; }
    void handle_packet(PKTByteVector& packet) override { packets.push_back(packet); }
    uint32_t session_user_id() const override { return user_id; }
    const InputRecord& current_input() const override { return input; }
    // Resets only the four one-shot flags; held inputs such as move_left and aim_angle keep their
    // values.
    void clear_one_shot_inputs() override {
        ++one_shot_clears;
        input.fire = input.drop = input.reload = input.fire_pressed = false;
    }
};

// Takes the message by value, drops its leading message-id byte and decodes the rest into R; a
// failed decode records a non-fatal failure and still returns the default-built record.
template <class R>
R body_as(PKTByteVector message) {
    message.pop_front();
    R record;
    EXPECT_TRUE(pkt_decode_record(message, record));
    return record;
}

// Counts slots whose peer pointer is set, whatever their peer_id holds.
size_t occupied_slots(const KelNet_Host_UDP& host) {
    size_t n = 0;
    for (const auto& slot : host.slots()) n += slot.peer != nullptr;
    return n;
}

// The exact message ids, in order, that the tests expect a newly connected client to receive.
const std::vector<uint8_t> kOpening = {MSG_PEER_ID, MSG_LOAD_MAP, MSG_WEAPON_ASSET_MAP, MSG_SUB_SERIAL_STATE};

class KelNetUDP : public kd_KelNetTest {
protected:
    // Port 0 lets the system choose one, and port() reports the choice. Because ASSERT in a void
    // helper only returns from the helper, a failed create still lets the calling test run on.
    void start_host() {
        host = std::make_unique<KelNet_Host_UDP>(server);
        ASSERT_TRUE(host->create(0));
        port = host->port();
        ASSERT_NE(port, 0);
    }

    // Records each message the host passes up as a (peer id, packet) pair in received, and
    // supplies the map, weapon map and sub serial state records the host sends out.
    kd_FakeServerLink server;
    std::unique_ptr<KelNet_Host_UDP> host;
    uint16_t port = 0;
};

}  // namespace

TEST_F(KelNetUDP, RegisteredClientsGetTheOpeningMessagesInOrderAndIdsFromOne) {
    start_host();
    FakeClient anonymous, logged_in;
    logged_in.user_id = 7;
    KelNet_Peer_UDP first(anonymous), second(logged_in);

    kd_StdoutCapture cap;
    cap.start();
    // Connecting sets connecting and restarts the timer once, right away, before any servicing.
    first.connect("127.0.0.1", port);
    EXPECT_TRUE(anonymous.connecting);
    EXPECT_EQ(anonymous.timer_restarts, 1);
    // The clients join one after the other, so ids follow connect order. The first pump waits for
    // the four opening packets plus the first version at the server.
    const bool first_done = kd_pump_until([&] { return anonymous.packets.size() >= 4 && server.received.size() >= 1; },
                                       [&] { host->service(); first.service(); });
    second.connect("127.0.0.1", port);
    // Three server entries by now: the first client's version, then the second client's version
    // and its user id.
    const bool second_done = kd_pump_until([&] { return logged_in.packets.size() >= 4 && server.received.size() >= 3; },
                                        [&] { host->service(); second.service(); });
    const std::string printed = cap.stop();
    // The captured log is attached so a timeout shows what the host printed.
    ASSERT_TRUE(first_done && second_done) << printed;

    EXPECT_EQ(kd_message_ids(anonymous.packets), kOpening);
    EXPECT_EQ(kd_message_ids(logged_in.packets), kOpening);
    // Peer ids start at 1 and rise in connect order.
    EXPECT_EQ(kd_peer_id_of(anonymous.packets[0]), 1);
    EXPECT_EQ(kd_peer_id_of(logged_in.packets[0]), 2);
    EXPECT_EQ(body_as<MapIdRecord>(anonymous.packets[1]), server.map_id());
    EXPECT_EQ(body_as<WeaponAssetMapRecord>(anonymous.packets[2]), server.weapon_asset_map());
    EXPECT_EQ(body_as<SubSerialStateRecord>(anonymous.packets[3]), server.full_sub_serial_state());
    EXPECT_TRUE(anonymous._client_connected && !anonymous.connecting);

    // Without a user id only the version goes out; with one, the user id follows it.
    ASSERT_EQ(server.received.size(), 3u);
    EXPECT_EQ(server.received[0], (std::pair<uint16_t, PKTByteVector>{1, kelnet_version_message()}));
    EXPECT_EQ(server.received[1], (std::pair<uint16_t, PKTByteVector>{2, kelnet_version_message()}));
    EXPECT_EQ(server.received[2], (std::pair<uint16_t, PKTByteVector>{2, PKTByteVector{MSG_USER_ID, 0, 0, 0, 7}}));

    // The three log lines for the first peer must appear back to back, in this order.
    EXPECT_NE(printed.find("KelNet_Host_UDP: peer connected\nCreated kel peer object!\nKelNet_Host_UDP: registered peer: 1\n"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("connected (UDP)\n"), std::string::npos);
    // The peer database entry for id 2 carries that same id.
    EXPECT_EQ(get_peer(2)->peer_id, 2);
}

TEST_F(KelNetUDP, RefusedVersionDisconnectsWithDataSixtyNineAndFreesTheSlot) {
    start_host();
    kd_StdoutCapture cap;
    cap.start();
    // Thirty-two clients come and are refused one after the other; each slot is free again at once.
    for (int i = 0; i < 32; ++i) {
        kd_ENetClient client;
        ASSERT_TRUE(client.connect(port));
        ASSERT_TRUE(kd_pump_until([&] { return client.packets.size() >= 4; }, [&] { host->service(); client.service(); }))
            << "client " << i;
        // Version 2025.9.200 is one the host refuses.
        client.send_version(2025, 9, 200);
        ASSERT_TRUE(kd_pump_until([&] { return client.disconnected; }, [&] { host->service(); client.service(); }))
            << "client " << i;
        EXPECT_EQ(client.disconnect_data, 69u);
        // By the time the client sees the disconnect, the host's slot and the peer database are
        // both empty again.
        EXPECT_EQ(occupied_slots(*host), 0u);
        EXPECT_EQ(peer_count(), 0u);
    }
    const std::string printed = cap.stop();
    const std::string report = "ERROR:\n    -- at: _proc_incoming_packet() [libgame/net/server/kelnet_host_udp:";
    size_t reports = 0;
    // Searching on from at + 1 counts each report once, even when reports sit next to each other.
    for (size_t at = printed.find(report); at != std::string::npos; at = printed.find(report, at + 1)) ++reports;
    EXPECT_EQ(reports, 32u);

    // The thirty-third is served and stays.
    kd_ENetClient last;
    ASSERT_TRUE(last.connect(port));
    ASSERT_TRUE(kd_pump_until([&] { return last.packets.size() >= 4; }, [&] { host->service(); last.service(); }));
    // The refused clients used ids 1 to 32, so ids are not reused even though slots are.
    EXPECT_EQ(kd_peer_id_of(last.packets[0]), 33);
    last.send_version(2026, 0, 106);
    // The fixture starts with nothing received, so reaching 33 means each of the 32 refused
    // versions also left one entry, and this accepted one is the last.
    ASSERT_TRUE(kd_pump_until([&] { return server.received.size() == 33; }, [&] { host->service(); last.service(); }));
    EXPECT_FALSE(last.disconnected);
    EXPECT_EQ(occupied_slots(*host), 1u);
    EXPECT_NE(get_peer(33), nullptr);
}

// All 33 connect at once; only 32 ever receive the opening messages.
TEST_F(KelNetUDP, TheThirtyThirdSimultaneousClientIsRefused) {
    start_host();
    std::vector<std::unique_ptr<kd_ENetClient>> clients;
    for (int i = 0; i < 33; ++i) {
        clients.push_back(std::make_unique<kd_ENetClient>());
        clients.back()->connect(port);
    }
    auto step = [&] {
        host->service();
        for (auto& c : clients) c->service();
    };
    auto connected = [&] {
        size_t n = 0;
        // A client counts as connected once it holds all four opening packets.
        for (auto& c : clients) n += c->packets.size() >= 4;
        return n;
    };
    ASSERT_TRUE(kd_pump_until([&] { return connected() >= 32; }, step));
    // Give the last one the time a handshake needs on loopback many times over.
    kd_pump_until([] { return false; }, step, 1000);
    EXPECT_EQ(connected(), 32u);
    EXPECT_EQ(occupied_slots(*host), 32u);
    EXPECT_EQ(peer_count(), 32u);
    std::vector<uint16_t> ids;
    // After sorting, the ids run from 1 to 32 across the occupied slots.
    for (const auto& slot : host->slots()) ids.push_back(slot.peer_id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids.front(), 1);
    EXPECT_EQ(ids.back(), 32);
}

TEST_F(KelNetUDP, InputTravelsUnreliablyAndEverythingElseReliably) {
    // A bare ENet server with 32 peers and 2 channels, so the test can see each packet's reliable
    // flag directly.
    KelNet_ENetHost raw_server;
    ASSERT_TRUE(raw_server.create_server(0, 32, 2));
    FakeClient master;
    KelNet_Peer_UDP peer(master);

    // Nothing goes out before the connection is open, and the one-shot inputs stay.
    master.input.fire_pressed = true;
    // With no open connection, send_input and send put nothing on the wire, and the one-shot flags
    // are not cleared.
    peer.send_input();
    peer.send(PKTByteVector{MSG_PING});
    EXPECT_EQ(master.one_shot_clears, 0);
    EXPECT_TRUE(master.input.fire_pressed);

    std::vector<KelNet_UDPEvent> received;
    auto step = [&] {
        KelNet_UDPEvent event;
        while (raw_server.service(event))
            if (event.type == KelNet_UDPEventType::receive) received.push_back(event);
        peer.service();
    };
    peer.connect("127.0.0.1", raw_server.port());
    // The first packet to arrive is the version the peer sends once it connects.
    ASSERT_TRUE(kd_pump_until([&] { return received.size() >= 1; }, step));
    master.input.move_left = true;
    master.input.aim_angle = 33.0f;
    // The record is built before the clear, so fire_pressed, set before connecting, still goes out
    // in this packet. The clear then happens at once, without servicing.
    peer.send_input();
    EXPECT_EQ(master.one_shot_clears, 1);
    EXPECT_FALSE(master.input.fire_pressed);
    ASSERT_TRUE(kd_pump_until([&] { return received.size() >= 2; }, step));

    EXPECT_EQ(received[0].packet, kelnet_version_message());
    EXPECT_TRUE(received[0].reliable);
    const PKTByteVector& input = received[1].packet;
    // Twenty-nine bytes: the MSG_INPUT id plus the encoded input record.
    ASSERT_EQ(input.size(), 29u);
    EXPECT_EQ(input[0], MSG_INPUT);
    EXPECT_FALSE(received[1].reliable);
    InputRecord decoded = body_as<InputRecord>(input);
    EXPECT_TRUE(decoded.move_left && decoded.fire_pressed);
    EXPECT_EQ(decoded.aim_angle, 33.0f);
}

TEST_F(KelNetUDP, ClientCloseFreesTheServerSlotAndCloseWithoutConnectionIsReported) {
    start_host();
    FakeClient master;
    KelNet_Peer_UDP peer(master);

    kd_StdoutCapture cap;
    cap.start();
    // Closing a peer that never connected only prints the COND_NULL report and returns.
    peer.close();
    const std::string report = cap.stop();
    EXPECT_NE(report.find("close(): Function failed! [COND_NULL: _enet_server_peer]"), std::string::npos) << report;

    peer.connect("127.0.0.1", port);
    ASSERT_TRUE(kd_pump_until([&] { return master.packets.size() >= 4; }, [&] { host->service(); peer.service(); }));
    ASSERT_EQ(peer_count(), 1u);
    peer.close();
    EXPECT_FALSE(peer.is_open());
    cap.start();
    // Only the host is serviced, so the disconnect that frees the slot must already have left
    // during close.
    const bool released = kd_pump_until([&] { return occupied_slots(*host) == 0; }, [&] { host->service(); });
    const std::string printed = cap.stop();
    ASSERT_TRUE(released);
    // The whole log must match exactly, so nothing else may be printed on disconnect.
    EXPECT_EQ(printed, "KelNet_Host_UDP: peer disconnected\nDeleted kel peer object!\n");
    EXPECT_EQ(get_peer(1), nullptr);
}

TEST_F(KelNetUDP, APeerThatGetsNoIdIsLetGoAndItsPacketsIgnored) {
    // With counter at 5, the first peer registers as 5, which the last check confirms.
    server.fixed_id = true;  // the second registration collides and fails
    server.counter = 5;
    start_host();
    kd_ENetClient first, second;
    ASSERT_TRUE(first.connect(port));
    ASSERT_TRUE(kd_pump_until([&] { return first.packets.size() >= 4; }, [&] { host->service(); first.service(); }));

    kd_StdoutCapture cap;
    cap.start();
    ASSERT_TRUE(second.connect(port));
    ASSERT_TRUE(kd_pump_until([&] { return second.connected; }, [&] { host->service(); second.service(); }));
    // More servicing so the host finishes its side of the second connection before versions are
    // sent.
    kd_pump_until([&] { return false; }, [&] { host->service(); second.service(); }, 100);
    second.send_version(2026, 0, 106);
    first.send_version(2026, 0, 106);
    // An always-false predicate runs all 300 steps, giving both versions time to arrive and be
    // handled.
    kd_pump_until([] { return false; },
               [&] {
                   host->service();
                   first.service();
                   second.service();
               },
               300);
    const std::string printed = cap.stop();
    // The failed registration is logged with peer id 0.
    EXPECT_NE(printed.find("KelNet_Host_UDP: registered peer: 0\n"), std::string::npos) << printed;
    // It is let go at once instead of holding one of the host's peers.
    EXPECT_TRUE(second.disconnected);
    // The unregistered client received none of the opening messages.
    EXPECT_TRUE(second.packets.empty());
    EXPECT_EQ(occupied_slots(*host), 1u);
    // Disconnects are counted per reason, indexed by the enum value.
    EXPECT_EQ(host->stats().disconnects[static_cast<size_t>(KelNet_Disconnect::unregistered)], 1u);
    ASSERT_EQ(server.received.size(), 1u);
    // Only the registered peer's version reached the server; the second client's was dropped.
    EXPECT_EQ(server.received[0].first, 5);
}

TEST_F(KelNetUDP, AHostThatCannotListenIsReportedAndSkipped) {
    start_host();
    KelNet_Host_UDP second(server);
    kd_StdoutCapture cap;
    cap.start();
    // A second host on a port already in use fails to create and prints one line.
    EXPECT_FALSE(second.create(port));
    EXPECT_EQ(cap.stop(), "server: failed to create enet server host.\n");
    EXPECT_FALSE(second.has_host());
    // Polling and sending skip the missing host.
    second.service();
    second.send_to(1, PKTByteVector{MSG_PONG});
    second.broadcast(PKTByteVector{MSG_PONG});
}

TEST_F(KelNetUDP, AClientThatCannotStartStaysUnconnected) {
    FakeClient master;
    KelNet_Peer_UDP peer(master);
    kd_StdoutCapture cap;
    cap.start();
    // An empty host name makes peer creation fail before any connect starts.
    peer.connect("", 8000);
    EXPECT_EQ(cap.stop(), "client: failed to create enet peer\n");
    EXPECT_FALSE(master.connecting || master._client_connected);
    EXPECT_EQ(master.timer_restarts, 0);
    // Servicing a peer that never started leaves it closed.
    peer.service();
    EXPECT_FALSE(peer.is_open());
}

// One address holds only its share of the slots, connections still being set up included, so a
// single sender cannot lock every player out; other addresses are served as before.
TEST_F(KelNetUDP, OneAddressHoldsAtMostItsShareOfTheSlots) {
    host = std::make_unique<KelNet_Host_UDP>(server);
    kd_StdoutCapture cap;
    cap.start();
    // With the arguments given here, at most two connections per address are allowed; the checks
    // below rely on that limit.
    ASSERT_TRUE(host->create(0, KelNet_Host_UDP::SLOT_COUNT, 2, 2));
    std::vector<std::unique_ptr<kd_ENetClient>> crowd;
    for (int i = 0; i < 4; ++i) {
        crowd.push_back(std::make_unique<kd_ENetClient>());
        ASSERT_TRUE(crowd.back()->connect(host->port()));
    }
    kd_ENetClient elsewhere;
    ASSERT_TRUE(elsewhere.connect(host->port(), "127.0.0.2"));
    auto connected = [&] {
        return std::count_if(crowd.begin(), crowd.end(), [](const auto& c) { return c->connected; });
    };
    auto service_all = [&] {
        host->service();
        elsewhere.service();
        for (auto& c : crowd) c->service();
    };
    // EXPECT rather than ASSERT, so the longer pump below still runs if this wait times out.
    EXPECT_TRUE(kd_pump_until([&] { return connected() == 2 && elsewhere.connected; }, service_all));
    // 300 extra steps check that the refused crowd clients do not get in later.
    kd_pump_until([] { return false; }, service_all, 300);
    cap.stop();
    EXPECT_EQ(connected(), 2);
    EXPECT_TRUE(elsewhere.connected);
    // Three occupied slots: two from the crowd plus the one from the other address.
    EXPECT_EQ(std::count_if(host->slots().begin(), host->slots().end(), [](const auto& s) { return s.peer != nullptr; }), 3);
}
