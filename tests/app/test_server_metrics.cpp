// The match server's metrics endpoint, scraped during a match: one client over UDP and one over
// WebSocket play beside two computer players, and the figures agree with what the clients saw
// (peers, players, bytes each way, world states); a client that leaves, one that is turned away
// and connections that close before their WebSocket upgrade are counted by reason, and the game
// that ends is counted once.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "kavel/kv_metrics.h"
#include "libgame/net/kelnet_msg.h"
#include "libgame/server/server_metrics.h"
#include "tests/support/kelnet_packets.h"
#include "tests/support/match_clients.h"
#include "tests/support/net_clients.h"
#include "tests/support/test_env.h"

namespace {

using Clock = std::chrono::steady_clock;
using Figures = std::map<std::string, double>;

// One GET on the endpoint, answered while the test polls.
struct Scrape {
    // Each scrape owns its own manager, so a request is only served while this object's poll() is
    // called.
    kv_NetManager manager;
    int status = 0;
    std::string content_type;
    std::string body;
    bool done = false;

    Scrape(uint16_t port, const std::string& path) {
        // The callback captures this, so a Scrape must stay at one address until the request
        // closes; the test keeps each one in a unique_ptr for that reason.
        manager.http_request("http://127.0.0.1:" + std::to_string(port) + path, "GET", {}, "",
                             [this](const kv_NetEvent& e) {
                                 if (e.type == kv_NetEventType::http_response) {
                                     status = e.status;
                                     content_type = e.header("Content-Type");
                                     // The body is kept from the response event, but the scrape
                                     // only counts as finished on the later close event.
                                     body.assign(reinterpret_cast<const char*>(e.data), e.size);
                                 } else if (e.type == kv_NetEventType::close) {
                                     done = true;
                                 }
                             });
    }
    bool poll() {
        manager.poll();
        return done;
    }
};

// "name{labels} value" per sample; every sample's family has a TYPE line before it.
Figures parse(const std::string& text) {
    // Each sample name keeps its label set, so the same family with different labels gives
    // separate keys.
    Figures figures;
    std::istringstream lines(text);
    std::string line;
    std::vector<std::string> typed;
    while (std::getline(lines, line)) {
        // The family name runs from after "# TYPE " to the next space; for example, "# TYPE
        // t_total counter" records "t_total".
        if (line.rfind("# TYPE ", 0) == 0) typed.push_back(line.substr(7, line.find(' ', 7) - 7));
        if (line.empty() || line[0] == '#') continue;
        // The value follows the last space on the line, and everything before it is the key; for
        // example, "keldrift_peers{transport=\"udp\"} 1" maps that key to 1.
        const size_t space = line.rfind(' ');
        const std::string name = line.substr(0, space);
        // This is a prefix match, so "t_seconds_bucket", "_sum" and "_count" samples are covered
        // by the "t_seconds" TYPE line.
        EXPECT_TRUE(std::any_of(typed.begin(), typed.end(), [&](const std::string& f) { return name.rfind(f, 0) == 0; }))
            << line;
        // A later sample with the same key overwrites the earlier one.
        figures[name] = std::stod(line.substr(space + 1));
    }
    return figures;
}

size_t world_states(const kd_MatchClient& client) {
    size_t count = 0;
    // Only packets whose first byte is the world-state message count; empty packets are skipped
    // before their first byte is read.
    for (const PKTByteVector& p : client.packets()) count += !p.empty() && p[0] == MSG_WORLD_STATE;
    return count;
}

// What both clients had seen at one moment.
struct Seen {
    // Byte counts are what the clients received, compared against the server's sent counters.
    size_t udp_bytes = 0;
    size_t websocket_bytes = 0;
    // World states summed over both clients, compared with keldrift_snapshots_sent_total.
    size_t states = 0;
};

std::string sent_bytes(const char* transport) {
    return std::string("keldrift_sent_bytes_total{transport=\"") + transport + "\"}";
}

std::string disconnects(const char* transport, const char* reason) {
    return std::string("keldrift_disconnects_total{transport=\"") + transport + "\",reason=\"" + reason + "\"}";
}

// Connections that close before their upgrade, each from its own loopback address so that
// none waits for its address's share of the connections.
constexpr int PROBES = 40;

// Waits for what the server counted end when this much time has passed.
constexpr auto WAIT_LIMIT = std::chrono::seconds(30);

// The fixture adds nothing to kd_KelNetTest.
class ServerMetrics : public kd_KelNetTest {};

}  // namespace

TEST(ServerMetricsSetting, TheListenSettingIsHostAndPortOrAPortOnLoopback) {
    const std::pair<const char*, std::optional<kv_str>> cases[] = {
        {"9464", "http://127.0.0.1:9464"},   {"0", "http://127.0.0.1:0"},
        {"0.0.0.0:9464", "http://0.0.0.0:9464"}, {"localhost:80", "http://localhost:80"},
        {"", std::nullopt},                  {"65536", std::nullopt},
        {"94a", std::nullopt},               {":9464", std::nullopt},
        {"host:", std::nullopt},             {"a b:1", std::nullopt},
        {"evil/path:1", std::nullopt},       {"user@host:1", std::nullopt},
    };
    for (const auto& [setting, url] : cases) EXPECT_EQ(Server_Metrics::listen_url(setting), url) << setting;
}

TEST(ServerMetricsText, HistogramBucketsAreCumulativeAndCountersWholeNumbers) {
    // The bounds are 0.001 and 0.01; 0.0005 and 0.001 fall in the first bucket (le is inclusive),
    // 0.002 in the second, and 0.5 only in +Inf, giving cumulative counts of 2, 3 and 4.
    kv_Histogram histogram({0.001, 0.01});
    for (const double v : {0.0005, 0.001, 0.002, 0.5}) histogram.observe(v);
    kv_MetricsText text;
    text.family("t_total", kv_MetricsText::Type::counter, "A counter.");
    // The counter must print as 12345678901, with no exponent or decimal point.
    text.sample("t_total", 12345678901.0, "kind=\"a\"");
    text.histogram("t_seconds", "A histogram.", histogram);
    EXPECT_EQ(text.text(),
              "# HELP t_total A counter.\n# TYPE t_total counter\nt_total{kind=\"a\"} 12345678901\n"
              "# HELP t_seconds A histogram.\n# TYPE t_seconds histogram\n"
              "t_seconds_bucket{le=\"0.001\"} 2\nt_seconds_bucket{le=\"0.01\"} 3\nt_seconds_bucket{le=\"+Inf\"} 4\n"
              "t_seconds_sum 0.5035\nt_seconds_count 4\n");
}

TEST_F(ServerMetrics, FiguresScrapedDuringAMatchAgreeWithWhatTheClientsSaw) {
    kd_TempDir dir;
    const std::string config = dir.path() + "/launch.xcf";
    // Port 0 for both the game and the metrics listener lets the system choose, so all three ports
    // are read back from the server's output.
    std::ofstream(config) << R"({"hostSettings": {"port": 0, "metricsListen": "0"},
        "gameSettings": {"map_VFS": "m_duel01", "computerPlayers": 2, "computerPlayerLevel": 3, "roundTimeLimit": 10}})";
    const std::regex ready("match server ready: map m_duel01, UDP port ([0-9]+), WebSocket port ([0-9]+)");
    const std::regex metrics("\\[SERVER\\]: metrics on http://127\\.0\\.0\\.1:([0-9]+)/metrics");

    // Phases run strictly in this order; the ASSERT after the run prints the number of the phase
    // the run stopped in.
    enum class Phase { start, playing, scraping, draining, turning_away, scraping_again, game, scraping_last, done };
    Phase phase = Phase::start;
    uint16_t udp_port = 0, websocket_port = 0, metrics_port = 0;
    kd_UdpMatchClient udp, turned_away;
    kd_WebSocketMatchClient websocket;
    bool versions_sent = false;
    std::unique_ptr<Scrape> scrape, not_found;
    Seen before, after;
    Figures scraped;
    std::string during, during_type, after_leaving, at_end;
    size_t results_at_end = 0;
    Clock::time_point since;

    auto seen = [&] {
        return Seen{udp.bytes_received(), websocket.bytes_received(), world_states(udp) + world_states(websocket)};
    };
    auto next = [&](Phase p) {
        phase = p;
        since = Clock::now();
    };
    auto waited_too_long = [&] { return Clock::now() - since >= WAIT_LIMIT; };
    // Everything the server had sent when it was scraped has reached the clients.
    auto arrived = [&](const Seen& s) {
        return s.udp_bytes >= scraped.at(sent_bytes("udp")) && s.websocket_bytes >= scraped.at(sent_bytes("websocket")) &&
               s.states >= scraped.at("keldrift_snapshots_sent_total");
    };
    // The WebSocket client's departure, the turned-away client and the probes are counted.
    auto departures_counted = [&](const Figures& f) {
        return f.at(disconnects("websocket", "left")) >= 1 && f.at(disconnects("udp", "rejected")) >= 1 &&
               f.at(disconnects("websocket", "before_upgrade")) >= PROBES;
    };
    // Returning true ends the run; the early returns of true on a failed connect leave phase short
    // of done, which the ASSERT reports.
    auto step = [&](const std::string& output) {
        if (phase == Phase::start) {
            std::smatch g, m;
            // Both the ready line and the metrics line must have appeared before any client
            // connects.
            if (!std::regex_search(output, g, ready) || !std::regex_search(output, m, metrics)) return false;
            udp_port = static_cast<uint16_t>(std::stoi(g[1]));
            websocket_port = static_cast<uint16_t>(std::stoi(g[2]));
            metrics_port = static_cast<uint16_t>(std::stoi(m[1]));
            if (!udp.connect(udp_port) || !websocket.connect(websocket_port)) return true;
            next(Phase::playing);
        }
        const bool udp_up = udp.service();
        const bool websocket_up = websocket.service();
        switch (phase) {
        case Phase::playing:
            if (udp_up && websocket_up && !versions_sent) {
                udp.send(kelnet_version_message());
                websocket.send(kelnet_version_message());
                versions_sent = true;
            }
            // Sixty world states on each client before scraping makes the scrape fall mid-match,
            // with both players in the game.
            if (world_states(udp) < 60 || world_states(websocket) < 60) return false;
            // These byte and state counts are the lower bound for the server's sent counters at
            // scrape time.
            before = seen();
            scrape = std::make_unique<Scrape>(metrics_port, "/metrics");
            // The root path is scraped beside /metrics to check that it answers 404.
            not_found = std::make_unique<Scrape>(metrics_port, "/");
            next(Phase::scraping);
            return false;
        case Phase::scraping:
            // The non-short-circuit | polls both scrapes on every step, so neither stalls while
            // the other is still pending.
            if (!scrape->poll() | !not_found->poll()) return false;
            during = scrape->body;
            during_type = scrape->content_type;
            scraped = parse(during);
            next(Phase::draining);
            return false;
        case Phase::draining: {
            const Seen now = seen();
            // The clients keep receiving until they hold at least what the scrape said was sent,
            // or until WAIT_LIMIT passes; the upper bound is taken then.
            if (!arrived(now) && !waited_too_long()) return false;
            after = now;
            // Closing here is what should be counted as websocket "left".
            websocket.close();
            for (int i = 0; i < PROBES; ++i) {
                kd_RawSocket probe;
                if (!probe.connect(websocket_port, "127.0.1." + std::to_string(10 + i))) return true;
            }
            if (!turned_away.connect(udp_port)) return true;
            next(Phase::turning_away);
            return false;
        }
        case Phase::turning_away: {
            if (!turned_away.service()) return false;
            // A version message whose three u16 fields are all 1 is sent so that this client is
            // turned away and counted as udp "rejected".
            PKTByteVector outdated{MSG_VERSION};
            for (int i = 0; i < 3; ++i) pkt_append_u16(outdated, 1);
            turned_away.send(outdated);
            scrape = std::make_unique<Scrape>(metrics_port, "/metrics");
            next(Phase::scraping_again);
            return false;
        }
        case Phase::scraping_again:
            // The turned-away client keeps being serviced so it can take the server's answer.
            turned_away.service();
            if (!scrape->poll()) return false;
            after_leaving = scrape->body;
            // Scraped again until the server has counted them all.
            if (!departures_counted(parse(after_leaving)) && !waited_too_long()) {
                scrape = std::make_unique<Scrape>(metrics_port, "/metrics");
                return false;
            }
            next(Phase::game);
            return false;
        case Phase::game:
            // The computer players end the game; its results (one list per game) are printed then.
            results_at_end = kd_count_of(output, "[{\"user_id\"");
            if (results_at_end == 0) return false;
            scrape = std::make_unique<Scrape>(metrics_port, "/metrics");
            next(Phase::scraping_last);
            return false;
        case Phase::scraping_last:
            if (!scrape->poll()) return false;
            at_end = scrape->body;
            next(Phase::done);
            return true;
        case Phase::start:
        case Phase::done:
            break;
        }
        return phase == Phase::done;
    };
    const kd_ProcessResult r = kd_run_process_driven({KD_KELDRIFT_BIN, "--server", "--headless", "--launch-config", config},
                                                     {"XDG_DATA_HOME=" + dir.path()}, step, SIGTERM, 240000);
    EXPECT_EQ(r.exit_status, 0) << r.output;
    ASSERT_EQ(phase, Phase::done) << "stopped in phase " << static_cast<int>(phase) << "\n" << r.output;
    EXPECT_EQ(during_type, kv_MetricsText::CONTENT_TYPE);
    EXPECT_EQ(not_found->status, 404);

    const Figures d = parse(during);
    // One peer per transport and two humans, beside the two configured computer players.
    EXPECT_EQ(d.at("keldrift_peers{transport=\"udp\"}"), 1);
    EXPECT_EQ(d.at("keldrift_peers{transport=\"websocket\"}"), 1);
    EXPECT_EQ(d.at("keldrift_players{kind=\"human\"}"), 2);
    EXPECT_EQ(d.at("keldrift_players{kind=\"computer\"}"), 2);
    // All that the clients sent had arrived; what the server had sent lies between what the
    // clients had received before the scrape and a second after it.
    EXPECT_EQ(d.at("keldrift_received_bytes_total{transport=\"udp\"}"), udp.bytes_sent());
    EXPECT_EQ(d.at("keldrift_received_bytes_total{transport=\"websocket\"}"), websocket.bytes_sent());
    const std::tuple<const char*, size_t, size_t> sent[] = {
        {"keldrift_sent_bytes_total{transport=\"udp\"}", before.udp_bytes, after.udp_bytes},
        {"keldrift_sent_bytes_total{transport=\"websocket\"}", before.websocket_bytes, after.websocket_bytes},
        {"keldrift_snapshots_sent_total", before.states, after.states},
    };
    for (const auto& [name, low, high] : sent) {
        // The server's sent count must lie between the clients' received counts before the scrape
        // and after draining.
        EXPECT_GE(d.at(name), low) << name;
        EXPECT_LE(d.at(name), high) << name;
    }
    // No game had ended by the first scrape.
    EXPECT_EQ(d.at("keldrift_games_played_total"), 0);
    // Every tick was timed: at least the second of world states the clients waited for.
    const double ticks = d.at("keldrift_tick_seconds_count");
    EXPECT_GE(ticks, 60);
    // The +Inf bucket holds every observation, so it must equal the count.
    EXPECT_EQ(d.at("keldrift_tick_seconds_bucket{le=\"+Inf\"}"), ticks);
    EXPECT_GT(d.at("keldrift_tick_seconds_sum"), 0);
    double previous = 0;
    for (const double bound : Server_Metrics::TICK_BUCKETS) {
        char label[64];
        // %g gives the same label text as the metrics writer, for example 0.001 becomes "0.001"; a
        // bound with no matching sample makes at() throw.
        std::snprintf(label, sizeof label, "keldrift_tick_seconds_bucket{le=\"%g\"}", bound);
        EXPECT_GE(d.at(label), previous) << label;
        previous = d.at(label);
    }

    const Figures a = parse(after_leaving);
    EXPECT_EQ(a.at("keldrift_peers{transport=\"websocket\"}"), 0);
    EXPECT_EQ(a.at("keldrift_peers{transport=\"udp\"}"), 1);
    EXPECT_EQ(a.at("keldrift_players{kind=\"human\"}"), 1);
    // Of the twelve transport and reason pairs, only these three may be non-zero.
    const std::map<std::string, double> counted = {{disconnects("websocket", "left"), 1},
                                                   {disconnects("udp", "rejected"), 1},
                                                   {disconnects("websocket", "before_upgrade"), PROBES}};
    for (const char* transport : {"udp", "websocket"}) {
        for (const char* reason : {"left", "rejected", "late_version", "send_queue", "unregistered", "before_upgrade"}) {
            const std::string name = disconnects(transport, reason);
            const auto expected = counted.find(name);
            // Any pair not listed in counted must read exactly 0.
            EXPECT_EQ(a.at(name), expected == counted.end() ? 0 : expected->second) << name;
        }
    }
    // Connections that close before their upgrade are ordinary: nothing about them is reported.
    EXPECT_EQ(kd_count_of(r.output, "libgame/net/server/kelnet_host_websocket:"), 0u) << r.output;

    const Figures e = parse(at_end);
    EXPECT_GE(results_at_end, 1u);
    // The games counter must equal the number of results lists printed, so each ended game is
    // counted once.
    EXPECT_EQ(e.at("keldrift_games_played_total"), static_cast<double>(results_at_end)) << r.output;
}
