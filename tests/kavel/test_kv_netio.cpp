// The networking adapter over real sockets on 127.0.0.1: event order, messages both ways,
// closing, bounds and time-outs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavel/netio/kv_netio.h"
#include "tests/support/net_clients.h"
#include "tests/support/test_env.h"

namespace {

using E = kv_NetEventType;

// A listener that upgrades every request and records what its connections did.
struct Server {
    kv_NetManager manager;
    kv_NetConn* listener = nullptr;
    std::vector<kv_NetEventType> events;
    std::vector<std::string> targets;
    std::vector<std::vector<uint8_t>> messages;
    std::vector<bool> binary;
    std::vector<kv_NetConn*> open_conns;
    bool upgrade = true;

    void start(const kv_NetLimits& limits = {}) {
        listener = manager.listen(
            "http://127.0.0.1:0",
            [this](const kv_NetEvent& event) {
                events.push_back(event.type);
                if (event.type == E::http_msg) {
                    targets.push_back(event.target);
                    if (upgrade) event.conn->upgrade();
                } else if (event.type == E::ws_open) {
                    open_conns.push_back(event.conn);
                } else if (event.type == E::ws_msg) {
                    messages.emplace_back(event.data, event.data + event.size);
                    binary.push_back(event.binary);
                } else if (event.type == E::close) {
                    std::erase(open_conns, event.conn);
                }
            },
            limits);
        ASSERT_NE(listener, nullptr);
        ASSERT_NE(listener->local_port(), 0);
    }
    std::string url(const std::string& path = "/") const {
        return "ws://127.0.0.1:" + std::to_string(listener->local_port()) + path;
    }
    size_t count(kv_NetEventType type) const { return std::count(events.begin(), events.end(), type); }
};

}  // namespace

TEST(KvNetIO, EventsComeInOrderAndMessagesTravelBothWaysAsSent) {
    Server server;
    server.start();
    kd_WSClient client;
    client.connect(server.url("/any/path?x=1"));
    auto step = [&] {
        server.manager.poll();
        client.poll();
    };
    ASSERT_TRUE(kd_pump_until([&] { return client.open() && server.open_conns.size() == 1; }, step));
    EXPECT_EQ(server.events, (std::vector<E>{E::accept, E::http_msg, E::ws_open}));
    EXPECT_EQ(server.targets, std::vector<std::string>{"/any/path?x=1"});
    EXPECT_EQ(client.events, (std::vector<E>{E::connect, E::ws_open}));

    const std::vector<uint8_t> bin{0, 1, 2, 255}, text{'h', 'i'}, empty{};
    ASSERT_TRUE(client.send(bin));
    ASSERT_TRUE(client.send(text, false));
    ASSERT_TRUE(client.send(empty));
    kv_NetConn* peer = server.open_conns[0];
    ASSERT_TRUE(peer->send_ws(bin.data(), bin.size(), true));
    ASSERT_TRUE(peer->send_ws(text.data(), text.size(), false));
    ASSERT_TRUE(kd_pump_until([&] { return server.messages.size() == 3 && client.messages.size() == 2; }, step));
    EXPECT_EQ(server.messages, (std::vector<std::vector<uint8_t>>{bin, text, empty}));
    EXPECT_EQ(server.binary, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(client.messages, (std::vector<std::vector<uint8_t>>{bin, text}));
    EXPECT_EQ(client.binary, (std::vector<bool>{true, false}));

    // The closing flag takes effect at the next poll; no message is delivered after it.
    peer->set_closing();
    EXPECT_FALSE(peer->send_ws(bin.data(), bin.size(), true));
    ASSERT_TRUE(kd_pump_until([&] { return client.closed() && server.count(E::close) == 1; }, step));
    EXPECT_EQ(server.events.back(), E::close);
    EXPECT_EQ(client.events.back(), E::close);
    EXPECT_EQ(server.manager.connection_count(), 1u);  // the listener
}

TEST(KvNetIO, AClientClosingIsSeenByTheServerAndARefusedConnectionOnlyCloses) {
    Server server;
    server.start();
    kd_WSClient client;
    client.connect(server.url());
    auto step = [&] {
        server.manager.poll();
        client.poll();
    };
    ASSERT_TRUE(kd_pump_until([&] { return client.open() && server.open_conns.size() == 1; }, step));
    client.conn->set_closing();
    ASSERT_TRUE(kd_pump_until([&] { return server.count(E::close) == 1; }, step));
    EXPECT_TRUE(client.closed());

    // Nothing listens on the port the listener had before it was dropped.
    uint16_t port = 0;
    {
        Server gone;
        gone.start();
        port = gone.listener->local_port();
    }
    kd_WSClient refused;
    refused.connect("ws://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_TRUE(kd_pump_until([&] { return refused.closed(); }, [&] { refused.poll(); }));
    EXPECT_EQ(refused.events, std::vector<E>{E::close});
    EXPECT_FALSE(refused.send({1}));
}

TEST(KvNetIO, BadAddressesAreReportedAndGiveNoConnection) {
    kv_NetManager manager;
    kd_StdoutCapture cap;
    cap.start();
    EXPECT_EQ(manager.listen("tcp://127.0.0.1:1", [](const kv_NetEvent&) {}), nullptr);
    EXPECT_EQ(manager.listen("http://not-an-address:80", [](const kv_NetEvent&) {}), nullptr);
    EXPECT_EQ(manager.ws_connect("ws://127.0.0.1", [](const kv_NetEvent&) {}), nullptr);
    EXPECT_EQ(manager.ws_connect("ws://127.0.0.1:99999/", [](const kv_NetEvent&) {}), nullptr);
    const std::string printed = cap.stop();
    EXPECT_NE(printed.find("kv_NetManager: bad listen address: tcp://127.0.0.1:1\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("kv_NetManager: bad WebSocket URL: ws://127.0.0.1:99999/\n"), std::string::npos);
    EXPECT_EQ(manager.connection_count(), 0u);
}

TEST(KvNetIO, ARequestThatIsNotUpgradedIsClosed) {
    Server server;
    server.upgrade = false;
    server.start();
    kd_WSClient client;
    client.connect(server.url());
    ASSERT_TRUE(kd_pump_until([&] { return client.closed(); }, [&] {
        server.manager.poll();
        client.poll();
    }));
    EXPECT_EQ(server.events, (std::vector<E>{E::accept, E::http_msg, E::close}));
    EXPECT_EQ(client.events, (std::vector<E>{E::connect, E::close}));
}

TEST(KvNetIO, BoundsCloseConnectionsThatStallOrDoNotRead) {
    kv_NetLimits limits;
    limits.handshake_timeout_ms = 200;
    limits.max_queued_bytes = 256 * 1024;
    limits.max_connections = 2;
    Server server;
    server.start(limits);
    const uint16_t port = server.listener->local_port();

    // Connected but silent before the upgrade: closed after the time-out.
    kd_RawSocket silent;
    ASSERT_TRUE(silent.connect(port));
    std::string ignored;
    bool alive = true;
    ASSERT_TRUE(kd_pump_until([&] { return !alive; }, [&] {
        server.manager.poll();
        alive = silent.read_some(ignored);
    }));
    EXPECT_EQ(server.events, (std::vector<E>{E::accept, E::close}));

    // A client that never reads: sends succeed until the bound, then it is closed.
    kd_RawSocket deaf;
    ASSERT_TRUE(deaf.connect(port));
    ASSERT_TRUE(deaf.upgrade([&] { server.manager.poll(); }));
    ASSERT_TRUE(kd_pump_until([&] { return server.open_conns.size() == 1; }, [&] { server.manager.poll(); }));
    kv_NetConn* peer = server.open_conns[0];
    const std::vector<uint8_t> chunk(60000, 7);
    bool refused = false;
    for (int i = 0; i < 20000 && !refused; ++i) {
        refused = !peer->send_ws(chunk.data(), chunk.size(), true);
        server.manager.poll();
    }
    ASSERT_TRUE(refused);
    ASSERT_TRUE(kd_pump_until([&] { return server.open_conns.empty(); }, [&] { server.manager.poll(); }));

    // Over the connection bound a newcomer is dropped without events; under it, served.
    kd_RawSocket a, b, c;
    ASSERT_TRUE(a.connect(port) && b.connect(port) && c.connect(port));
    const size_t accepts_before = server.count(E::accept);
    kd_pump_until([&] { return server.count(E::accept) >= accepts_before + 3; }, [&] { server.manager.poll(); }, 300);
    EXPECT_EQ(server.count(E::accept), accepts_before + 2);
}

// A queued message holds more than its bytes (its queue entry, its memory block, the frame header
// of its write), and the bound counts that: a stream of one-byte messages is refused long before
// its bytes alone reach the bound.
TEST(KvNetIO, TheQueueBoundCountsWhatEachQueuedMessageCosts) {
    kv_NetLimits limits;
    limits.max_queued_bytes = 64 * 1024;
    Server server;
    server.start(limits);
    kd_RawSocket deaf;
    ASSERT_TRUE(deaf.connect(server.listener->local_port()));
    ASSERT_TRUE(deaf.upgrade([&] { server.manager.poll(); }));
    ASSERT_TRUE(kd_pump_until([&] { return server.open_conns.size() == 1; }, [&] { server.manager.poll(); }));
    kv_NetConn* peer = server.open_conns[0];

    // Without a poll no write completes, so every accepted message is still queued.
    const uint8_t byte = 7;
    size_t accepted = 0;
    while (accepted < limits.max_queued_bytes && peer->send_ws(&byte, 1, true)) ++accepted;
    EXPECT_LT(accepted, limits.max_queued_bytes / 32);
    EXPECT_LE(peer->queued_bytes(), limits.max_queued_bytes);
    EXPECT_TRUE(kd_pump_until([&] { return server.open_conns.empty(); }, [&] { server.manager.poll(); }));
}

// One remote address holds at most its share of the connections; others are taken as before,
// and a closed connection frees its place in the share.
TEST(KvNetIO, OneAddressHoldsAtMostItsShareOfTheConnections) {
    kv_NetLimits limits;
    limits.max_connections_per_address = 2;
    Server server;
    server.start(limits);
    const uint16_t port = server.listener->local_port();
    auto settle = [&](size_t accepts) {
        kd_pump_until([&] { return server.count(E::accept) > accepts; }, [&] { server.manager.poll(); }, 300);
        return server.count(E::accept);
    };
    auto a = std::make_unique<kd_RawSocket>();
    kd_RawSocket b, c, other;
    ASSERT_TRUE(a->connect(port) && b.connect(port) && c.connect(port) && other.connect(port, "127.0.0.2"));
    EXPECT_EQ(settle(3), 3u);  // two from 127.0.0.1, one from 127.0.0.2
    std::string ignored;
    EXPECT_TRUE(kd_pump_until([&] { return !c.read_some(ignored); }, [&] { server.manager.poll(); }));

    a.reset();
    ASSERT_TRUE(kd_pump_until([&] { return server.count(E::close) == 1; }, [&] { server.manager.poll(); }));
    kd_RawSocket d;
    ASSERT_TRUE(d.connect(port));
    EXPECT_EQ(settle(4), 4u);
}
