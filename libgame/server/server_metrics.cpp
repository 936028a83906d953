/*
 * Serves the server's figures as Prometheus text on a small HTTP listener. listen_url turns the
 * launch setting into a URL, listen opens the connection manager on it with tight limits, and each
 * HTTP message that reaches _on_event is routed by its path and method. A GET on /metrics calls
 * render, which asks the figures callback for a fresh snapshot and writes the tick histogram,
 * gauges and counters labelled by transport and disconnect reason. The handler runs through
 * _manager, which frame_step polls.
 */
#include "libgame/server/server_metrics.h"

#include <charconv>
#include <iterator>

#include "kavel/kv_msg.h"

namespace {

// Builds one label pair; "udp" gives transport="udp", and callers append further pairs after a
// comma.
kv_str transport_label(const char* transport) { return kv_str("transport=\"") + transport + "\""; }

}  // namespace

std::optional<kv_str> Server_Metrics::listen_url(const kv_str& setting) {
    const size_t colon = setting.rfind(':');
    const kv_str host = colon == kv_str::npos ? "127.0.0.1" : setting.substr(0, colon);
    const kv_str port_text = colon == kv_str::npos ? setting : setting.substr(colon + 1);
    uint16_t port = 0;
    const char* end = port_text.data() + port_text.size();
    // from_chars must use up the whole port text and fit in uint16_t, so "9100x" or "70000" are
    // refused.
    const auto [last, error] = std::from_chars(port_text.data(), end, port);
    // An empty host (":9100") or an empty port ("host:") is refused as well.
    if (host.empty() || port_text.empty() || error != std::errc() || last != end) return std::nullopt;
    // Spaces, control bytes, '/', '@' and DEL are refused, so the host cannot add a path, a user
    // part or raw bytes to the URL.
    for (const char c : host)
        if (c <= ' ' || c == '/' || c == '@' || c == 0x7f) return std::nullopt;
    // The port is written back from the parsed number, so "09100" comes out as 9100.
    return "http://" + host + ":" + std::to_string(port);
}

// The histogram's bucket bounds are copied from TICK_BUCKETS.
Server_Metrics::Server_Metrics(std::function<Server_MetricFigures()> figures)
    : _figures(std::move(figures)), _tick_seconds({std::begin(TICK_BUCKETS), std::end(TICK_BUCKETS)}) {}

bool Server_Metrics::listen(const kv_str& setting) {
    const std::optional<kv_str> url = listen_url(setting);
    if (!url) {
        kv_print("[SERVER]: \"metricsListen\" \"%s\" is neither HOST:PORT nor a port; no metrics are served\n",
                 setting.c_str());
        return false;
    }
    // A scraper asks for one short page now and then: a few connections with small requests.
    kv_NetLimits limits;
    limits.max_connections = 8;
    // One address holding every socket it can still leaves the scraper room, and a socket that
    // never asks goes soon.
    limits.max_connections_per_address = 4;
    limits.silent_timeout_ms = 2000;
    limits.max_message_size = 8 * 1024;
    limits.max_queued_bytes = 256 * 1024;
    limits.handshake_timeout_ms = 5000;
    limits.idle_timeout_ms = 5000;
    // The handler captures this, so events must only arrive while this object lives; the manager
    // is a member and goes with it.
    _listener = _manager.listen(*url, [this](const kv_NetEvent& event) { _on_event(event); }, limits);
    if (!_listener) {
        kv_print("[SERVER]: cannot serve metrics on %s (another program may be using the port); playing on "
                 "without them\n",
                 url->c_str());
        return false;
    }
    const kv_str host = url->substr(0, url->rfind(':'));
    kv_print("[SERVER]: metrics on %s:%u/metrics\n", host.c_str(), static_cast<unsigned>(port()));
    return true;
}

void Server_Metrics::_on_event(const kv_NetEvent& event) {
    // Only HTTP messages are answered; every other event type is ignored.
    if (event.type != kv_NetEventType::http_msg) return;
    // The query string is dropped, so "/metrics?x=1" is served like "/metrics"; without a '?',
    // find gives npos and the whole target is kept.
    const kv_str path = event.target.substr(0, event.target.find('?'));
    if (path != "/metrics")
        event.conn->respond_http(404, "text/plain", "not found\n");
    else if (event.method != "GET")
        event.conn->respond_http(405, "text/plain", "only GET\n");
    else
        event.conn->respond_http(200, kv_MetricsText::CONTENT_TYPE, render());
}

// Every scrape calls _figures afresh, so each value is current at the moment of the request.
kv_str Server_Metrics::render() const {
    const Server_MetricFigures f = _figures();
    using Type = kv_MetricsText::Type;
    kv_MetricsText text;
    text.histogram("keldrift_tick_seconds", "Time one fixed step took, from the tick's start to its last snapshot.",
                   _tick_seconds);

    text.family("keldrift_players", Type::gauge, "Players in the game, by kind.");
    text.sample("keldrift_players", static_cast<double>(f.human_players), "kind=\"human\"");
    text.sample("keldrift_players", static_cast<double>(f.computer_players), "kind=\"computer\"");

    text.family("keldrift_peers", Type::gauge, "Connected clients, by transport.");
    text.sample("keldrift_peers", static_cast<double>(f.udp_peers), transport_label("udp"));
    text.sample("keldrift_peers", static_cast<double>(f.websocket_peers), transport_label("websocket"));

    // Pairs each label with its stats, so the three per-transport families below are written from
    // one table in the same order.
    const std::pair<const char*, const KelNet_TransportStats*> transports[] = {{"udp", &f.udp},
                                                                                {"websocket", &f.websocket}};
    text.family("keldrift_received_bytes_total", Type::counter,
                "Bytes of game messages received from clients, by transport (without transport headers).");
    for (const auto& [name, stats] : transports)
        text.sample("keldrift_received_bytes_total", static_cast<double>(stats->bytes_in), transport_label(name));
    text.family("keldrift_sent_bytes_total", Type::counter,
                "Bytes of game messages sent to clients, by transport (without transport headers).");
    for (const auto& [name, stats] : transports)
        text.sample("keldrift_sent_bytes_total", static_cast<double>(stats->bytes_out), transport_label(name));

    text.family("keldrift_snapshots_sent_total", Type::counter, "World states sent to clients.");
    text.sample("keldrift_snapshots_sent_total", static_cast<double>(f.snapshots_sent));
    text.family("keldrift_games_played_total", Type::counter, "Games played to their end.");
    text.sample("keldrift_games_played_total", static_cast<double>(f.games_played));

    text.family("keldrift_disconnects_total", Type::counter, "Client connections that ended, by transport and reason.");
    // Writes one sample for each transport and each disconnect slot. The slot index is cast to
    // KelNet_Disconnect to get its name, so the array's order follows the enum's.
    for (const auto& [name, stats] : transports) {
        for (size_t i = 0; i < stats->disconnects.size(); ++i) {
            const char* reason = kelnet_disconnect_name(static_cast<KelNet_Disconnect>(i));
            text.sample("keldrift_disconnects_total", static_cast<double>(stats->disconnects[i]),
                        transport_label(name) + ",reason=\"" + reason + "\"");
        }
    }
    return text.text();
}
