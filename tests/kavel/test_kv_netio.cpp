// The networking adapter over real sockets on 127.0.0.1: event order, messages both ways,
// closing, bounds and time-outs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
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
    // The listening connection that start() stores; its local_port() gives the port the system
    // chose for port 0.
    kv_NetConn* listener = nullptr;
    // Event types in the order the handler saw them, across all connections of this manager.
    std::vector<kv_NetEventType> events;
    std::vector<std::string> targets;
    std::vector<std::vector<uint8_t>> messages;
    std::vector<bool> binary;
    // Connections between their ws_open and close events. A closed one is erased, so the vector
    // lists only those not yet closed.
    std::vector<kv_NetConn*> open_conns;
    // When false, requests are left without an upgrade and the server closes them, as
    // ARequestThatIsNotUpgradedIsClosed checks.
    bool upgrade = true;

    // Port 0 lets the system choose a free port. A failing ASSERT below ends only this helper, not
    // the calling test.
    void start(const kv_NetLimits& limits = {}) {
        listener = manager.listen(
            "http://127.0.0.1:0",
            [this](const kv_NetEvent& event) {
                events.push_back(event.type);
                if (event.type == E::http_msg) {
                    targets.push_back(event.target);
                    // The upgrade is asked for from inside the http_msg event; the client then
                    // sees ws_open.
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
    // One step polls both ends, so each wait below lets the server and the client make progress
    // together.
    auto step = [&] {
        server.manager.poll();
        client.poll();
    };
    ASSERT_TRUE(kd_pump_until([&] { return client.open() && server.open_conns.size() == 1; }, step));
    // On the server, an accepted socket reports accept, then its request as http_msg with the full
    // target including the query, then ws_open once upgraded. The client sees connect, then
    // ws_open.
    EXPECT_EQ(server.events, (std::vector<E>{E::accept, E::http_msg, E::ws_open}));
    EXPECT_EQ(server.targets, std::vector<std::string>{"/any/path?x=1"});
    EXPECT_EQ(client.events, (std::vector<E>{E::connect, E::ws_open}));

    const std::vector<uint8_t> bin{0, 1, 2, 255}, text{'h', 'i'}, empty{};
    ASSERT_TRUE(client.send(bin));
    ASSERT_TRUE(client.send(text, false));
    // client.send defaults to binary, as the server's flags true, false, true show. The empty
    // message arrives as an empty message and is not dropped.
    ASSERT_TRUE(client.send(empty));
    kv_NetConn* peer = server.open_conns[0];
    ASSERT_TRUE(peer->send_ws(bin.data(), bin.size(), true));
    ASSERT_TRUE(peer->send_ws(text.data(), text.size(), false));
    // The wait needs all five messages: three from the client to the server and two from the
    // server to the client.
    ASSERT_TRUE(kd_pump_until([&] { return server.messages.size() == 3 && client.messages.size() == 2; }, step));
    EXPECT_EQ(server.messages, (std::vector<std::vector<uint8_t>>{bin, text, empty}));
    EXPECT_EQ(server.binary, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(client.messages, (std::vector<std::vector<uint8_t>>{bin, text}));
    EXPECT_EQ(client.binary, (std::vector<bool>{true, false}));

    // The closing flag takes effect at the next poll; no message is delivered after it.
    peer->set_closing();
    // After set_closing, send_ws refuses at once, before any poll.
    EXPECT_FALSE(peer->send_ws(bin.data(), bin.size(), true));
    ASSERT_TRUE(kd_pump_until([&] { return client.closed() && server.count(E::close) == 1; }, step));
    EXPECT_EQ(server.events.back(), E::close);
    EXPECT_EQ(client.events.back(), E::close);
    // Both sides saw close, and the only connection still counted is the listener.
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
    // This time the client closes, and the server must report its own close event.
    client.conn->set_closing();
    ASSERT_TRUE(kd_pump_until([&] { return server.count(E::close) == 1; }, step));
    EXPECT_TRUE(client.closed());

    // Nothing listens on the port the listener had before it was dropped.
    uint16_t port = 0;
    {
        Server gone;
        gone.start();
        // The port is read while the listener exists; leaving the block destroys gone and frees
        // the port.
        port = gone.listener->local_port();
    }
    kd_WSClient refused;
    refused.connect("ws://127.0.0.1:" + std::to_string(port) + "/");
    // Only the client is polled, since no server runs. A refused connect gives a lone close with
    // no connect event, and a send after it fails.
    ASSERT_TRUE(kd_pump_until([&] { return refused.closed(); }, [&] { refused.poll(); }));
    EXPECT_EQ(refused.events, std::vector<E>{E::close});
    EXPECT_FALSE(refused.send({1}));
}

TEST(KvNetIO, BadAddressesAreReportedAndGiveNoConnection) {
    kv_NetManager manager;
    // The manager reports to stdout, so the capture collects its messages for the checks after
    // stop().
    kd_StdoutCapture cap;
    cap.start();
    // There are four refusals: a scheme other than http, a host that is not an address, a ws URL
    // without a port, and port 99999, which is above 65535. Each gives nullptr; only the first and
    // last messages are checked.
    EXPECT_EQ(manager.listen("tcp://127.0.0.1:1", [](const kv_NetEvent&) {}), nullptr);
    EXPECT_EQ(manager.listen("http://not-an-address:80", [](const kv_NetEvent&) {}), nullptr);
    EXPECT_EQ(manager.ws_connect("ws://127.0.0.1", [](const kv_NetEvent&) {}), nullptr);
    EXPECT_EQ(manager.ws_connect("ws://127.0.0.1:99999/", [](const kv_NetEvent&) {}), nullptr);
    const std::string printed = cap.stop();
    EXPECT_NE(printed.find("kv_NetManager: bad listen address: tcp://127.0.0.1:1\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("kv_NetManager: bad WebSocket URL: ws://127.0.0.1:99999/\n"), std::string::npos);
    // The failed calls leave no connection behind in the manager.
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
    // Without an upgrade the server closes right after http_msg, and the client never gets
    // ws_open.
    EXPECT_EQ(server.events, (std::vector<E>{E::accept, E::http_msg, E::close}));
    EXPECT_EQ(client.events, (std::vector<E>{E::connect, E::close}));
}

TEST(KvNetIO, BoundsCloseConnectionsThatStallOrDoNotRead) {
    kv_NetLimits limits;
    // The limits are 200 ms for the handshake, 256 KiB of queued data per connection, and two
    // accepted connections at a time.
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
    // read_some returns false once the server has closed the socket, which ends the wait; the
    // server never saw an http_msg from this socket.
    ASSERT_TRUE(kd_pump_until([&] { return !alive; }, [&] {
        server.manager.poll();
        alive = silent.read_some(ignored);
    }));
    EXPECT_EQ(server.events, (std::vector<E>{E::accept, E::close}));

    // A client that never reads: sends succeed until the bound, then it is closed.
    kd_RawSocket deaf;
    ASSERT_TRUE(deaf.connect(port));
    // deaf performs the upgrade handshake while polling the server, and then never reads again.
    ASSERT_TRUE(deaf.upgrade([&] { server.manager.poll(); }));
    ASSERT_TRUE(kd_pump_until([&] { return server.open_conns.size() == 1; }, [&] { server.manager.poll(); }));
    kv_NetConn* peer = server.open_conns[0];
    const std::vector<uint8_t> chunk(60000, 7);
    bool refused = false;
    // Each round queues 60000 bytes and polls, so writes move into the socket buffers. Once those
    // are full, the queue grows to the 256 KiB bound and send_ws refuses. The 20000 rounds cap the
    // loop.
    for (int i = 0; i < 20000 && !refused; ++i) {
        refused = !peer->send_ws(chunk.data(), chunk.size(), true);
        server.manager.poll();
    }
    ASSERT_TRUE(refused);
    // After the refusal, a later poll closes the connection, which shows as open_conns emptying.
    ASSERT_TRUE(kd_pump_until([&] { return server.open_conns.empty(); }, [&] { server.manager.poll(); }));

    // Over the connection bound a newcomer is dropped without events; under it, served.
    kd_RawSocket a, b, c;
    ASSERT_TRUE(a.connect(port) && b.connect(port) && c.connect(port));
    const size_t accepts_before = server.count(E::accept);
    // The result is ignored: the wait lasts until a third accept or until the limit 300 runs out,
    // and the check below expects exactly two of the three sockets to be accepted.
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
    // The loop's first condition stops it at the bound's size if no refusal ever comes.
    size_t accepted = 0;
    while (accepted < limits.max_queued_bytes && peer->send_ws(&byte, 1, true)) ++accepted;
    // Fewer than 2048 one-byte messages fit, that being 65536 / 32, so each queued message counts
    // for more than 32 bytes on average.
    EXPECT_LT(accepted, limits.max_queued_bytes / 32);
    // The refused message was not added, so the counted total stays within the bound.
    EXPECT_LE(peer->queued_bytes(), limits.max_queued_bytes);
    // Polling after the refusal lets the server close the connection.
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
    // Waits until there are more than `accepts` accept events or the limit 300 runs out, then
    // returns the count. A result equal to `accepts` means no further connection was taken.
    auto settle = [&](size_t accepts) {
        kd_pump_until([&] { return server.count(E::accept) > accepts; }, [&] { server.manager.poll(); }, 300);
        return server.count(E::accept);
    };
    // a is held by pointer so the test can close it part way through with reset().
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

// ---------------------------------------------------------------------------------------------
// HTTP requests and answers

namespace {

// A listener that answers every request with `status` and echoes what it received.
struct HttpServer {
    kv_NetManager manager;
    kv_NetConn* listener = nullptr;
    std::vector<kv_NetEvent> requests;  // without the connection and data pointers
    std::vector<std::string> bodies;
    int status = 200;

    void start(const kv_NetLimits& limits = {}) {
        listener = manager.listen(
            "http://127.0.0.1:0",
            [this](const kv_NetEvent& event) {
                if (event.type != E::http_msg) return;
                // The copy keeps the method, target and headers for the checks after the request.
                // The body goes to bodies instead, since data is nulled.
                kv_NetEvent copy = event;
                copy.conn = nullptr;
                copy.data = nullptr;
                requests.push_back(copy);
                bodies.emplace_back(reinterpret_cast<const char*>(event.data), event.size);
                // Each request is answered inside its own event, with the current status and the
                // body echoed as a JSON string.
                event.conn->respond_http(status, "application/json", "{\"echo\":\"" + bodies.back() + "\"}");
            },
            limits);
        ASSERT_NE(listener, nullptr);
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(listener->local_port()) + path;
    }
};

// What one request's connection reported.
struct HttpOutcome {
    std::vector<kv_NetEventType> events;
    int status = 0;
    std::string body;
    std::string content_type;
    std::string retry_after;
    // The handler captures this, so the outcome must stay alive until its connection closes; every
    // test pumps until closed() before the outcome goes away.
    kv_NetHandler handler() {
        return [this](const kv_NetEvent& event) {
            events.push_back(event.type);
            if (event.type != E::http_response) return;
            status = event.status;
            body.assign(reinterpret_cast<const char*>(event.data), event.size);
            // Header lookup ignores case: the lower-case name finds the server's Content-Type, and
            // the request checks below query "authorization" for a header sent as "Authorization".
            content_type = event.header("content-type");
            retry_after = event.header("Retry-After");
        };
    }
    // close is the last event of a request's connection, so this marks the end of one request.
    bool closed() const { return !events.empty() && events.back() == E::close; }
};

}  // namespace

TEST(KvNetIO, AnHttpRequestCarriesItsHeadersAndBodyAndItsAnswerComesBackWithItsStatus) {
    HttpServer server;
    server.start();
    kv_NetManager client;
    // The same client manager makes both requests. 503 shows that a status outside 2xx still
    // arrives as http_response with its body.
    for (const int status : {200, 503}) {
        server.status = status;
        HttpOutcome outcome;
        ASSERT_NE(client.http_request(server.url("/user-test?x=1"), "POST",
                                      {{"Authorization", "Bearer abc"}, {"Content-Type", "application/json"}}, "{}",
                                      outcome.handler()),
                  nullptr);
        ASSERT_TRUE(kd_pump_until([&] { return outcome.closed(); }, [&] {
            server.manager.poll();
            client.poll();
        }));
        // The client connection reports connect, one http_response, then close.
        EXPECT_EQ(outcome.events, (std::vector<E>{E::connect, E::http_response, E::close}));
        EXPECT_EQ(outcome.status, status);
        EXPECT_EQ(outcome.body, "{\"echo\":\"{}\"}");
        EXPECT_EQ(outcome.content_type, "application/json");
    }
    ASSERT_EQ(server.requests.size(), 2u);
    const kv_NetEvent& request = server.requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/user-test?x=1");
    EXPECT_EQ(request.header("authorization"), "Bearer abc");
    // The Host header the client adds names only the address, without the port; Content-Length 2
    // is the size of the body "{}".
    EXPECT_EQ(request.header("Host"), "127.0.0.1");
    EXPECT_EQ(request.header("Content-Length"), "2");
    EXPECT_EQ(server.bodies[0], "{}");
}

TEST(KvNetIO, HttpRequestsThatCannotGoOutOrGetNoAnswerEndWithACloseOnly) {
    kv_NetManager client;
    kd_StdoutCapture cap;
    cap.start();
    // Header values that would start a second line, and broken URLs, are refused at once.
    HttpOutcome ignored;
    // A CR LF inside a value would start a new header line, so the request is refused before any
    // connection is made. A newline in a name is refused too, as are a URL without a port and a
    // non-http scheme.
    EXPECT_EQ(client.http_request("http://127.0.0.1:1/", "GET", {{"Authorization", "Bearer a\r\nX-Evil: 1"}}, "",
                                  ignored.handler()),
              nullptr);
    EXPECT_EQ(client.http_request("http://127.0.0.1:1/", "GET", {{"Bad\nName", "v"}}, "", ignored.handler()), nullptr);
    EXPECT_EQ(client.http_request("http://127.0.0.1/", "GET", {}, "", ignored.handler()), nullptr);
    EXPECT_EQ(client.http_request("ftp://127.0.0.1:1/", "GET", {}, "", ignored.handler()), nullptr);
    const std::string printed = cap.stop();
    EXPECT_NE(printed.find("refused a request header holding a control character"), std::string::npos) << printed;
    // The refused requests leave no connection in the manager.
    EXPECT_EQ(client.connection_count(), 0u);

    // Nobody listens; and a server that never answers runs into the time-out (the kernel
    // completes the connection for a socket that listens but never accepts).
    const uint16_t closed_port = [] {
        // This manager goes away at the end of the lambda, taking its listener and freeing the
        // port, so nothing listens there afterwards; a failed listen gives port 0.
        kv_NetManager m;
        kv_NetConn* l = m.listen("http://127.0.0.1:0", [](const kv_NetEvent&) {});
        return l ? l->local_port() : uint16_t{0};
    }();
    // A plain socket is bound to port 0 on loopback and listens with backlog 4 but never accepts;
    // getsockname then reads back the port the system chose.
    const int mute = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(mute, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(listen(mute, 4), 0);
    ASSERT_EQ(getsockname(mute, reinterpret_cast<sockaddr*>(&address), &length), 0);
    HttpOutcome refused, unanswered;
    ASSERT_NE(client.http_request("http://127.0.0.1:" + std::to_string(closed_port) + "/", "GET", {}, "",
                                  refused.handler()),
              nullptr);
    kv_NetLimits client_limits;
    client_limits.handshake_timeout_ms = 300;
    // Only this request gets the 300 ms handshake time-out, passed as its own limits.
    ASSERT_NE(client.http_request("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/", "GET", {}, "",
                                  unanswered.handler(), client_limits),
              nullptr);
    // Only the client manager is polled; no kv_NetManager serves either port.
    ASSERT_TRUE(kd_pump_until([&] { return refused.closed() && unanswered.closed(); }, [&] { client.poll(); }));
    close(mute);
    // The refused connection gives only a close. The unanswered one connects and then times out
    // into a close, with no http_response.
    EXPECT_EQ(refused.events, std::vector<E>{E::close});
    EXPECT_EQ(unanswered.events, (std::vector<E>{E::connect, E::close}));
}

TEST(KvNetIO, AnHttpAnswerOrRequestOverTheSizeBoundIsDropped) {
    HttpServer server;
    kv_NetLimits small;
    small.max_message_size = 1024;
    server.start(small);
    kv_NetManager client;
    kv_NetLimits tiny;
    tiny.max_message_size = 512;
    HttpOutcome too_big, answer_too_big;
    // 4096 bytes exceed the server's bound of 1024, so the server drops the request and its
    // handler never runs.
    ASSERT_NE(client.http_request(server.url("/"), "POST", {}, std::string(4096, 'x'), too_big.handler()), nullptr);
    // 900 bytes fit the server's 1024, but the echo is 9 + 900 + 2 = 911 bytes, above this
    // request's own bound of 512.
    ASSERT_NE(client.http_request(server.url("/"), "POST", {}, std::string(900, 'y'), answer_too_big.handler(), tiny),
              nullptr);
    ASSERT_TRUE(kd_pump_until([&] { return too_big.closed() && answer_too_big.closed(); }, [&] {
        server.manager.poll();
        client.poll();
    }));
    // The first never reached the handler; the second was answered, but its echo passes the
    // client's own bound.
    EXPECT_EQ(server.bodies, std::vector<std::string>{std::string(900, 'y')});
    EXPECT_EQ(std::count(too_big.events.begin(), too_big.events.end(), E::http_response), 0);
    EXPECT_EQ(std::count(answer_too_big.events.begin(), answer_too_big.events.end(), E::http_response), 0);
}

// A connection that sends nothing is closed after the silent time-out; one that has begun its
// request keeps the handshake time-out and is answered.
TEST(KvNetIO, ASilentConnectionIsClosedSoonerThanOneMidRequest) {
    kv_NetLimits limits;
    // silent_timeout_ms applies while nothing has arrived on a connection. Here the handshake
    // time-out is a minute, so the wait below only ends if the silent one closes sooner.
    limits.silent_timeout_ms = 200;
    limits.handshake_timeout_ms = 60000;
    HttpServer server;
    server.start(limits);
    const uint16_t port = server.listener->local_port();
    kd_RawSocket silent, begun;
    ASSERT_TRUE(silent.connect(port) && begun.connect(port));
    // begun sends a partial header, so the short time-out no longer applies to it.
    ASSERT_TRUE(begun.send("POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    std::string answer;
    bool silent_open = true;
    ASSERT_TRUE(kd_pump_until([&] { return !silent_open; }, [&] {
        server.manager.poll();
        silent_open = silent.read_some(answer);
    }, 20000));
    // begun is still open after silent was closed.
    EXPECT_TRUE(begun.read_some(answer));
    ASSERT_TRUE(begun.send("Content-Length: 2\r\n\r\n{}"));
    bool begun_open = true;
    ASSERT_TRUE(kd_pump_until([&] { return !begun_open; }, [&] {
        server.manager.poll();
        begun_open = begun.read_some(answer);
    }, 20000));
    // The wait above ends when the server closes begun after answering. rfind at position 0 checks
    // that answer starts with the status line of a 200.
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
}

// The answer may come after the request's event, with extra header fields; the request event
// names the client's address, and a client that leaves meanwhile closes its connection.
TEST(KvNetIO, AnAnswerCanComeLaterAndAClientThatLeavesMeanwhileClosesItsConnection) {
    kv_NetManager server;
    std::vector<kv_NetConn*> waiting;
    std::vector<std::string> addresses;
    kv_NetConn* listener = server.listen("http://127.0.0.1:0", [&](const kv_NetEvent& event) {
        if (event.type == E::http_msg) {
            addresses.push_back(event.remote_address);
            // answer_later leaves the connection open with no answer, and the conn pointer is kept
            // for a later respond_http.
            event.conn->answer_later();
            waiting.push_back(event.conn);
        } else if (event.type == E::close) {
            // A close removes the connection, whether it comes after the answer or because the
            // client left.
            std::erase(waiting, event.conn);
        }
    });
    ASSERT_NE(listener, nullptr);
    const uint16_t port = listener->local_port();
    kv_NetManager client;
    HttpOutcome outcome;
    ASSERT_NE(client.http_request("http://127.0.0.1:" + std::to_string(port) + "/", "POST", {}, "{}",
                                  outcome.handler()),
              nullptr);
    auto step = [&] {
        server.poll();
        client.poll();
    };
    ASSERT_TRUE(kd_pump_until([&] { return waiting.size() == 1; }, step));
    // The predicate is never true, so this only pumps both sides until the limit 100 runs out,
    // showing that no answer arrives before respond_http.
    kd_pump_until([] { return false; }, step, 100);
    EXPECT_EQ(outcome.events, std::vector<E>{E::connect});
    // The 429 carries extra header fields and the Retry-After value reaches the client. The answer
    // still arrives even though one field value holds CR LF.
    waiting[0]->respond_http(429, "application/json", "{}", {{"Retry-After", "7"}, {"X-Broken", "a\r\nb"}});
    ASSERT_TRUE(kd_pump_until([&] { return outcome.closed(); }, step));
    EXPECT_EQ(outcome.events, (std::vector<E>{E::connect, E::http_response, E::close}));
    EXPECT_EQ(outcome.status, 429);
    EXPECT_EQ(outcome.retry_after, "7");
    EXPECT_EQ(addresses, std::vector<std::string>{"127.0.0.1"});
    EXPECT_TRUE(waiting.empty());

    auto leaving = std::make_unique<kd_RawSocket>();
    ASSERT_TRUE(leaving->connect(port, "127.0.0.2"));
    ASSERT_TRUE(leaving->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(kd_pump_until([&] { return waiting.size() == 1; }, [&] { server.poll(); }));
    EXPECT_EQ(addresses.back(), "127.0.0.2");
    // Destroying the socket closes it while its request waits; the server reports close and the
    // handler erases the connection.
    leaving.reset();
    EXPECT_TRUE(kd_pump_until([&] { return waiting.empty(); }, [&] { server.poll(); }));
}
