// The dedicated match server under a full match: the Release `keldrift --server --headless`
// runs as a child process with one computer player, and 24 simulated players join over real
// UDP on 127.0.0.1, each sending one input record every 1/60 s. Once the game is in progress,
// a window of play is measured:
// - the server's CPU time per tick (utime + stime from /proc over the window, divided by the
//   ticks the window held), compared with the goal of 1 ms;
// - the bytes each client received per second (all that the server sends it), compared with
//   what full snapshots need: one world-state message with all 25 characters and the bullets
//   seen, 60 times a second;
// - with world states in the written format, as differences (every player asks for them and
//   decodes each one; a refused difference is counted), and as differences with every player
//   predicting its own character (its shots judged where it saw its targets);
// - the snapshot passes as the server's statistics report gives them at shutdown (the last
//   tick's "encode_world_state__UDP" and "__TCP" of class Sim_WorldSpace).
// A second benchmark measures what one client receives while computer players fight.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/match_players.h"
#include "libgame/net/kelnet_compact.h"
#include "libgame/net/kelnet_msg.h"

namespace {

constexpr int PLAYERS = 24;
constexpr double WINDOW_SECONDS = 10.0;
constexpr double FIGHT_WINDOW_SECONDS = 20.0;
constexpr double STEP_SECONDS = 1.0 / 60.0;

// The server as a child process whose standard output and error this program reads.
class ServerProcess {
public:
    ~ServerProcess() {
        if (_pid > 0) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
        }
        if (_out >= 0) close(_out);
    }

    bool start(const std::vector<std::string>& args, const std::string& data_home) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        _pid = fork();
        if (_pid < 0) return false;
        if (_pid == 0) {
            dup2(fds[1], STDOUT_FILENO);
            dup2(fds[1], STDERR_FILENO);
            close(fds[0]);
            close(fds[1]);
            // The game finds assets/ and cfg/ below the working directory.
            if (chdir(KD_SOURCE_DIR) != 0) _exit(127);
            setenv("XDG_DATA_HOME", data_home.c_str(), 1);
            std::vector<char*> argv;
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        _out = fds[0];
        fcntl(_out, F_SETFL, fcntl(_out, F_GETFL) | O_NONBLOCK);
        return true;
    }

    // Takes in whatever the server has written since the last call.
    const std::string& output() {
        char buffer[4096];
        ssize_t n;
        while (_out >= 0 && (n = read(_out, buffer, sizeof(buffer))) > 0) _output.append(buffer, static_cast<size_t>(n));
        return _output;
    }

    // The server's user plus system CPU time so far, in seconds.
    double cpu_seconds() const {
        std::ifstream stat("/proc/" + std::to_string(_pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The command name may hold spaces: fields are counted after its closing parenthesis.
        const size_t close_paren = text.rfind(')');
        if (close_paren == std::string::npos) return -1.0;
        std::vector<std::string> fields;
        std::istringstream rest(text.substr(close_paren + 2));
        for (std::string field; rest >> field;) fields.push_back(field);
        if (fields.size() < 13) return -1.0;
        // Fields 14 and 15 of the line (utime, stime) are the 12th and 13th after the name.
        const double ticks = std::stod(fields[11]) + std::stod(fields[12]);
        return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

    bool running() {
        if (_pid <= 0) return false;
        int status = 0;
        if (waitpid(_pid, &status, WNOHANG) == _pid) {
            _exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            _pid = -1;
            return false;
        }
        return true;
    }

    void signal(int number) const {
        if (_pid > 0) kill(_pid, number);
    }
    int exit_status() const { return _exit_status; }

private:
    pid_t _pid = -1;
    int _out = -1;
    std::string _output;
    int _exit_status = -1;
};

// The figure a statistics report line gives, in milliseconds ("name(): 0.123/ms"), or -1.
double report_figure(const std::string& report, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(report, m, std::regex(name + R"(\(\): ([0-9.]+)/ms)"))) return -1.0;
    return std::stod(m[1]);
}

// Steps every player once per 1/60 s until `done` answers true or `seconds` have passed.
template <class Done>
bool play(std::vector<kd_MatchPlayer>& players, ServerProcess& server, uint64_t& tick, double seconds, Done done) {
    using clock = std::chrono::steady_clock;
    const auto step = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(STEP_SECONDS));
    const auto end = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    auto next = clock::now();
    while (clock::now() < end) {
        for (kd_MatchPlayer& p : players) p.step(tick);
        ++tick;
        server.output();
        if (done()) return true;
        next += step;
        std::this_thread::sleep_until(next);
    }
    return false;
}

// ENet and the record registry for one benchmark's run.
class NetworkUp {
public:
    NetworkUp() : enet(kelnet_enet_initialize()) { pkt_registry_init(); }
    ~NetworkUp() {
        pkt_registry_shutdown();
        if (enet) kelnet_enet_deinitialize();
    }
    NetworkUp(const NetworkUp&) = delete;
    NetworkUp& operator=(const NetworkUp&) = delete;
    const bool enet;
};

// A launch configuration in a fresh folder, removed with it.
class MatchFolder {
public:
    explicit MatchFolder(const char* game_settings)
        : _dir(std::filesystem::temp_directory_path() / ("kd_bench_match_" + std::to_string(getpid()))) {
        std::filesystem::create_directories(_dir);
        std::ofstream(config()) << R"({"hostSettings": {"port": 0}, "gameSettings": )" << game_settings << "}";
    }
    ~MatchFolder() { std::filesystem::remove_all(_dir); }
    std::string path() const { return _dir.string(); }
    std::string config() const { return (_dir / "launch.xcf").string(); }

private:
    std::filesystem::path _dir;
};

// Starts the server, joins every player and plays until each has seen the game start and one
// more second has passed, so that a measured window holds a running round. False (the state
// told why) when any of it failed.
bool start_match(benchmark::State& state, const MatchFolder& folder, std::vector<kd_MatchPlayer>& players,
                 ServerProcess& server, uint64_t& tick) {
    if (!server.start({KD_KELDRIFT_BIN, "--server", "--headless", "--launch-config", folder.config()}, folder.path())) {
        state.SkipWithError("the server did not start");
        return false;
    }
    const std::regex ready("match server ready: map [a-z0-9_]+, UDP port ([0-9]+)");
    std::smatch m;
    std::string output;
    if (!play(players, server, tick, 60.0, [&] {
            output = server.output();
            return std::regex_search(output, m, ready) || !server.running();
        }) ||
        !server.running()) {
        state.SkipWithError("the server never became ready");
        return false;
    }
    const auto port = static_cast<uint16_t>(std::stoi(m[1]));
    for (kd_MatchPlayer& p : players) p.join(port);
    if (!play(players, server, tick, 30.0, [&] {
            return std::all_of(players.begin(), players.end(),
                               [](const kd_MatchPlayer& p) { return p.saw_status("GAME IN PROGRESS..."); });
        })) {
        state.SkipWithError("not every player saw the game start");
        return false;
    }
    play(players, server, tick, 1.0, [] { return false; });
    return true;
}

// Plays a window of `seconds` and returns its length as measured, with the server's CPU
// milliseconds per tick of `sample` (a player that sees every tick) in `cpu_ms_per_tick`.
double measure_window(std::vector<kd_MatchPlayer>& players, ServerProcess& server, uint64_t& tick, double seconds,
                      const kd_MatchPlayer& sample, double& cpu_ms_per_tick) {
    for (kd_MatchPlayer& p : players) p.reset_counters();
    const double cpu_before = server.cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    play(players, server, tick, seconds, [] { return false; });
    const double cpu_after = server.cpu_seconds();
    const double ticks = static_cast<double>(sample.world_states);
    cpu_ms_per_tick = ticks > 0 ? (cpu_after - cpu_before) * 1000.0 / ticks : -1.0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Stops the server in order and returns all it printed.
std::string stop_match(std::vector<kd_MatchPlayer>& players, ServerProcess& server, uint64_t& tick) {
    server.signal(SIGTERM);
    play(players, server, tick, 20.0, [&] { return !server.running(); });
    return server.output();
}

// 24 scripted players, each on the written format, on differences, or on differences and
// predicting (its inputs numbered and judged where it saw its targets).
void BM_MatchServer24Players(benchmark::State& state) {
    const NetworkUp network;
    if (!network.enet) {
        state.SkipWithError("ENet did not start");
        return;
    }
    const MatchFolder folder(R"({"map_VFS": "m_unnamed04", "computerPlayers": 1, "computerPlayerLevel": 0})");

    for (auto _ : state) {
        ServerProcess server;
        std::vector<kd_MatchPlayer> players;
        for (uint32_t i = 0; i < PLAYERS; ++i) players.emplace_back(i, kd_InputStyle::scripted, 1234u);
        for (kd_MatchPlayer& p : players) {
            p.world_deltas = state.range(0) != 0;
            p.predicting = state.range(1) != 0;
        }
        players[0].measure_snapshots = true;
        uint64_t tick = 0;
        if (!start_match(state, folder, players, server, tick)) break;

        double cpu_ms_per_tick = 0.0;
        const double window = measure_window(players, server, tick, WINDOW_SECONDS, players[0], cpu_ms_per_tick);
        state.SetIterationTime(window);
        const int connected = static_cast<int>(
            std::count_if(players.begin(), players.end(), [](const kd_MatchPlayer& p) { return p.connected(); }));
        const std::string output = stop_match(players, server, tick);

        const kd_MatchPlayer& sample = players[0];
        const double ticks = static_cast<double>(sample.world_states);
        double bytes = 0.0;
        for (const kd_MatchPlayer& p : players) bytes += static_cast<double>(p.bytes_received);
        const double snapshots = std::max(1.0, ticks);

        state.counters["server_cpu_ms_per_tick"] = cpu_ms_per_tick;
        state.counters["ticks"] = ticks;
        state.counters["players_connected"] = connected;
        state.counters["bytes_per_client_s"] = bytes / PLAYERS / window;
        state.counters["world_state_bytes"] = static_cast<double>(sample.world_state_bytes) / snapshots;
        state.counters["characters_per_snapshot"] = static_cast<double>(sample.characters_seen) / snapshots;
        state.counters["bullets_per_snapshot"] = static_cast<double>(sample.bullets_seen) / snapshots;
        state.counters["full_snapshot_bytes"] = static_cast<double>(sample.full_world_state_bytes) / snapshots;
        state.counters["full_snapshot_bytes_per_s"] =
            static_cast<double>(sample.full_world_state_bytes) / snapshots / STEP_SECONDS;
        // Where a client's bytes go, per second.
        const std::pair<const char*, uint8_t> kinds[] = {{"effect", MSG_EFFECT},
                                                        {"compact_effect", MSG_EFFECTS},
                                                        {"move_state", MSG_MOVE_STATE},
                                                        {"sub_serial_state", MSG_SUB_SERIAL_STATE},
                                                        {"weapon_asset_map", MSG_WEAPON_ASSET_MAP},
                                                        {"proximity_cues", MSG_PROXIMITY_CUES}};
        for (const auto& [name, id] : kinds) {
            double kind_bytes = 0.0;
            for (const kd_MatchPlayer& p : players) kind_bytes += static_cast<double>(p.bytes_by_message[id]);
            state.counters[std::string(name) + "_bytes_per_client_s"] = kind_bytes / PLAYERS / window;
        }
        state.counters["encode_udp_ms_last_tick"] = report_figure(output, "encode_world_state__UDP");
        state.counters["encode_tcp_ms_last_tick"] = report_figure(output, "encode_world_state__TCP");
        state.counters["server_exit_status"] = server.exit_status();
        uint64_t refused = 0;
        for (const kd_MatchPlayer& p : players) refused += p.refused_world_deltas;
        state.counters["refused_world_deltas"] = static_cast<double>(refused);

        // The snapshot class of the report, as the server printed it.
        std::istringstream lines(output.substr(std::min(output.size(), output.find("class Sim_WorldSpace:"))));
        for (std::string line; std::getline(lines, line) && (line.starts_with("class Sim") || line.ends_with("/ms"));)
            std::printf("%s\n", line.c_str());
    }
}

// What one client receives in a fought match: 22 computer players of level 2 fight, and two
// probe clients on differences that ask for the clock every step as the game's client does play
// the scripted pattern; the second predicts (and with that agreement takes the compact wire).
// Each probe's bytes per second are given whole and by kind of message.
void BM_MatchServerFighting(benchmark::State& state) {
    const NetworkUp network;
    if (!network.enet) {
        state.SkipWithError("ENet did not start");
        return;
    }
    const MatchFolder folder(R"({"map_VFS": "m_unnamed04", "computerPlayers": 22, "computerPlayerLevel": 2})");

    for (auto _ : state) {
        ServerProcess server;
        std::vector<kd_MatchPlayer> probes;
        for (uint32_t i = 0; i < 2; ++i) {
            probes.emplace_back(i, kd_InputStyle::scripted, 1234u);
            probes[i].world_deltas = true;
            probes[i].clock_requests = true;
        }
        probes[1].predicting = true;
        uint64_t tick = 0;
        if (!start_match(state, folder, probes, server, tick)) break;

        double cpu_ms_per_tick = 0.0;
        const double window = measure_window(probes, server, tick, FIGHT_WINDOW_SECONDS, probes[0], cpu_ms_per_tick);
        state.SetIterationTime(window);
        stop_match(probes, server, tick);

        state.counters["server_cpu_ms_per_tick"] = cpu_ms_per_tick;
        state.counters["ticks"] = static_cast<double>(probes[0].world_states);
        const char* names[] = {"plain", "predicting"};
        for (size_t i = 0; i < probes.size(); ++i) {
            const kd_MatchPlayer& p = probes[i];
            const auto per_s = [&](uint64_t bytes) { return static_cast<double>(bytes) / window; };
            const auto& by = p.bytes_by_message;
            const uint64_t world = by[MSG_WORLD_STATE] + by[MSG_WORLD_DELTA];
            const uint64_t clock = by[MSG_CLOCK_REPLY] + by[MSG_CLOCK_REPLY_COMPACT];
            const uint64_t effects = by[MSG_EFFECT] + by[MSG_EFFECTS];
            const uint64_t moves = by[MSG_MOVE_STATE];
            const std::string prefix = std::string(names[i]) + "_";
            state.counters[prefix + "bytes_s"] = per_s(p.bytes_received);
            state.counters[prefix + "world_bytes_s"] = per_s(world);
            state.counters[prefix + "effect_bytes_s"] = per_s(effects);
            state.counters[prefix + "clock_bytes_s"] = per_s(clock);
            state.counters[prefix + "move_state_bytes_s"] = per_s(moves);
            state.counters[prefix + "other_bytes_s"] = per_s(p.bytes_received - world - clock - effects - moves);
        }
        state.counters["server_exit_status"] = server.exit_status();
    }
}

}  // namespace

BENCHMARK(BM_MatchServer24Players)
    ->ArgNames({"world_deltas", "predicting"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatchServerFighting)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
