/*
 * Implements a polling loop with a deadline, a WebSocket client on the engine's network manager,
 * and a raw TCP socket. The WebSocket callback records every event type, keeps the data of each
 * message, and clears conn when the connection closes. The raw socket connects while blocking,
 * then switches to non-blocking mode so that read_some can drain it. upgrade uses both: it sends a
 * handshake and runs kd_pump_until with the caller's step until the answer's headers arrive.
 */
#include "tests/support/net_clients.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

bool kd_pump_until(const std::function<bool()>& done, const std::function<void()>& step, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        step();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A last check after the deadline, so a condition met during the final sleep still counts.
    return done();
}

void kd_WSClient::connect(const std::string& url, const kv_NetTLS* tls, const kv_NetLimits& limits) {
    conn = manager.ws_connect(
        url,
        [this](const kv_NetEvent& event) {
            events.push_back(event.type);
            if (event.type == kv_NetEventType::ws_msg) {
                // The message bytes are copied into messages, and binary gets the matching flag at
                // the same index.
                messages.emplace_back(event.data, event.data + event.size);
                binary.push_back(event.binary);
            }
            // Once closed, send returns false because conn is null.
            if (event.type == kv_NetEventType::close) conn = nullptr;
        },
        limits, tls);
}

bool kd_WSClient::open() const {
    // Open means a ws_open event was seen and no close event since.
    return std::find(events.begin(), events.end(), kv_NetEventType::ws_open) != events.end() && !closed();
}

bool kd_WSClient::closed() const {
    return std::find(events.begin(), events.end(), kv_NetEventType::close) != events.end();
}

bool kd_WSClient::send(const std::vector<uint8_t>& bytes, bool is_binary) {
    return conn && conn->send_ws(bytes.data(), bytes.size(), is_binary);
}

kd_RawSocket::~kd_RawSocket() {
    if (fd >= 0) close(fd);
}

bool kd_RawSocket::connect(uint16_t port, const std::string& from) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    if (!from.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1) return false;
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return false;
    // Non-blocking mode is set only after connect, so connect waits for the handshake to finish,
    // while read_some never blocks.
    return fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
}

bool kd_RawSocket::send(const std::string& bytes) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error rather than SIGPIPE; a partial send
    // counts as failure.
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool kd_RawSocket::read_some(std::string& into) {
    char chunk[4096];
    for (;;) {
        const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n > 0) {
            into.append(chunk, static_cast<size_t>(n));
            continue;
        }
        // A return of 0 means the peer closed in order. EAGAIN or EWOULDBLOCK means no more data
        // for now while the connection is still alive; any other error counts as closed.
        if (n == 0) return false;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

bool kd_RawSocket::upgrade(const std::function<void()>& step) {
    if (!send("GET /play HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"))
        return false;
    std::string answer;
    bool alive = true;
    // Stops once the response headers end with a blank line or the peer closes. The pump's result
    // is ignored, because the status line decides.
    kd_pump_until([&] { return !alive || answer.find("\r\n\r\n") != std::string::npos; },
                  [&] {
                      step();
                      alive = read_some(answer);
                  });
    // rfind at position 0 tests whether the answer starts with this prefix.
    return answer.rfind("HTTP/1.1 101", 0) == 0;
}
