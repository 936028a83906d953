// A network simulator between game clients and a match server: it listens on one port number
// for UDP and TCP, forwards everything to the target and holds each datagram or TCP chunk back
// by a seeded delay and jitter, and drops or reorders a share of the datagrams. Tests and
// benchmarks poll it in-process; `keldrift-relay` wraps it in a program.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

struct KD_RelayConfig {
    std::string listen_host = "127.0.0.1";
    uint16_t listen_port = 0;  // 0: the system picks one (the same number for UDP and TCP)
    std::string target_host = "127.0.0.1";
    uint16_t target_port = 0;
    int delay_ms = 0;    // one way, in each direction
    int jitter_ms = 0;   // each datagram or chunk: delay + uniform in [-jitter, +jitter], never below 0
    double loss_percent = 0.0;     // UDP only
    double reorder_percent = 0.0;  // UDP only: held back past the datagrams that follow it
    uint64_t seed = 1;
};

// Index 0 is client to server ("up"), 1 is server to client ("down").
struct KD_RelayCounters {
    uint64_t udp_forwarded[2] = {0, 0};
    uint64_t udp_lost[2] = {0, 0};      // dropped by the loss setting
    uint64_t udp_overflow[2] = {0, 0};  // dropped because the queue was full or the socket refused
    uint64_t udp_clients = 0;           // client addresses seen (each got its own upstream socket)
    uint64_t tcp_bytes[2] = {0, 0};
    uint64_t tcp_connections = 0;  // accepted and relayed
    uint64_t tcp_refused = 0;      // accepted beyond the connection limit and closed at once
    uint64_t tcp_failed = 0;       // the target refused or an error ended the connection
};

class KD_Relay {
public:
    static constexpr size_t MAX_UDP_CLIENTS = 256;
    static constexpr int UDP_IDLE_SECONDS = 60;
    static constexpr size_t MAX_UDP_QUEUED_BYTES = 8 * 1024 * 1024;  // per direction
    static constexpr size_t MAX_TCP_CONNECTIONS = 64;
    static constexpr size_t MAX_TCP_QUEUED_BYTES = 512 * 1024;  // per connection and direction

    explicit KD_Relay(KD_RelayConfig config);
    ~KD_Relay();
    KD_Relay(const KD_Relay&) = delete;
    KD_Relay& operator=(const KD_Relay&) = delete;

    // Resolves the target and listens; false with the reason in `error`.
    bool start(std::string& error);
    // The port UDP and TCP listen on, once started.
    uint16_t port() const { return _port; }
    // Accepts, reads and releases whatever is due, waiting for sockets at most `timeout_ms`.
    void poll(int timeout_ms);
    const KD_RelayCounters& counters() const { return _counters; }
    const KD_RelayConfig& config() const { return _config; }

private:
    struct Address {
        sockaddr_storage addr{};
        socklen_t len = 0;
    };
    struct UdpFlow {
        Address client;
        int upstream_fd = -1;
        int64_t last_active_us = 0;
    };
    struct Datagram {
        int direction = 0;
        uint64_t flow_id = 0;
        std::vector<uint8_t> bytes;
    };
    struct Chunk {
        int64_t release_us = 0;
        std::vector<uint8_t> bytes;
        size_t sent = 0;
    };
    // One direction of a TCP connection: bytes read from `from`, written to `to` in order.
    struct Pipe {
        std::deque<Chunk> chunks;
        size_t queued = 0;
        bool eof_read = false;
        int64_t eof_release_us = 0;  // the end of stream is passed on no earlier than this
        bool shut_written = false;
    };
    struct TcpConnection {
        int client_fd = -1;
        int upstream_fd = -1;
        bool connecting = true;
        bool failed = false;
        Pipe pipes[2];  // index as the counters: 0 client to server, 1 server to client
    };

    int64_t _now_us() const;
    int64_t _release_time(int direction, bool datagram, bool& drop);
    int64_t _next_due_us() const;
    void _accept_tcp();
    void _read_udp_clients(int64_t now);
    void _read_udp_upstream(uint64_t flow_id, UdpFlow& flow, int64_t now);
    void _queue_datagram(int direction, uint64_t flow_id, const uint8_t* data, size_t size, int64_t now);
    void _release_datagrams(int64_t now);
    uint64_t _flow_for(const Address& client, int64_t now);
    void _expire_flows(int64_t now);
    void _close_flow(uint64_t flow_id);
    void _read_pipe(TcpConnection& c, int direction, int64_t now);
    void _write_pipe(TcpConnection& c, int direction, int64_t now);
    void _finish_connections();

    KD_RelayConfig _config;
    KD_RelayCounters _counters;
    Address _target;
    uint16_t _port = 0;
    int _udp_fd = -1;
    int _tcp_fd = -1;
    std::mt19937_64 _random[2];  // one per direction, so that one direction's draws do not shift the other's

    std::unordered_map<uint64_t, UdpFlow> _flows;
    std::map<std::string, uint64_t> _flow_by_client;
    uint64_t _next_flow_id = 1;
    int64_t _next_expiry_us = 0;
    // Datagrams by release time; the sequence number keeps equal times in arrival order.
    std::map<std::pair<int64_t, uint64_t>, Datagram> _datagrams;
    uint64_t _next_sequence = 0;
    size_t _udp_queued[2] = {0, 0};

    std::vector<std::unique_ptr<TcpConnection>> _connections;
};
