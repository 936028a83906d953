// The game client as a whole (`keldrift --connect`) against a real headless match server, both
// started as processes, driven like a player with xdotool (real X key and mouse events through
// XTEST) and watched through the state line that the client prints on F9 and through screenshots
// read back from its window. Screenshots of the menu, a match with its HUD and the results window
// are kept in the build folder.
// GoogleTest comes before Xlib, whose macros (None, Bool) would break its templates.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <stb/stb_image_write.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_env.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child process whose standard output and error go to a file.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, std::string log)
        : _log(std::move(log)) {
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<std::string> env_text(extra_env);
        for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
        std::vector<char*> env;
        for (std::string& e : env_text) env.push_back(e.data());
        env.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, _log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&_pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) _pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (_pid > 0 && !_status) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
        }
    }
    pid_t pid() const { return _pid; }
    std::string output() const { return kd_read_file(_log); }
    // Waits for `pattern` in the output after offset `from`; the first match's groups.
    std::optional<std::smatch> wait_for(const std::regex& pattern, std::chrono::milliseconds timeout,
                                        size_t from = 0) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            _text = output();
            std::smatch m;
            if (_text.size() > from &&
                std::regex_search(_text.cbegin() + static_cast<std::ptrdiff_t>(from), _text.cend(), m, pattern))
                return m;
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }
    void wait() {
        int status = 0;
        if (_pid > 0 && waitpid(_pid, &status, 0) == _pid) _status = status;
    }
    // SIGTERM and the exit status (-1 when it had to be killed after 20 s).
    int stop() {
        if (_pid <= 0) return -1;
        kill(_pid, SIGTERM);
        const auto deadline = Clock::now() + 20s;
        int status = 0;
        while (Clock::now() < deadline) {
            if (waitpid(_pid, &status, WNOHANG) == _pid) {
                _status = status;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(50ms);
        }
        kill(_pid, SIGKILL);
        waitpid(_pid, &status, 0);
        _status = status;
        return -1;
    }

private:
    pid_t _pid = -1;
    std::string _log;
    std::string _text;  // keeps the matched text alive for the smatch
    std::optional<int> _status;
};

// Runs xdotool with the arguments and returns what it printed.
std::string xdotool(const std::vector<std::string>& args, const std::string& scratch) {
    std::vector<std::string> argv{"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    Child tool(argv, {}, scratch);
    tool.wait();
    return tool.output();
}

// One client's state line, as it prints it on F9.
struct ClientState {
    bool menu = true;
    std::string map;
    int peer = 0;
    int shots = 0;
    int results = 0;
    std::string status;
    std::map<int, std::pair<float, float>> characters;
};

std::optional<ClientState> parse_state(const std::string& line) {
    static const std::regex head(
        R"re(client: state: menu (\d), connected \d, map (\w*), peer (-?\d+), shots (\d+) \(last by -?\d+\), results (\d+), status "([^"]*)", characters([^\n]*))re");
    std::smatch m;
    if (!std::regex_search(line, m, head)) return std::nullopt;
    ClientState s;
    s.menu = m[1] == "1";
    s.map = m[2];
    s.peer = std::stoi(m[3]);
    s.shots = std::stoi(m[4]);
    s.results = std::stoi(m[5]);
    s.status = m[6];
    const std::string list = m[7];
    static const std::regex entry(R"((-?\d+)@(-?[\d.]+),(-?[\d.]+))");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), entry); it != std::sregex_iterator(); ++it)
        s.characters[std::stoi((*it)[1])] = {std::stof((*it)[2]), std::stof((*it)[3])};
    return s;
}

class ClientE2E : public ::testing::Test {
protected:
    void SetUp() override {
        x = XOpenDisplay(nullptr);
        ASSERT_NE(x, nullptr) << "no X display (run under xvfb-run)";
        ASSERT_EQ(access("/usr/bin/xdotool", X_OK), 0) << "xdotool is missing: scripts/install-deps.sh";
        // Each process gets the same user data: a windowed client of known size.
        const std::string user = dir.path() + "/KavelGame";
        mkdir(user.c_str(), 0700);
        std::ofstream(user + "/cgame.xcf") << R"({"videoSettings": {"initFullscreen": false}})";
        env = {"XDG_DATA_HOME=" + dir.path(), "ASAN_OPTIONS=detect_leaks=0"};
    }
    void TearDown() override {
        if (x) XCloseDisplay(x);
    }

    std::unique_ptr<Child> start_server(const std::string& launch_json) {
        const std::string config = dir.path() + "/launch.xcf";
        std::ofstream(config) << launch_json;
        auto server = std::make_unique<Child>(
            std::vector<std::string>{KD_KELDRIFT_BIN, "--server", "--headless", "--launch-config", config}, env,
            dir.path() + "/server.log");
        const auto ready = server->wait_for(std::regex("match server ready: .*UDP port ([0-9]+)"), 60s);
        if (ready) port = std::stoi((*ready)[1]);
        return server;
    }

    std::unique_ptr<Child> start_client(const std::string& connect, const std::string& name) {
        return std::make_unique<Child>(std::vector<std::string>{KD_KELDRIFT_BIN, "--connect", connect}, env,
                                       dir.path() + "/" + name + ".log");
    }

    std::string tool(const std::vector<std::string>& args) { return xdotool(args, dir.path() + "/xdotool.out"); }

    // The client's window, once it is mapped.
    std::string window_of(const Child& client) {
        const auto deadline = Clock::now() + 60s;
        while (Clock::now() < deadline) {
            const std::string out = tool({"search", "--onlyvisible", "--pid", std::to_string(client.pid())});
            if (!out.empty()) return out.substr(0, out.find('\n'));
            std::this_thread::sleep_for(100ms);
        }
        return {};
    }

    void focus(const std::string& window) { tool({"windowfocus", "--sync", window}); }

    void key(const std::string& window, const std::string& name) {
        focus(window);
        tool({"keydown", name});
        std::this_thread::sleep_for(100ms);
        tool({"keyup", name});
    }

    // Presses F9 and reads the state line it prints.
    std::optional<ClientState> state(Child& client, const std::string& window) {
        const size_t from = client.output().size();
        key(window, "F9");
        const auto line = client.wait_for(std::regex("client: state: [^\n]*\n"), 10s, from);
        return line ? parse_state((*line)[0]) : std::nullopt;
    }

    // Presses F9 until the state satisfies `wanted`.
    std::optional<ClientState> state_until(Child& client, const std::string& window,
                                           const std::function<bool(const ClientState&)>& wanted,
                                           std::chrono::seconds timeout) {
        const auto deadline = Clock::now() + timeout;
        std::optional<ClientState> s;
        while (Clock::now() < deadline) {
            s = state(client, window);
            if (s && wanted(*s)) return s;
            std::this_thread::sleep_for(200ms);
        }
        return s;
    }

    // The window's pixels, written as a PNG; false when they could not be read.
    bool screenshot(const std::string& window, const std::string& path) {
        const Window w = std::stoul(window);
        XWindowAttributes attrs{};
        if (!XGetWindowAttributes(x, w, &attrs)) return false;
        XImage* image = XGetImage(x, w, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
        if (!image) return false;
        std::vector<unsigned char> rgb(static_cast<size_t>(attrs.width) * attrs.height * 3);
        for (int yy = 0; yy < attrs.height; ++yy)
            for (int xx = 0; xx < attrs.width; ++xx) {
                const unsigned long p = XGetPixel(image, xx, yy);
                unsigned char* out = &rgb[(static_cast<size_t>(yy) * attrs.width + xx) * 3];
                out[0] = static_cast<unsigned char>((p >> 16) & 0xFF);
                out[1] = static_cast<unsigned char>((p >> 8) & 0xFF);
                out[2] = static_cast<unsigned char>(p & 0xFF);
            }
        XDestroyImage(image);
        return stbi_write_png(path.c_str(), attrs.width, attrs.height, 3, rgb.data(), attrs.width * 3) != 0;
    }

    Display* x = nullptr;
    kd_TempDir dir;
    std::vector<std::string> env;
    int port = 0;
};

const std::string SHOT_DIR = KD_BINARY_DIR;

}  // namespace

TEST_F(ClientE2E, BadConnectArgumentLeavesTheClientInTheMenu) {
    auto client = start_client("no-port-here", "client_bad");
    const std::string window = window_of(*client);
    ASSERT_FALSE(window.empty()) << client->output();
    const auto s = state_until(*client, window, [](const ClientState& s) { return s.menu; }, 20s);
    ASSERT_TRUE(s.has_value()) << client->output();
    EXPECT_TRUE(s->menu);
    EXPECT_EQ(s->map, "m_unnamed04");
    EXPECT_EQ(s->status, "Bad --connect argument: expected HOST:PORT.");
    EXPECT_NE(client->output().find("--connect \"no-port-here\" is not HOST:PORT"), std::string::npos);
    EXPECT_TRUE(screenshot(window, SHOT_DIR + "/client_e2e_menu.png"));
    EXPECT_EQ(client->stop(), 0) << client->output();
}

TEST_F(ClientE2E, RefusedConnectionReturnsToTheMenu) {
    // A port that nobody serves: the server started here is stopped again first.
    auto server = start_server(R"({"hostSettings": {"port": 0}, "gameSettings": {"map_VFS": "m_duel01"}})");
    ASSERT_NE(port, 0) << server->output();
    ASSERT_EQ(server->stop(), 0);
    auto client = start_client("127.0.0.1:" + std::to_string(port), "client_refused");
    const std::string window = window_of(*client);
    ASSERT_FALSE(window.empty()) << client->output();
    const auto s = state_until(*client, window, [](const ClientState& s) { return s.status == "Connection failed."; },
                               40s);
    ASSERT_TRUE(s.has_value()) << client->output();
    EXPECT_EQ(s->status, "Connection failed.") << client->output();
    EXPECT_TRUE(s->menu);
    EXPECT_EQ(s->map, "m_unnamed04");
    EXPECT_EQ(client->stop(), 0) << client->output();
}

TEST_F(ClientE2E, ServerGoingAwayReturnsToTheMenu) {
    auto server = start_server(R"({"hostSettings": {"port": 0}, "gameSettings": {"map_VFS": "m_duel01"}})");
    ASSERT_NE(port, 0) << server->output();
    auto client = start_client("127.0.0.1:" + std::to_string(port), "client_lost");
    const std::string window = window_of(*client);
    ASSERT_FALSE(window.empty()) << client->output();
    auto s = state_until(*client, window, [](const ClientState& s) { return !s.menu; }, 30s);
    ASSERT_TRUE(s && !s->menu) << client->output();
    EXPECT_EQ(server->stop(), 0);
    s = state_until(*client, window, [](const ClientState& s) { return s.menu; }, 45s);
    ASSERT_TRUE(s.has_value()) << client->output();
    EXPECT_TRUE(s->menu) << client->output();
    EXPECT_EQ(s->status, "Connection lost.");
    EXPECT_EQ(s->map, "m_unnamed04");
    EXPECT_EQ(client->stop(), 0) << client->output();
}

TEST_F(ClientE2E, JoinsMovesFiresSeesASecondClientFinishesAGameAndLeaves) {
    auto server = start_server(R"({"hostSettings": {"port": 0},
        "gameSettings": {"map_VFS": "m_duel01", "gmode_VFS": "kd_arena", "computerPlayers": 1, "computerPlayerLevel": 0,
                         "roundTimeLimit": 10}})");
    ASSERT_NE(port, 0) << server->output();
    const std::string target = "127.0.0.1:" + std::to_string(port);

    auto client = start_client(target, "client_1");
    const std::string window = window_of(*client);
    ASSERT_FALSE(window.empty()) << client->output();
    auto s = state_until(*client, window, [](const ClientState& s) { return !s.menu && s.peer > 0; }, 30s);
    ASSERT_TRUE(s && !s->menu) << client->output();
    EXPECT_EQ(s->map, "m_duel01");
    const int self = s->peer;

    // Holding W walks up once the game lets players move.
    s = state_until(*client, window, [&](const ClientState& s) { return s.characters.contains(self); }, 20s);
    ASSERT_TRUE(s && s->characters.contains(self)) << client->output();
    const float start_y = s->characters[self].second;
    bool moved = false;
    for (auto deadline = Clock::now() + 20s; !moved && Clock::now() < deadline;) {
        focus(window);
        tool({"keydown", "w"});
        std::this_thread::sleep_for(700ms);
        tool({"keyup", "w"});
        s = state(*client, window);
        moved = s && s->characters.contains(self) && s->characters[self].second < start_y - 5.0f;
    }
    EXPECT_TRUE(moved) << "holding W did not move the character up from y " << start_y;
    // Back down to the spawn, where the weapon lies that the character takes up to fire.
    focus(window);
    tool({"keydown", "s"});
    std::this_thread::sleep_for(700ms);
    tool({"keyup", "s"});
    EXPECT_TRUE(screenshot(window, SHOT_DIR + "/client_e2e_match.png"));

    // A second client joins the same match: each draws the other.
    {
        auto second = start_client(target, "client_2");
        const std::string window2 = window_of(*second);
        ASSERT_FALSE(window2.empty()) << second->output();
        tool({"windowmove", window2, "640", "0"});
        auto s2 = state_until(*second, window2, [](const ClientState& s) { return !s.menu && s.peer > 0; }, 30s);
        ASSERT_TRUE(s2 && s2->peer > 0) << second->output();
        const int other = s2->peer;
        s2 = state_until(*second, window2, [&](const ClientState& s) { return s.characters.contains(self); }, 20s);
        EXPECT_TRUE(s2 && s2->characters.contains(self)) << "the second client does not draw the first";
        s = state_until(*client, window, [&](const ClientState& s) { return s.characters.contains(other); }, 20s);
        EXPECT_TRUE(s && s->characters.contains(other)) << "the first client does not draw the second";
        EXPECT_EQ(second->stop(), 0) << second->output();
    }

    // Take up a weapon and fire at the computer player until the game's results arrive.
    int shots_before = s ? s->shots : 0;
    bool shot_seen = false;
    for (auto deadline = Clock::now() + 75s; Clock::now() < deadline;) {
        s = state(*client, window);
        if (!s) continue;
        if (s->shots > shots_before) shot_seen = true;
        if (s->results >= 2 && shot_seen) break;
        std::optional<std::pair<float, float>> target_at;
        for (const auto& [id, at] : s->characters)
            if (id != self) target_at = at;
        if (!s->characters.contains(self) || !target_at) continue;
        const auto [sx, sy] = s->characters[self];
        const float dx = target_at->first - sx, dy = target_at->second - sy;
        const float len = std::max(1.0f, std::hypot(dx, dy));
        focus(window);
        tool({"keydown", "f"});
        std::this_thread::sleep_for(300ms);
        tool({"keyup", "f"});
        tool({"mousemove", "--window", window, std::to_string(static_cast<int>(320 + dx / len * 120)),
              std::to_string(static_cast<int>(240 + dy / len * 120))});
        tool({"click", "--repeat", "5", "--delay", "120", "1"});
    }
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(shot_seen) << "no shot effect came back";
    EXPECT_GE(s->results, 2) << "the game's results did not list both players";
    EXPECT_TRUE(screenshot(window, SHOT_DIR + "/client_e2e_results.png"));

    // Escape asks first; "Yes" (the first button of the centred 200 x 100 window) leaves.
    key(window, "Escape");
    std::this_thread::sleep_for(500ms);
    tool({"mousemove", "--window", window, "240", "242"});
    tool({"click", "1"});
    s = state_until(*client, window, [](const ClientState& s) { return s.menu; }, 10s);
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(s->menu) << "Yes did not leave the match";
    EXPECT_EQ(s->map, "m_unnamed04");

    EXPECT_EQ(client->stop(), 0) << client->output();
    EXPECT_EQ(server->stop(), 0);
}
