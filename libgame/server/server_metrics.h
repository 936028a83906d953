// The match server's figures for Prometheus, on a small HTTP endpoint ("GET /metrics") that a
// launch setting opens, on loopback unless told otherwise. It is polled from the frame loop
// through the networking adapter and an answer is a few hundred bytes of counters written on
// the spot, so a scrape never waits on the scraper nor holds up a tick.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "kavel/kv_metrics.h"
#include "kavel/netio/kv_netio.h"
#include "libgame/net/server/kelnet_transport_stats.h"

// What the server has done so far, gathered when a scrape comes.
struct Server_MetricFigures {
    KelNet_TransportStats udp;
    KelNet_TransportStats websocket;
    size_t udp_peers = 0;
    size_t websocket_peers = 0;
    size_t human_players = 0;
    size_t computer_players = 0;
    uint64_t snapshots_sent = 0;
    int64_t games_played = 0;
};

class Server_Metrics {
public:
    // Upper bounds of the tick-time buckets, in seconds; one fixed step is 16.7 ms.
    static constexpr double TICK_BUCKETS[] = {0.00025, 0.0005, 0.001, 0.002, 0.004, 0.008, 0.0167, 0.033, 0.1};

    // The listener's URL for the setting's value: "HOST:PORT", or a bare port on 127.0.0.1; port
    // 0 lets the system choose. None when the value is neither.
    static std::optional<kv_str> listen_url(const kv_str& setting);

    explicit Server_Metrics(std::function<Server_MetricFigures()> figures);
    // Listens on the setting's address and prints where; false (reported) when it cannot, and
    // the server plays on without figures.
    bool listen(const kv_str& setting);
    uint16_t port() const { return _listener ? _listener->local_port() : 0; }

    // The time one fixed step took, from the start of its tick to the end of its snapshots.
    void observe_tick(double seconds) { _tick_seconds.observe(seconds); }
    // Every frame: answers the scrapes that arrived. Never waits.
    void frame_step() { _manager.poll(); }

    // The whole exposition, as a scrape gets it.
    kv_str render() const;

private:
    void _on_event(const kv_NetEvent& event);

    std::function<Server_MetricFigures()> _figures;
    kv_Histogram _tick_seconds;
    kv_NetManager _manager;
    kv_NetConn* _listener = nullptr;
};
