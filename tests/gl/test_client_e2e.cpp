// The game client as a whole (`keldrift --connect`) against a real headless match server, both
// started as processes, driven like a player with xdotool and watched through the state line
// that the client prints on F9 and through screenshots read back from its window. Screenshots of the menu, a match with its HUD and the results window
// are kept in the build folder.
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/game_process_test.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One client's state line, as it prints it on F9.
struct ClientState {
    bool menu = true;
    std::string map;
    int peer = 0;
    int shots = 0;
    int results = 0;
    std::string status;
    int user = 0;     // the logged-in account's id
    int servers = 0;  // rows of the server list
    std::string watching;  // the HUD's line while the player watches another
    std::map<int, std::pair<float, float>> characters;
};

std::optional<ClientState> parse_state(const std::string& line) {
    static const std::regex head(
        R"re(client: state: menu (\d), connected \d, map (\w*), peer (-?\d+), shots (\d+) \(last by -?\d+\), results (\d+), status "([^"]*)", user (\d+), servers (\d+), watching "([^"]*)", characters([^\n]*))re");
    std::smatch m;
    if (!std::regex_search(line, m, head)) return std::nullopt;
    ClientState s;
    s.menu = m[1] == "1";
    s.map = m[2];
    s.peer = std::stoi(m[3]);
    s.shots = std::stoi(m[4]);
    s.results = std::stoi(m[5]);
    s.status = m[6];
    s.user = std::stoi(m[7]);
    s.servers = std::stoi(m[8]);
    s.watching = m[9];
    const std::string list = m[10];
    static const std::regex entry(R"((-?\d+)@(-?[\d.]+),(-?[\d.]+))");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), entry); it != std::sregex_iterator(); ++it)
        s.characters[std::stoi((*it)[1])] = {std::stof((*it)[2]), std::stof((*it)[3])};
    return s;
}

class ClientE2E : public kd_GameProcessTest {
protected:
    std::unique_ptr<kd_Child> start_client(const std::string& connect, const std::string& name) {
        return kd_GameProcessTest::start_client({"--connect", connect}, name);
    }

    std::optional<ClientState> state(kd_Child& client, const std::string& window) {
        const std::optional<std::string> line = state_line(client, window);
        return line ? parse_state(*line) : std::nullopt;
    }

    // Presses F9 until the state satisfies `wanted`.
    std::optional<ClientState> state_until(kd_Child& client, const std::string& window,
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
    EXPECT_GT(screenshot(window, SHOT_DIR + "/client_e2e_menu.png"), DRAWN_COLOURS) << "the menu map is drawn";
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

// A player who stands still is shot by a fighting computer player: the view follows the killer
// and the HUD names it and counts down to the next round, which hides the line again.
TEST_F(ClientE2E, AKilledPlayerIsToldWhomItWatchesAndWhenTheNextRoundStarts) {
    auto server = start_server(R"({"hostSettings": {"port": 0},
        "gameSettings": {"map_VFS": "m_duel01", "computerPlayers": 1, "computerPlayerLevel": 2, "roundTimeLimit": 60}})");
    ASSERT_NE(port, 0) << server->output();
    auto client = start_client("127.0.0.1:" + std::to_string(port), "client_watching");
    const std::string window = window_of(*client);
    ASSERT_FALSE(window.empty()) << client->output();
    const std::regex line(R"(Watching Computer \d+ - next round (within \d:\d\d|in \d+ s))");
    auto s = state_until(*client, window, [&](const ClientState& s) { return std::regex_match(s.watching, line); }, 90s);
    ASSERT_TRUE(s && std::regex_match(s->watching, line)) << (s ? s->watching : "") << client->output();
    EXPECT_GT(screenshot(window, SHOT_DIR + "/client_e2e_watching.png"), DRAWN_COLOURS) << "the match is drawn";
    s = state_until(*client, window, [](const ClientState& s) { return s.watching.empty(); }, 90s);
    EXPECT_TRUE(s && s->watching.empty()) << "the next round did not hide the line";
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
    const auto up_from_start = [&](const ClientState& s) {
        return s.characters.contains(self) && s.characters.at(self).second < start_y - 5.0f;
    };
    const auto back_at_start = [&](const ClientState& s) {
        return s.characters.contains(self) && s.characters.at(self).second >= start_y - 1.0f;
    };
    focus(window);
    tool({"keydown", "w"});
    s = state_until(*client, window, up_from_start, 20s);
    tool({"keyup", "w"});
    EXPECT_TRUE(s && up_from_start(*s)) << "holding W did not move the character up from y " << start_y;
    // Back down to the spawn, where the weapon lies that the character takes up to fire.
    focus(window);
    tool({"keydown", "s"});
    s = state_until(*client, window, back_at_start, 20s);
    tool({"keyup", "s"});
    EXPECT_TRUE(s && back_at_start(*s)) << "holding S did not bring the character back to y " << start_y;
    EXPECT_GT(screenshot(window, SHOT_DIR + "/client_e2e_match.png"), DRAWN_COLOURS) << "the match is drawn";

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
        key(*client, window, "f");
        tool({"mousemove", "--window", window, std::to_string(static_cast<int>(320 + dx / len * 120)),
              std::to_string(static_cast<int>(240 + dy / len * 120))});
        tool({"click", "--repeat", "5", "--delay", "120", "1"});
    }
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(shot_seen) << "no shot effect came back";
    EXPECT_GE(s->results, 2) << "the game's results did not list both players";
    EXPECT_GT(screenshot(window, SHOT_DIR + "/client_e2e_results.png"), DRAWN_COLOURS) << "the results are drawn";

    // Escape asks first; "Yes" (the first button of the centred 200 x 100 window) leaves.
    key(*client, window, "Escape");
    click(*client, window, 240, 242);
    s = state_until(*client, window, [](const ClientState& s) { return s.menu; }, 10s);
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(s->menu) << "Yes did not leave the match";
    EXPECT_EQ(s->map, "m_unnamed04");

    EXPECT_EQ(client->stop(), 0) << client->output();
    EXPECT_EQ(server->stop(), 0);
}

// The whole way in through the account service: a match server registered with the service
// (its key made by the shipped key test script), a client started without --connect, the
// player registering in the login window, finding the server in the list, joining it and
// seeing the results with the player's name. Screenshots of the login window, the list and
// the results are kept.
TEST_F(ClientE2E, APlayerRegistersPicksTheServerFromTheListAndSeesTheResultsUnderTheirName) {
    kd_Child service({KD_ACCOUNTS_BIN, "--db", dir.path() + "/accounts.db", "--listen", "http://127.0.0.1:0"}, {},
                     dir.path() + "/service.log");
    const auto listening = service.wait_for(std::regex("listening on (http://127\\.0\\.0\\.1:[0-9]+)"), 30s);
    ASSERT_TRUE(listening) << service.output();
    const std::string base = (*listening)[1];
    const std::string script = std::string(KD_SOURCE_DIR) + "/server_keytest.py";
    const kd_ProcessResult key = kd_run_process({"/usr/bin/python3", script, "--public-key"},
                                                {"KELDRIFT_KEY_DIR=" + dir.path() + "/KavelGame/.server_rsa"}, -1, 0,
                                                30000);
    ASSERT_EQ(key.exit_status, 0) << key.output;
    ASSERT_EQ(kd_run_process({KD_ACCOUNTS_BIN, "--db", dir.path() + "/accounts.db", "register-server", "--id", "1",
                              "--name", "Test yard", "--host", "127.0.0.1", "--public-key",
                              key.output.substr(0, key.output.find_first_of("\r\n"))},
                             {}, -1, 0, 30000)
                  .exit_status,
              0);
    auto server = start_server(R"({"serverInfo": {"server_id": 1},
        "hostSettings": {"port": 0, "accountServiceUrl": ")" + base + R"(", "keytestScript": ")" + script + R"("},
        "gameSettings": {"map_VFS": "m_duel01", "computerPlayers": 1, "computerPlayerLevel": 0, "roundTimeLimit": 10}})");
    ASSERT_NE(port, 0) << server->output();
    ASSERT_TRUE(server->wait_for(std::regex("Received API token for: 1\n"), 30s)) << server->output();

    auto client = kd_GameProcessTest::start_client({"--account-service", base}, "client");
    const std::string window = window_of(*client);
    ASSERT_FALSE(window.empty()) << client->output();
    ASSERT_TRUE(client->wait_for(std::regex("client: first menu frame drawn"), 60s)) << client->output();

    // The login window stands in the middle of the 640 x 480 window, in front of the menu dock:
    // two fields, then the buttons.
    auto click = [&](int px, int py) { kd_GameProcessTest::click(*client, window, px, py); };
    auto type = [&](const std::string& text) {
        focus(window);
        tool({"type", "--delay", "60", text});
    };
    focus(window);
    click(283, 177);
    type("player1");
    click(283, 200);
    type("password1");
    click(234, 250);  // Register
    auto s = state_until(*client, window, [](const ClientState& s) { return s.user != 0; }, 30s);
    ASSERT_TRUE(s && s->user != 0) << client->output();
    // The login chain in its order, as the service saw it.
    const std::string requests = service.output();
    size_t at = 0;
    for (const char* line : {"POST /user-register 200\n", "POST /user-authenticate 200\n", "GET /user-test 200\n",
                             "GET /user-home-layout 200\n"}) {
        at = requests.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << " missing or out of order in:\n" << requests;
    }
    EXPECT_GT(screenshot(window, SHOT_DIR + "/client_e2e_login.png"), DRAWN_COLOURS) << "the login window is drawn";

    // "Browse Servers" in the menu dock opens the full list; the registered server is in it
    // once it has said it is alive (two seconds after its player count settles).
    ASSERT_TRUE(service.wait_for(std::regex("POST /server-keep-alive 200\n"), 30s)) << service.output();
    click(110, 284);
    s = state_until(*client, window, [](const ClientState& s) { return s.servers >= 1; }, 30s);
    ASSERT_TRUE(s && s->servers >= 1) << client->output();
    state(*client, window);  // one more frame, drawn with the row
    EXPECT_GT(screenshot(window, SHOT_DIR + "/client_e2e_server_list.png"), DRAWN_COLOURS) << "the list is drawn";
    click(80, 122);  // the first row's name
    s = state_until(*client, window, [](const ClientState& s) { return !s.menu && s.peer > 0; }, 30s);
    ASSERT_TRUE(s && !s->menu) << client->output();

    // Three rounds run out of time; the results carry the player's name from the service.
    s = state_until(*client, window, [](const ClientState& s) { return s.results >= 2; }, 90s);
    ASSERT_TRUE(s && s->results >= 2) << server->output();
    state(*client, window);  // one more frame, drawn with the results
    EXPECT_GT(screenshot(window, SHOT_DIR + "/client_e2e_results_names.png"), DRAWN_COLOURS)
        << "the results are drawn";
    const std::string server_log = server->output();
    EXPECT_NE(server_log.find("(username: player1)"), std::string::npos) << server_log;
    EXPECT_NE(server_log.find("\"username\":\"player1\""), std::string::npos) << server_log;
    EXPECT_EQ(client->stop(), 0) << client->output();
    EXPECT_EQ(server->stop(), 0);
    EXPECT_EQ(service.stop(), 0);
    EXPECT_EQ(service.output().find("password1"), std::string::npos) << "a password in the service's log";
}
