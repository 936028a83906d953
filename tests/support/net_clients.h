// Clients for WebSocket tests: one on the engine's adapter, and a raw TCP socket for hostile
// byte sequences. Both are polled by the test's own loop.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kavel/netio/kv_netio.h"

// Steps until `done` holds or the deadline passes; the result is `done` at the end.
bool kd_pump_until(const std::function<bool()>& done, const std::function<void()>& step, int timeout_ms = 5000);

struct kd_WSClient {
    kv_NetManager manager;
    kv_NetConn* conn = nullptr;
    std::vector<kv_NetEventType> events;
    std::vector<std::vector<uint8_t>> messages;
    std::vector<bool> binary;

    void connect(const std::string& url, const kv_NetTLS* tls = nullptr, const kv_NetLimits& limits = {});
    void poll() { manager.poll(); }
    bool open() const;
    bool closed() const;
    bool send(const std::vector<uint8_t>& bytes, bool is_binary = true);
};

// A blocking-free TCP socket to 127.0.0.1.
struct kd_RawSocket {
    int fd = -1;
    ~kd_RawSocket();
    // `from` picks another loopback address to connect from (127.0.0.2 ...).
    bool connect(uint16_t port, const std::string& from = "");
    bool send(const std::string& bytes);
    // Reads whatever is there without waiting; false once the other side has closed.
    bool read_some(std::string& into);
    // Sends a WebSocket upgrade request and waits (stepping `step`) for the 101 answer.
    bool upgrade(const std::function<void()>& step);
};
