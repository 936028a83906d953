/*
 * Forwards UDP datagrams and TCP streams between clients and one target, with configured delay,
 * jitter, loss and reordering. start resolves the target and binds TCP and UDP on one port. poll
 * drives everything on one thread: it waits until the next due item or the time-out, reads ready
 * sockets into delay queues, then releases datagrams, writes pipes, closes finished connections
 * and expires idle flows. Each UDP client address gets its own flow with a connected upstream
 * socket; each TCP connection has two pipes, 0 from client to upstream and 1 from upstream to
 * client.
 */
#include "tools/relay/kd_relay.h"

#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

constexpr int LISTEN_ATTEMPTS = 16;
constexpr int LISTEN_BACKLOG = 64;
constexpr size_t MAX_DATAGRAM = 65536;
constexpr size_t TCP_READ_SIZE = 16 * 1024;
// Datagrams read from one socket in one poll, so that a flooding client cannot starve the rest.
constexpr int READS_PER_POLL = 256;
// A reordered datagram is held back this much beyond its own delay, plus twice the jitter, so
// that it arrives after those sent up to this long after it whatever their jitter.
constexpr int REORDER_EXTRA_MS = 10;
constexpr int64_t NEVER = std::numeric_limits<int64_t>::max();

// The first len bytes of the address serve as the key, so a client is told apart by its exact
// address and port bytes.
std::string key_of(const sockaddr_storage& addr, socklen_t len) {
    return std::string(reinterpret_cast<const char*>(&addr), len);
}

std::string errno_text() { return std::strerror(errno); }

// Resetting to -1 makes a repeated call close nothing.
void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

}  // namespace

// One generator per direction; the XOR gives direction 1 a seed of its own, so the two draw
// separate sequences from one configured seed.
KD_Relay::KD_Relay(KD_RelayConfig config) : _config(std::move(config)) {
    _random[0].seed(_config.seed);
    _random[1].seed(_config.seed ^ 0x9E3779B97F4A7C15ULL);
}

KD_Relay::~KD_Relay() {
    for (auto& [id, flow] : _flows) close_fd(flow.upstream_fd);
    for (auto& c : _connections) {
        close_fd(c->client_fd);
        close_fd(c->upstream_fd);
    }
    close_fd(_udp_fd);
    close_fd(_tcp_fd);
}

// A steady clock, so wall-clock changes cannot move release times.
int64_t KD_Relay::_now_us() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool KD_Relay::start(std::string& error) {
    if (_udp_fd >= 0) {
        error = "the relay is already started";
        return false;
    }
    if (_config.target_port == 0) {
        error = "the target port must be 1 to 65535";
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string target_port = std::to_string(_config.target_port);
    // Only the first address found is used; its family decides the family of every upstream
    // socket.
    int rc = getaddrinfo(_config.target_host.c_str(), target_port.c_str(), &hints, &found);
    if (rc != 0) {
        error = "cannot resolve the target host \"" + _config.target_host + "\": " + gai_strerror(rc);
        return false;
    }
    std::memcpy(&_target.addr, found->ai_addr, found->ai_addrlen);
    _target.len = found->ai_addrlen;
    freeaddrinfo(found);

    hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
    // The listen host is resolved with port 0; set_port writes the real one in each attempt.
    rc = getaddrinfo(_config.listen_host.c_str(), "0", &hints, &found);
    if (rc != 0) {
        error = "cannot resolve the listen host \"" + _config.listen_host + "\": " + gai_strerror(rc);
        return false;
    }
    Address listen_at;
    std::memcpy(&listen_at.addr, found->ai_addr, found->ai_addrlen);
    listen_at.len = found->ai_addrlen;
    freeaddrinfo(found);
    auto set_port = [&](uint16_t port) {
        if (listen_at.addr.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6&>(listen_at.addr).sin6_port = htons(port);
        else reinterpret_cast<sockaddr_in&>(listen_at.addr).sin_port = htons(port);
    };
    const std::string where = _config.listen_host + ":" + std::to_string(_config.listen_port);

    // TCP takes the number first: with port 0 the system picks it, and UDP follows. Another
    // number is tried when UDP's is taken.
    for (int attempt = 0; attempt < LISTEN_ATTEMPTS; ++attempt) {
        // With listen_port 0 each attempt binds TCP to a fresh system-chosen port; with a fixed
        // port a UDP failure ends at the first attempt, since retry needs port 0.
        set_port(_config.listen_port);
        _tcp_fd = socket(listen_at.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        if (_tcp_fd < 0 || setsockopt(_tcp_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
            bind(_tcp_fd, reinterpret_cast<sockaddr*>(&listen_at.addr), listen_at.len) != 0 ||
            listen(_tcp_fd, LISTEN_BACKLOG) != 0) {
            error = "cannot listen for TCP on " + where + ": " + errno_text();
            close_fd(_tcp_fd);
            return false;
        }
        sockaddr_storage bound{};
        socklen_t bound_len = sizeof(bound);
        // Reads back the port TCP got, which UDP must then share.
        getsockname(_tcp_fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
        _port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                                  : reinterpret_cast<sockaddr_in&>(bound).sin_port);
        set_port(_port);
        _udp_fd = socket(listen_at.addr.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (_udp_fd >= 0 && bind(_udp_fd, reinterpret_cast<sockaddr*>(&listen_at.addr), listen_at.len) == 0)
            return true;
        const bool retry = _config.listen_port == 0 && errno == EADDRINUSE;
        error = "cannot listen for UDP on " + _config.listen_host + ":" + std::to_string(_port) + ": " + errno_text();
        close_fd(_udp_fd);
        close_fd(_tcp_fd);
        _port = 0;
        if (!retry) return false;
    }
    return false;
}

int64_t KD_Relay::_release_time(int direction, bool datagram, bool& drop) {
    // Every item draws the same three numbers, so a seed gives the same fate to the same
    // sequence of items in one direction.
    std::mt19937_64& random = _random[direction];
    // The top 53 bits scaled by 2^-53 give a value in [0, 1).
    auto unit = [&] { return static_cast<double>(random() >> 11) * 0x1.0p-53; };
    const double loss = unit(), reorder = unit(), jitter = unit();
    // Only datagrams are dropped or reordered; stream bytes just get delay and jitter. E.g.
    // loss_percent 5 drops a datagram whose draw is under 0.05.
    drop = datagram && loss * 100.0 < _config.loss_percent;
    int64_t delay_us = int64_t{_config.delay_ms} * 1000;
    // Jitter spreads evenly over ±jitter_ms. E.g. delay 50 ms, jitter 20 ms, draw 0.75: 50000 +
    // round(0.5 × 20000) = 60000 µs.
    if (_config.jitter_ms > 0) delay_us += std::llround((jitter * 2.0 - 1.0) * _config.jitter_ms * 1000.0);
    // A small delay with large jitter can go negative (5 ms − 15 ms); it is clamped to zero.
    delay_us = std::max<int64_t>(delay_us, 0);
    if (datagram && reorder * 100.0 < _config.reorder_percent)
        delay_us += (int64_t{REORDER_EXTRA_MS} + 2 * int64_t{_config.jitter_ms}) * 1000;
    return delay_us;
}

// The earliest future time something must happen: the first datagram, a chunk not yet due, or a
// stream end waiting for its shutdown. NEVER when nothing waits.
int64_t KD_Relay::_next_due_us() const {
    int64_t due = _datagrams.empty() ? NEVER : _datagrams.begin()->first.first;
    const int64_t now = _now_us();
    for (const auto& c : _connections)
        for (int d = 0; d < 2; ++d) {
            const Pipe& p = c->pipes[d];
            // A due chunk that is still queued waits for its socket to take it (POLLOUT).
            if (!p.chunks.empty() && p.chunks.front().release_us > now) due = std::min(due, p.chunks.front().release_us);
            if (p.chunks.empty() && p.eof_read && !p.shut_written) due = std::min(due, p.eof_release_us);
        }
    return due;
}

void KD_Relay::poll(int timeout_ms) {
    if (_udp_fd < 0) return;
    enum class Kind { udp_listen, tcp_listen, flow, client, upstream };
    struct Watch {
        Kind kind;
        uint64_t flow_id = 0;
        TcpConnection* connection = nullptr;
    };
    // fds and watches grow together, so fds[i] belongs to watches[i].
    std::vector<pollfd> fds;
    std::vector<Watch> watches;
    auto watch = [&](int fd, short events, Watch w) {
        fds.push_back(pollfd{fd, events, 0});
        watches.push_back(w);
    };
    const int64_t start = _now_us();
    watch(_udp_fd, POLLIN, {Kind::udp_listen});
    watch(_tcp_fd, POLLIN, {Kind::tcp_listen});
    for (auto& [id, flow] : _flows) watch(flow.upstream_fd, POLLIN, {Kind::flow, id});
    for (auto& c : _connections) {
        // Reading stops once a pipe holds MAX_TCP_QUEUED_BYTES, so the sender is slowed by TCP
        // itself.
        auto can_read = [](const Pipe& p) { return !p.eof_read && p.queued < MAX_TCP_QUEUED_BYTES; };
        auto blocked = [&](const Pipe& p) { return !p.chunks.empty() && p.chunks.front().release_us <= start; };
        const short client_events = (can_read(c->pipes[0]) ? POLLIN : 0) | (blocked(c->pipes[1]) ? POLLOUT : 0);
        // While connecting, the upstream socket is watched only for POLLOUT, which reports the end
        // of the connect.
        const short upstream_events = c->connecting ? POLLOUT
                                                    : (can_read(c->pipes[1]) ? POLLIN : 0) |
                                                          (blocked(c->pipes[0]) ? POLLOUT : 0);
        // A socket with nothing asked of it stays out: once both of its directions are shut, it
        // would report a hang-up on every call until the last queued bytes leave.
        watch(client_events ? c->client_fd : -1, client_events, {Kind::client, 0, c.get()});
        watch(upstream_events ? c->upstream_fd : -1, upstream_events, {Kind::upstream, 0, c.get()});
    }

    int64_t wait_us = int64_t{std::max(timeout_ms, 0)} * 1000;
    const int64_t due = _next_due_us();
    // The wait ends at the earlier of the time-out and the next due time; microseconds round up,
    // so 1500 µs waits 2 ms rather than waking before the item is due.
    if (due != NEVER) wait_us = std::clamp<int64_t>(due - start, 0, wait_us);
    // An interrupted wait still runs the release steps; any other poll failure skips the whole
    // turn.
    if (::poll(fds.data(), fds.size(), static_cast<int>((wait_us + 999) / 1000)) < 0 && errno != EINTR) return;

    const int64_t now = _now_us();
    bool accept_ready = false, udp_ready = false;
    for (size_t i = 0; i < fds.size(); ++i) {
        const short revents = fds[i].revents;
        if (revents == 0) continue;
        const Watch& w = watches[i];
        switch (w.kind) {
        case Kind::udp_listen: udp_ready = true; break;
        case Kind::tcp_listen: accept_ready = true; break;
        case Kind::flow: {
            const auto flow = _flows.find(w.flow_id);
            if (flow != _flows.end()) _read_udp_upstream(w.flow_id, flow->second, now);
            break;
        }
        case Kind::client:
            // A pending socket error is a reset: the connection ends on both sides.
            if (revents & POLLERR) w.connection->failed = true;
            else if (revents & (POLLIN | POLLHUP)) _read_pipe(*w.connection, 0, now);
            break;
        case Kind::upstream:
            if (w.connection->connecting) {
                int so_error = 0;
                socklen_t len = sizeof(so_error);
                // SO_ERROR tells whether the non-blocking connect failed; a nonzero value ends the
                // connection.
                getsockopt(w.connection->upstream_fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
                if (so_error != 0) w.connection->failed = true;
                else if (revents & POLLOUT) w.connection->connecting = false;
            } else if (revents & POLLERR) {
                w.connection->failed = true;
            } else if (revents & (POLLIN | POLLHUP)) {
                _read_pipe(*w.connection, 1, now);
            }
            break;
        }
    }
    // New flows and connections come last, so the watches above still point at live ones.
    if (udp_ready) _read_udp_clients(now);
    if (accept_ready) _accept_tcp();

    // The clock is read again after the reads, so items queued with zero delay leave in this same
    // turn.
    const int64_t release_at = _now_us();
    _release_datagrams(release_at);
    for (auto& c : _connections)
        for (int d = 0; d < 2; ++d) _write_pipe(*c, d, release_at);
    _finish_connections();
    _expire_flows(release_at);
}

// UDP

uint64_t KD_Relay::_flow_for(const Address& client, int64_t now) {
    // Returns 0 when no upstream socket can be made or connected; the caller counts that datagram
    // as overflow.
    const std::string key = key_of(client.addr, client.len);
    const auto known = _flow_by_client.find(key);
    if (known != _flow_by_client.end()) return known->second;
    // At capacity the least recently active flow is closed by a linear scan; its queued datagrams
    // then find no flow and count as overflow.
    if (_flows.size() >= MAX_UDP_CLIENTS) {
        const auto oldest = std::min_element(_flows.begin(), _flows.end(), [](const auto& a, const auto& b) {
            return a.second.last_active_us < b.second.last_active_us;
        });
        _close_flow(oldest->first);
    }
    UdpFlow flow;
    flow.client = client;
    flow.last_active_us = now;
    flow.upstream_fd = socket(_target.addr.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (flow.upstream_fd < 0) return 0;
    // A connected UDP socket takes replies only from the target and reports a refused port as
    // ECONNREFUSED.
    if (connect(flow.upstream_fd, reinterpret_cast<const sockaddr*>(&_target.addr), _target.len) != 0) {
        close_fd(flow.upstream_fd);
        return 0;
    }
    const uint64_t id = _next_flow_id++;
    _flows.emplace(id, flow);
    _flow_by_client.emplace(key, id);
    ++_counters.udp_clients;
    return id;
}

void KD_Relay::_close_flow(uint64_t flow_id) {
    const auto flow = _flows.find(flow_id);
    if (flow == _flows.end()) return;
    _flow_by_client.erase(key_of(flow->second.client.addr, flow->second.client.len));
    close_fd(flow->second.upstream_fd);
    _flows.erase(flow);
}

void KD_Relay::_expire_flows(int64_t now) {
    // The idle scan runs at most once a second.
    if (now < _next_expiry_us) return;
    _next_expiry_us = now + 1000000;
    std::vector<uint64_t> idle;
    for (const auto& [id, flow] : _flows)
        if (now - flow.last_active_us > int64_t{UDP_IDLE_SECONDS} * 1000000) idle.push_back(id);
    for (const uint64_t id : idle) _close_flow(id);
}

void KD_Relay::_read_udp_clients(int64_t now) {
    // 65536 bytes holds any UDP payload, so nothing is truncated.
    std::vector<uint8_t> buffer(MAX_DATAGRAM);
    for (int i = 0; i < READS_PER_POLL; ++i) {
        Address from;
        from.len = sizeof(from.addr);
        const ssize_t n =
            recvfrom(_udp_fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from.addr), &from.len);
        if (n < 0) {
            // An interrupted read still uses one of the READS_PER_POLL turns.
            if (errno == EINTR) continue;
            return;
        }
        const uint64_t id = _flow_for(from, now);
        if (id == 0) {
            ++_counters.udp_overflow[0];
            continue;
        }
        _flows.at(id).last_active_us = now;
        _queue_datagram(0, id, buffer.data(), static_cast<size_t>(n), now);
    }
}

void KD_Relay::_read_udp_upstream(uint64_t flow_id, UdpFlow& flow, int64_t now) {
    std::vector<uint8_t> buffer(MAX_DATAGRAM);
    for (int i = 0; i < READS_PER_POLL; ++i) {
        const ssize_t n = recv(flow.upstream_fd, buffer.data(), buffer.size(), 0);
        if (n < 0) {
            // An earlier datagram found no listener: the error is reported once, then cleared.
            if (errno == EINTR || errno == ECONNREFUSED) continue;
            return;
        }
        flow.last_active_us = now;
        _queue_datagram(1, flow_id, buffer.data(), static_cast<size_t>(n), now);
    }
}

void KD_Relay::_queue_datagram(int direction, uint64_t flow_id, const uint8_t* data, size_t size, int64_t now) {
    bool drop = false;
    const int64_t release = now + _release_time(direction, true, drop);
    // Loss is drawn before the byte cap, so a lost datagram never takes queue space.
    if (drop) {
        ++_counters.udp_lost[direction];
        return;
    }
    if (_udp_queued[direction] + size > MAX_UDP_QUEUED_BYTES) {
        ++_counters.udp_overflow[direction];
        return;
    }
    _udp_queued[direction] += size;
    // The sequence number keeps keys unique and keeps equal release times in arrival order.
    _datagrams.emplace(std::make_pair(release, _next_sequence++),
                       Datagram{direction, flow_id, std::vector<uint8_t>(data, data + size)});
}

void KD_Relay::_release_datagrams(int64_t now) {
    while (!_datagrams.empty() && _datagrams.begin()->first.first <= now) {
        // extract moves the node out, so the bytes are not copied.
        const Datagram d = std::move(_datagrams.extract(_datagrams.begin()).mapped());
        _udp_queued[d.direction] -= d.bytes.size();
        const auto flow = _flows.find(d.flow_id);
        ssize_t sent = -1;
        // Client datagrams go out on the flow's connected socket; replies go out from the
        // listening socket, so the client hears from the address it sent to.
        if (flow != _flows.end() && d.direction == 0) {
            sent = send(flow->second.upstream_fd, d.bytes.data(), d.bytes.size(), 0);
        } else if (flow != _flows.end()) {
            const Address& to = flow->second.client;
            sent = sendto(_udp_fd, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to.addr),
                          to.len);
        }
        // A failed send and a flow closed meanwhile both count as overflow.
        if (sent < 0) ++_counters.udp_overflow[d.direction];
        else ++_counters.udp_forwarded[d.direction];
    }
}

// TCP

void KD_Relay::_accept_tcp() {
    for (;;) {
        // Accepts until the backlog is empty (EAGAIN) or a real error.
        const int fd = accept4(_tcp_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // Beyond the limit a client is accepted and closed at once, so it sees the end instead of
        // waiting in the backlog.
        if (_connections.size() >= MAX_TCP_CONNECTIONS) {
            ++_counters.tcp_refused;
            close(fd);
            continue;
        }
        auto c = std::make_unique<TcpConnection>();
        c->client_fd = fd;
        c->upstream_fd = socket(_target.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // A non-blocking connect normally returns EINPROGRESS; it completes later, seen through
        // POLLOUT.
        if (c->upstream_fd < 0 ||
            (connect(c->upstream_fd, reinterpret_cast<const sockaddr*>(&_target.addr), _target.len) != 0 &&
             errno != EINPROGRESS)) {
            ++_counters.tcp_failed;
            close_fd(c->upstream_fd);
            close_fd(c->client_fd);
            continue;
        }
        ++_counters.tcp_connections;
        _connections.push_back(std::move(c));
    }
}

void KD_Relay::_read_pipe(TcpConnection& c, int direction, int64_t now) {
    Pipe& p = c.pipes[direction];
    const int from = direction == 0 ? c.client_fd : c.upstream_fd;
    while (!p.eof_read && !c.failed && p.queued < MAX_TCP_QUEUED_BYTES) {
        // A read never passes the cap: with 1000 bytes of room left, at most 1000 are read.
        std::vector<uint8_t> bytes(std::min(TCP_READ_SIZE, MAX_TCP_QUEUED_BYTES - p.queued));
        const ssize_t n = recv(from, bytes.data(), bytes.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (!would_block()) c.failed = true;
            return;
        }
        bool unused = false;
        // Jitter may give a chunk an earlier time than the one before it; the queue is first in,
        // first out, so it still waits for that one (a stream cannot overtake itself).
        const int64_t release = now + _release_time(direction, false, unused);
        // The end of the stream gets its own release time, so the shutdown follows the delayed
        // data.
        if (n == 0) {
            p.eof_read = true;
            p.eof_release_us = release;
            return;
        }
        bytes.resize(static_cast<size_t>(n));
        p.queued += bytes.size();
        p.chunks.push_back(Chunk{release, std::move(bytes), 0});
    }
}

void KD_Relay::_write_pipe(TcpConnection& c, int direction, int64_t now) {
    Pipe& p = c.pipes[direction];
    const int to = direction == 0 ? c.upstream_fd : c.client_fd;
    if (c.failed || (direction == 0 && c.connecting)) return;
    while (!p.chunks.empty() && p.chunks.front().release_us <= now) {
        Chunk& chunk = p.chunks.front();
        // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
        const ssize_t n = send(to, chunk.bytes.data() + chunk.sent, chunk.bytes.size() - chunk.sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (!would_block()) c.failed = true;
            return;
        }
        // A partial send leaves the chunk at the front with its offset advanced; queued falls by
        // the bytes sent.
        chunk.sent += static_cast<size_t>(n);
        p.queued -= static_cast<size_t>(n);
        _counters.tcp_bytes[direction] += static_cast<uint64_t>(n);
        if (chunk.sent == chunk.bytes.size()) p.chunks.pop_front();
    }
    // The end of the stream follows the last byte, once its own delay has passed.
    if (p.chunks.empty() && p.eof_read && !p.shut_written && p.eof_release_us <= now) {
        shutdown(to, SHUT_WR);
        p.shut_written = true;
    }
}

void KD_Relay::_finish_connections() {
    std::erase_if(_connections, [&](std::unique_ptr<TcpConnection>& c) {
        // A connection ends once both directions are shut, or at once on failure; closing both
        // sockets discards any bytes still queued.
        const bool done = c->pipes[0].shut_written && c->pipes[1].shut_written;
        if (!done && !c->failed) return false;
        if (c->failed) ++_counters.tcp_failed;
        close_fd(c->client_fd);
        close_fd(c->upstream_fd);
        return true;
    });
}
