// The network simulator on real loopback sockets, polled in the test's own loop: UDP delay,
// loss, reordering and one upstream socket per client; TCP order, delay and close in both
// directions; the `keldrift-relay` program's arguments and lines; and a match server reached
// through it over ENet and WebSocket.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libgame/net/kelnet_msg.h"
#include "tests/support/child_process.h"
#include "tests/support/enet_client.h"
#include "tests/support/kelnet_packets.h"
#include "tests/support/net_clients.h"
#include "tests/support/test_env.h"
#include "tools/relay/kd_relay.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Upper bound, in milliseconds, for each pumping wait; the large transfer and the match-server
// join use 60000 instead.
constexpr int WAIT_MS = 20000;

// A non-blocking socket on 127.0.0.1 with a port the system picks, closed with the object.
class Socket {
public:
    // SOCK_NONBLOCK makes every recv, recvfrom and accept return at once, which lets the tests
    // poll; a failed socket() leaves _fd at -1.
    explicit Socket(int type) : _fd(socket(AF_INET, type | SOCK_NONBLOCK, 0)) {}
    ~Socket() {
        if (_fd >= 0) close(_fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return _fd; }
    bool bind_any_port() {
        sockaddr_in a = loopback(0);
        return bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    // Binding to port 0 lets the system pick a port; getsockname reads back the number it chose.
    uint16_t port() const {
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    static sockaddr_in loopback(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return a;
    }
    // Closes early, as a peer hanging up would; the destructor then does nothing.
    void close_now() {
        if (_fd >= 0) close(_fd);
        _fd = -1;
    }

private:
    int _fd;
};

bool send_to(const Socket& s, uint16_t port, const std::string& data) {
    const sockaddr_in to = Socket::loopback(port);
    // A short send counts as a failure, so each datagram is either sent whole or reported.
    return sendto(s.fd(), data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) ==
           static_cast<ssize_t>(data.size());
}

struct Received {
    std::string data;
    uint16_t from_port = 0;
};

// Every datagram waiting on the socket.
std::vector<Received> receive_all(const Socket& s) {
    // Reads until recvfrom fails, which on this non-blocking socket means nothing more is queued.
    // A datagram longer than 2048 bytes is cut to that size.
    std::vector<Received> got;
    char buffer[2048];
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        const ssize_t n = recvfrom(s.fd(), buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return got;
        got.push_back({std::string(buffer, static_cast<size_t>(n)), ntohs(from.sin_port)});
    }
}

// Sends back every datagram it is sent; remembers the source ports it saw.
struct UdpEcho {
    Socket socket{SOCK_DGRAM};
    std::set<uint16_t> peers;
    UdpEcho() { EXPECT_TRUE(socket.bind_any_port()); }
    void serve() {
        for (const Received& r : receive_all(socket)) {
            // Each sender's port is remembered, which lets tests count how many distinct sockets
            // reached the echo.
            peers.insert(r.from_port);
            send_to(socket, r.from_port, r.data);
        }
    }
};

KD_RelayConfig config_to(uint16_t target, int delay_ms, int jitter_ms = 0) {
    KD_RelayConfig config;
    // Only the target and the timing are set; loss, reordering and the rest keep KD_RelayConfig's
    // defaults.
    config.target_port = target;
    config.delay_ms = delay_ms;
    config.jitter_ms = jitter_ms;
    return config;
}

void start(KD_Relay& relay) {
    std::string error;
    // An ASSERT in a void helper returns only from the helper, so the calling test goes on after a
    // failed start.
    ASSERT_TRUE(relay.start(error)) << error;
    ASSERT_NE(relay.port(), 0);
}

int64_t micros_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count();
}

// Sends `count` numbered datagrams through a relay with this configuration to a sink, a batch at a
// time (so that no socket buffer overflows and only the relay drops); the numbers that arrived,
// in arrival order.
std::vector<int> numbers_through(KD_RelayConfig config, int count, int batch) {
    // The client is never bound explicitly; its first sendto binds it to an ephemeral port.
    Socket sink(SOCK_DGRAM), client(SOCK_DGRAM);
    EXPECT_TRUE(sink.bind_any_port());
    // The caller's target port is replaced with the sink's.
    config.target_port = sink.port();
    KD_Relay relay(config);
    std::string error;
    EXPECT_TRUE(relay.start(error)) << error;
    std::vector<int> arrived;
    for (int sent = 0; sent < count;) {
        // Each datagram carries its sequence number as text, which the sink parses back with stoi.
        for (int i = 0; i < batch && sent < count; ++i) EXPECT_TRUE(send_to(client, relay.port(), std::to_string(sent++)));
        const bool settled = kd_pump_until(
            [&] {
                // Settled once the relay has decided on every datagram sent so far, forwarded or
                // lost, and the sink has received each forwarded one. The sink never replies, so
                // only direction 0 of the counters moves.
                const KD_RelayCounters& c = relay.counters();
                return c.udp_forwarded[0] + c.udp_lost[0] == static_cast<uint64_t>(sent) &&
                       arrived.size() == c.udp_forwarded[0];
            },
            [&] {
                relay.poll(1);
                for (const Received& r : receive_all(sink)) arrived.push_back(std::stoi(r.data));
            },
            WAIT_MS);
        EXPECT_TRUE(settled) << sent;
        // On a stall the loop stops and returns what arrived so far; the streamed count names the
        // batch that stalled.
        if (!settled) break;
    }
    // An overflow would be a drop that the loss setting did not ask for, and would spoil the loss
    // and reordering checks.
    EXPECT_EQ(relay.counters().udp_overflow[0], 0u);
    return arrived;
}

size_t out_of_order(const std::vector<int>& numbers) {
    size_t count = 0;
    // Counts each adjacent pair that goes down: 0 2 1 3 gives 1, and 2 1 0 gives 2.
    for (size_t i = 1; i < numbers.size(); ++i) count += numbers[i] < numbers[i - 1];
    return count;
}

}  // namespace

// Each way takes at least the delay less the jitter; the upper bound only catches a relay that
// holds datagrams far too long.
class RelayUdpDelay : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(RelayUdpDelay, EveryRoundTripTakesAtLeastTwiceTheDelay) {
    const auto [delay_ms, jitter_ms] = GetParam();
    UdpEcho echo;
    KD_Relay relay(config_to(echo.socket.port(), delay_ms, jitter_ms));
    start(relay);
    Socket client(SOCK_DGRAM);
    constexpr int COUNT = 20;
    std::map<std::string, Clock::time_point> sent_at;
    std::map<std::string, int64_t> round_trip_us;
    // Each ping is sent only after the previous echo has come back, so round trips never overlap.
    for (int i = 0; i < COUNT; ++i) {
        const std::string data = "ping " + std::to_string(i);
        // Keyed by the payload, so the echoed copy finds its own send time.
        sent_at[data] = Clock::now();
        ASSERT_TRUE(send_to(client, relay.port(), data));
        ASSERT_TRUE(kd_pump_until([&] { return round_trip_us.size() == static_cast<size_t>(i + 1); },
                                  [&] {
                                      relay.poll(1);
                                      echo.serve();
                                      for (const Received& r : receive_all(client))
                                          round_trip_us[r.data] = micros_since(sent_at.at(r.data));
                                  },
                                  WAIT_MS));
    }
    // Two crossings of the relay, each taking at least the delay less the jitter: for 40 and 15
    // that is 2 × 25 × 1000 = 50000 µs. For 5 and 20 the bound is negative, so only the upper
    // check has effect.
    const int64_t least_us = 2 * int64_t{delay_ms - jitter_ms} * 1000;
    for (const auto& [data, us] : round_trip_us) {
        EXPECT_GE(us, least_us) << data;
        // Allows two seconds beyond the least round trip.
        EXPECT_LT(us, least_us + 2000000) << data;
    }
    // Each ping crossed once each way: 20 up and 20 down.
    EXPECT_EQ(relay.counters().udp_forwarded[0], static_cast<uint64_t>(COUNT));
    EXPECT_EQ(relay.counters().udp_forwarded[1], static_cast<uint64_t>(COUNT));
}

INSTANTIATE_TEST_SUITE_P(DelayAndJitter, RelayUdpDelay,
                         ::testing::Values(std::make_pair(30, 0), std::make_pair(40, 15), std::make_pair(5, 20)));

TEST(RelayUdp, LossDropsItsShareAndTheSeedFixesWhich) {
    KD_RelayConfig config;
    config.loss_percent = 20.0;
    config.seed = 7;
    // Batches of 50 keep the socket buffers from overflowing.
    const std::vector<int> first = numbers_through(config, 1000, 50);
    // 200 expected; the bounds are more than six standard deviations wide.
    EXPECT_GT(first.size(), 720u);
    EXPECT_LT(first.size(), 880u);
    // The same seed must lose exactly the same datagrams and deliver the rest in the same order.
    EXPECT_EQ(numbers_through(config, 1000, 50), first);
    config.seed = 8;
    // Another seed must give a different result.
    EXPECT_NE(numbers_through(config, 1000, 50), first);
}

TEST(RelayUdp, ReorderingOvertakesOnlyWhenAskedFor) {
    KD_RelayConfig config;
    config.delay_ms = 5;
    // With a fixed 5 ms delay and no reordering, all 200 arrive, in order.
    const std::vector<int> in_order = numbers_through(config, 200, 20);
    EXPECT_EQ(in_order.size(), 200u);
    EXPECT_EQ(out_of_order(in_order), 0u);

    config.reorder_percent = 30.0;
    const std::vector<int> reordered = numbers_through(config, 200, 20);
    EXPECT_EQ(reordered.size(), 200u);
    // With 30 % reordering over 200 datagrams, more than 5 must arrive after a higher number.
    EXPECT_GT(out_of_order(reordered), 5u);
}

TEST(RelayUdp, EachClientAddressHasItsOwnUpstreamSocket) {
    UdpEcho echo;
    KD_Relay relay(config_to(echo.socket.port(), 1));
    start(relay);
    Socket a(SOCK_DGRAM), b(SOCK_DGRAM);
    ASSERT_TRUE(send_to(a, relay.port(), "from a"));
    ASSERT_TRUE(send_to(b, relay.port(), "from b"));
    std::vector<Received> got_a, got_b;
    ASSERT_TRUE(kd_pump_until([&] { return !got_a.empty() && !got_b.empty(); },
                              [&] {
                                  relay.poll(1);
                                  echo.serve();
                                  for (const Received& r : receive_all(a)) got_a.push_back(r);
                                  for (const Received& r : receive_all(b)) got_b.push_back(r);
                              },
                              WAIT_MS));
    // Two distinct upstream sockets reached the echo, and neither is the relay's listening port.
    EXPECT_EQ(echo.peers.size(), 2u);
    EXPECT_FALSE(echo.peers.contains(relay.port()));
    ASSERT_EQ(got_a.size(), 1u);
    ASSERT_EQ(got_b.size(), 1u);
    EXPECT_EQ(got_a[0].data, "from a");
    EXPECT_EQ(got_b[0].data, "from b");
    // The answer comes back from the relay's port, not from the echo's.
    EXPECT_EQ(got_a[0].from_port, relay.port());
    EXPECT_EQ(relay.counters().udp_clients, 2u);
}

// One client beyond the limit takes the socket of the one heard from least recently: when that
// one speaks again it is a new peer to the server.
TEST(RelayUdp, TheLeastRecentClientGivesWayBeyondTheLimit) {
    UdpEcho echo;
    KD_Relay relay(config_to(echo.socket.port(), 0));
    start(relay);
    std::vector<std::unique_ptr<Socket>> clients;
    size_t answered = 0;
    // Each call waits until one more answer than before has arrived, counted across all clients.
    auto speak = [&](const Socket& client) {
        ASSERT_TRUE(send_to(client, relay.port(), "hi"));
        const size_t expected = answered + 1;
        ASSERT_TRUE(kd_pump_until([&] { return answered == expected; },
                                  [&] {
                                      relay.poll(1);
                                      echo.serve();
                                      for (const auto& c : clients) answered += receive_all(*c).size();
                                  },
                                  WAIT_MS));
    };
    // MAX_UDP_CLIENTS + 1 clients: the last one takes the upstream socket of client 0, the one
    // heard from least recently.
    for (size_t i = 0; i <= KD_Relay::MAX_UDP_CLIENTS; ++i) {
        clients.push_back(std::make_unique<Socket>(SOCK_DGRAM));
        speak(*clients.back());
    }
    EXPECT_EQ(echo.peers.size(), KD_Relay::MAX_UDP_CLIENTS + 1);
    speak(*clients[1]);  // still held: the same peer
    EXPECT_EQ(echo.peers.size(), KD_Relay::MAX_UDP_CLIENTS + 1);
    speak(*clients[0]);  // given way to the last one
    EXPECT_EQ(echo.peers.size(), KD_Relay::MAX_UDP_CLIENTS + 2);
    // The count includes client 0, which got a new upstream socket when it spoke again.
    EXPECT_EQ(relay.counters().udp_clients, KD_Relay::MAX_UDP_CLIENTS + 2);
}

TEST(RelayStart, TcpAndUdpShareThePortAndATakenPortIsReported) {
    // The target port is never contacted here; only the listening side is tested.
    KD_Relay first(config_to(9, 0));
    start(first);
    // Both transports hold the number: a second relay can take neither.
    Socket udp(SOCK_DGRAM), tcp(SOCK_STREAM);
    sockaddr_in at = Socket::loopback(first.port());
    // bind fails on both transports while the first relay holds the port.
    EXPECT_NE(bind(udp.fd(), reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
    EXPECT_NE(bind(tcp.fd(), reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);

    KD_RelayConfig taken = config_to(9, 0);
    // The second relay asks for the first relay's port explicitly, and its error must name the
    // listening step.
    taken.listen_port = first.port();
    KD_Relay second(taken);
    std::string error;
    EXPECT_FALSE(second.start(error));
    EXPECT_NE(error.find("cannot listen"), std::string::npos) << error;
}

namespace {

// A TCP client through the relay and the target's accepted end of the same connection.
struct TcpPair {
    Socket listener{SOCK_STREAM};
    Socket client{SOCK_STREAM};
    // The target's end of the connection, set once accept4 returns a socket.
    int server = -1;

    TcpPair() {
        EXPECT_TRUE(listener.bind_any_port());
        EXPECT_EQ(listen(listener.fd(), 4), 0);
    }
    ~TcpPair() {
        if (server >= 0) close(server);
    }
    bool connect_through(KD_Relay& relay) {
        const sockaddr_in to = Socket::loopback(relay.port());
        // A non-blocking connect normally returns EINPROGRESS; the connection completes while the
        // relay is polled.
        if (connect(client.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0 && errno != EINPROGRESS)
            return false;
        return kd_pump_until(
            [&] { return server >= 0; },
            [&] {
                relay.poll(1);
                // accept4 returns -1 until the relay has opened its upstream connection, and that
                // connection ends the wait; the accepted socket is also non-blocking.
                server = accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK);
            },
            WAIT_MS);
    }
};

// Sends what `out` holds past `sent`, as far as the socket takes it.
void send_some(int fd, const std::string& out, size_t& sent) {
    while (sent < out.size()) {
        const ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        // Stops on a full socket buffer or on an error; the caller tries again on a later pump.
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

// Reads what is there into `in`; true once the other side has ended its stream.
bool receive_some(int fd, std::string& in) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        // Zero means end of stream; a negative result, normally would-block, means there is
        // nothing more for now. After the end, later calls keep returning true.
        if (n == 0) return true;
        if (n < 0) return false;
        in.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace

// Jitter shuffles the chunks' times, but a stream leaves in the order it came: 4 MB go to the
// target and back byte for byte; then the client's half-close reaches the target after the last
// byte, and the target's close reaches the client.
TEST(RelayTcp, ALargeTransferArrivesWholeAndInOrderUnderJitter) {
    TcpPair pair;
    KD_Relay relay(config_to(pair.listener.port(), 3, 3));
    start(relay);
    ASSERT_TRUE(pair.connect_through(relay));

    // 4 MiB of a position-dependent pattern, so a lost, doubled or reordered chunk changes the
    // bytes compared below.
    std::string out(4 * 1024 * 1024, '\0');
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 7) ^ (i >> 9));
    std::string at_server, echoed;
    size_t sent = 0, echo_sent = 0;
    bool client_shut = false, server_saw_end = false, client_saw_end = false;
    const bool done = kd_pump_until([&] { return client_saw_end; },
                                    [&] {
                                        relay.poll(1);
                                        send_some(pair.client.fd(), out, sent);
                                        // Half-closes only once every byte has gone into the
                                        // socket, so the end of stream arrives after the last
                                        // byte.
                                        if (sent == out.size() && !client_shut) {
                                            client_shut = true;
                                            shutdown(pair.client.fd(), SHUT_WR);
                                        }
                                        // Once the target has seen the end it stops reading, and
                                        // it echoes what it holds as fast as the socket takes it.
                                        if (!server_saw_end) server_saw_end = receive_some(pair.server, at_server);
                                        send_some(pair.server, at_server, echo_sent);
                                        // The target closes only after echoing everything, so the
                                        // client's end of stream must follow the whole echo.
                                        if (server_saw_end && echo_sent == at_server.size() && pair.server >= 0) {
                                            close(pair.server);
                                            pair.server = -1;
                                        }
                                        // The client reads on every pump; its end of stream ends
                                        // the wait.
                                        client_saw_end = receive_some(pair.client.fd(), echoed);
                                    },
                                    60000);
    ASSERT_TRUE(done) << at_server.size() << " " << echoed.size();
    EXPECT_TRUE(at_server == out);
    EXPECT_TRUE(echoed == out);
    // Each direction carried the 4 MiB exactly once.
    EXPECT_EQ(relay.counters().tcp_bytes[0], out.size());
    EXPECT_EQ(relay.counters().tcp_bytes[1], out.size());
    EXPECT_EQ(relay.counters().tcp_connections, 1u);
    EXPECT_EQ(relay.counters().tcp_failed, 0u);
}

// A ping and its answer cross the relay twice; the target's close then reaches the client after
// the answer, and the client's close the target.
TEST(RelayTcp, RoundTripTakesTwiceTheDelayAndCloseCrossesBothWays) {
    // Runs once with each side closing, each time with a fresh pair and a fresh relay.
    for (const bool server_closes : {true, false}) {
        SCOPED_TRACE(server_closes ? "the target closes" : "the client closes");
        TcpPair pair;
        constexpr int DELAY_MS = 40;
        KD_Relay relay(config_to(pair.listener.port(), DELAY_MS));
        start(relay);
        ASSERT_TRUE(pair.connect_through(relay));
        const Clock::time_point t0 = Clock::now();
        size_t sent = 0, answered = 0;
        send_some(pair.client.fd(), "ping", sent);
        std::string at_server, at_client;
        ASSERT_TRUE(kd_pump_until([&] { return at_client == "pong"; },
                                  [&] {
                                      relay.poll(1);
                                      receive_some(pair.server, at_server);
                                      // answered records how much of "pong" has been sent, so once
                                      // it is all out the later calls send nothing.
                                      if (at_server == "ping") send_some(pair.server, "pong", answered);
                                      receive_some(pair.client.fd(), at_client);
                                  },
                                  WAIT_MS));
        const int64_t round_trip_us = micros_since(t0);
        // Two crossings of 40 ms each: at least 80000 µs.
        EXPECT_GE(round_trip_us, 2 * DELAY_MS * 1000);
        EXPECT_LT(round_trip_us, 2 * DELAY_MS * 1000 + 2000000);

        // The side that did not close, which must see the end of stream.
        const int other = server_closes ? pair.client.fd() : pair.server;
        const Clock::time_point closed_at = Clock::now();
        if (server_closes) {
            close(pair.server);
            pair.server = -1;
        } else {
            pair.client.close_now();
        }
        std::string rest;
        // receive_some answers true only at the end of stream; rest must stay empty because all
        // data was read before the close.
        ASSERT_TRUE(kd_pump_until([&] { return receive_some(other, rest); }, [&] { relay.poll(1); }, WAIT_MS));
        // The close is delayed like data: at least 40 ms to cross once.
        EXPECT_GE(micros_since(closed_at), DELAY_MS * 1000);
        EXPECT_TRUE(rest.empty());
    }
}

// The program as a user runs it.
TEST(RelayProgram, BadArgumentsAreReportedWithTheUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{}, "--to HOST:PORT is required"},
        {{"--to", "127.0.0.1"}, "bad value \"127.0.0.1\" for --to"},
        {{"--to", "127.0.0.1:0"}, "for --to (expected HOST:PORT, PORT 1 to 65535)"},
        {{"--to", "127.0.0.1:9", "--listen", "127.0.0.1:70000"}, "for --listen"},
        {{"--to", "127.0.0.1:9", "--delay-ms", "-1"}, "bad value \"-1\" for --delay-ms"},
        {{"--to", "127.0.0.1:9", "--jitter-ms", "5x"}, "for --jitter-ms"},
        {{"--to", "127.0.0.1:9", "--loss", "101"}, "bad value \"101\" for --loss (expected 0 to 100)"},
        {{"--to", "127.0.0.1:9", "--reorder", "nan"}, "for --reorder"},
        {{"--to", "127.0.0.1:9", "--seed", "-3"}, "for --seed"},
        {{"--to", "127.0.0.1:9", "--delay-ms"}, "option --delay-ms needs a value"},
        {{"--to", "127.0.0.1:9", "--latency", "5"}, "unknown option --latency"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{KD_RELAY_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // No signal (-1) and a 30 s timeout; every case must exit with status 2.
        const kd_ProcessResult r = kd_run_process(argv, {}, -1, 0, 30000);
        EXPECT_EQ(r.exit_status, 2) << c.says << "\n" << r.output;
        // The output must begin with the program's name prefix.
        EXPECT_EQ(r.output.rfind("keldrift-relay: ", 0), 0u) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("usage: keldrift-relay --to HOST:PORT"), std::string::npos) << r.output;
        // A rejected argument must not get as far as the ready line.
        EXPECT_EQ(r.output.find("relay ready"), std::string::npos) << r.output;
    }
}

TEST(RelayProgram, SaysReadyRelaysAndCountsAtTheEnd) {
    kd_TempDir dir;
    Socket sink(SOCK_DGRAM);
    ASSERT_TRUE(sink.bind_any_port());
    const std::string target = "127.0.0.1:" + std::to_string(sink.port());
    kd_Child relay({KD_RELAY_BIN, "--to", target, "--delay-ms", "20", "--jitter-ms", "3", "--loss", "0",
                    "--reorder", "2.5", "--seed", "9"},
                   {}, dir.path() + "/relay.log");
    const auto ready = relay.wait_for(
        std::regex("relay ready: UDP and TCP port ([0-9]+) -> " + std::regex_replace(target, std::regex("\\."), "\\.") +
                   R"( \(delay 20 ms, jitter 3 ms, loss 0 %, reorder 2\.5 %\)\n)"),
        std::chrono::milliseconds(WAIT_MS));
    ASSERT_TRUE(ready) << relay.output();
    const uint16_t port = static_cast<uint16_t>(std::stoi((*ready)[1]));
    Socket client(SOCK_DGRAM);
    ASSERT_TRUE(send_to(client, port, "hello"));
    std::vector<Received> got;
    ASSERT_TRUE(kd_pump_until([&] { return !got.empty(); },
                              [&] {
                                  for (const Received& r : receive_all(sink)) got.push_back(r);
                                  // The relay runs as its own process, so the loop only reads and
                                  // sleeps 1 ms between reads.
                                  usleep(1000);
                              },
                              WAIT_MS));
    EXPECT_EQ(got[0].data, "hello");
    // stop() must report status 0, and the final counters line must show the one datagram up and
    // none down.
    EXPECT_EQ(relay.stop(), 0) << relay.output();
    EXPECT_NE(relay.output().find("relay stopped: UDP up 1 forwarded, 0 lost, 0 overflowed; down 0 forwarded"),
              std::string::npos)
        << relay.output();
}

// A real match server behind the relay: an ENet client and a WebSocket client join through the
// relay's one port and receive their peer ids.
class RelayToMatchServer : public kd_KelNetTest {};

TEST_F(RelayToMatchServer, EnetAndWebSocketClientsJoinThroughTheRelay) {
    kd_TempDir dir;
    const std::string config = dir.path() + "/launch.xcf";
    // Port 0 in the launch config; the server's ready line then gives the UDP port it got.
    std::ofstream(config) << R"({"hostSettings": {"port": 0}})";
    kd_Child server({KD_KELDRIFT_BIN, "--server", "--headless", "--launch-config", config},
                    {"XDG_DATA_HOME=" + dir.path()}, dir.path() + "/server.log");
    // Waits up to 90 s for the ready line and captures the UDP port.
    const auto ready = server.wait_for(std::regex("match server ready: .*UDP port ([0-9]+)"), 90s);
    ASSERT_TRUE(ready) << server.output();

    // A 20 ms delay, 5 ms jitter and 1 % loss with a fixed seed, in front of the server's UDP
    // port.
    KD_RelayConfig relay_config = config_to(static_cast<uint16_t>(std::stoi((*ready)[1])), 20, 5);
    relay_config.loss_percent = 1.0;
    relay_config.seed = 3;
    KD_Relay relay(relay_config);
    start(relay);
    kd_ENetClient udp;
    ASSERT_TRUE(udp.connect(relay.port()));
    kd_WSClient ws;
    // The WebSocket goes over TCP to the same relay port number that the ENet client uses over
    // UDP.
    ws.connect("ws://127.0.0.1:" + std::to_string(relay.port()) + "/");
    bool version_sent = false;
    const bool joined = kd_pump_until(
        [&] { return udp.packets.size() >= 2 && !kd_ws_packets(ws.messages).empty(); },
        [&] {
            relay.poll(1);
            udp.service();
            ws.poll();
            // The version message goes out once, after the ENet connection is up.
            if (udp.connected && !version_sent) {
                udp.send(kelnet_version_message());
                version_sent = true;
            }
        },
        60000);
    ASSERT_TRUE(joined) << server.output();
    // The first packet on each transport carries the peer id.
    EXPECT_EQ(udp.packets[0][0], MSG_PEER_ID);
    EXPECT_EQ(kd_ws_packets(ws.messages)[0][0], MSG_PEER_ID);
    EXPECT_GT(relay.counters().udp_forwarded[0], 0u);
    EXPECT_GT(relay.counters().udp_forwarded[1], 0u);
    EXPECT_GT(relay.counters().tcp_bytes[0], 0u);
    EXPECT_GT(relay.counters().tcp_bytes[1], 0u);
    // One UDP client, the ENet one; the WebSocket travels over TCP.
    EXPECT_EQ(relay.counters().udp_clients, 1u);
    // Disconnects the ENet client at once, before the server is stopped.
    KelNet_ENetHost::disconnect_now(udp.server, 0);
    EXPECT_EQ(server.stop(), 0) << server.output();
}
