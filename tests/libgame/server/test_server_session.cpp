// The match server's account session against a service in the test's process and key test
// scripts written by the test: the key test's command and output, the token chain, the
// keep-alive and its refresh, user lookups and results.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "libgame/server/server_session.h"
#include "libgame/sim2/gmode/gamemode.h"
#include "tests/support/fake_account_service.h"
#include "tests/support/net_clients.h"
#include "tests/support/sim_harness.h"
#include "tests/support/test_env.h"

namespace {

// Counts what the session asks of the game mode.
class RecordingMode : public GameMode {
public:
    static inline int announced = 0;
    static inline int dispatched = 0;
    std::pair<float, float> get_player_limits() const override { return {2.0f, 25.0f}; }
    void start_mode() override {}
    void register_player(uint16_t) override {}
    void unregister_player(uint16_t) override {}
    void tick(float) override {}
    bool can_start_game() const override { return false; }
    void start_game() override {}
    void end_game() override {}
    void reset_game() override {}
    void vcc_death_callback(PlayerRecord&) override {}
    void server_announced() override { ++announced; }
    void dispatch_game_results() override { ++dispatched; }
};

std::pair<int, std::string> working(const kd_AccountRequest& r) {
    if (r.target == "/server-keytest-check" || r.target == "/server-jwt-refresh")
        return {200, "{\"access_token\":\"ACCESS\",\"refresh_token\":\"REFRESH\"}"};
    if (r.target == "/server-test") return {200, "{\"server_id\":42}"};
    if (r.target.rfind("/server-get-user?user_id=", 0) == 0) {
        const std::string id = r.target.substr(r.target.find('=') + 1);
        return {200, "{\"user_id\":" + id + ",\"username\":\"user" + id + "\",\"level_stat\":2,\"xp_stat\":150}"};
    }
    return {200, "{}"};
}

class ServerSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        RecordingMode::announced = 0;
        RecordingMode::dispatched = 0;
        key_dir = dir.path() + "/.server_rsa";
        mkdir(key_dir.c_str(), 0700);
    }

    // A key test script run by "sh": its body gets the two arguments as $1 and $2.
    std::unique_ptr<Server_AccountSession> make_session(const std::string& script_body, int timeout_ms = 10000) {
        const std::string script = dir.path() + "/keytest.sh";
        std::ofstream(script) << script_body;
        Server_AccountSettings settings{service.base_url(), 42, "sh", script, key_dir, key_dir + "/.API_OUT"};
        settings.keytest_timeout_ms = timeout_ms;
        auto session = std::make_unique<Server_AccountSession>(settings);
        session->start();
        session->set_announced_port(8123);
        return session;
    }
    void pump(Server_AccountSession& session, const std::function<bool()>& done) {
        ASSERT_TRUE(kd_pump_until(done, [&] {
            service.poll();
            session.frame_step();
            sim.tick();
        }));
    }
    void settle(Server_AccountSession& session) {
        kd_pump_until([] { return false; }, [&] {
            service.poll();
            session.frame_step();
        }, 200);
    }

    kd_TempUserData user_data;
    kd_TempDir dir;
    std::string key_dir;
    kd_SimHarness sim{3, [] { return std::make_unique<RecordingMode>(); }};
    kd_FakeAccountService service{working};
};

const char* WRITES_ITS_ARGUMENTS = "printf '%s %s signed\\n' \"$1\" \"$2\" > \"$KELDRIFT_KEY_DIR/.API_OUT\"\n";

}  // namespace

TEST_F(ServerSessionTest, TheKeyTestsAnswerBringsTokensTheServerTestAndThePortAnnouncement) {
    auto session = make_session(WRITES_ITS_ARGUMENTS);
    kd_StdoutCapture cap;
    cap.start();
    session->send_keytest_request();
    pump(*session, [&] { return RecordingMode::announced == 1; });
    settle(*session);
    const std::string printed = cap.stop();
    EXPECT_NE(printed.find("Received API token for: 42\n"), std::string::npos) << printed;
    EXPECT_EQ(service.targets(),
              (std::vector<std::string>{"/server-keytest-check", "/server-test", "/server-update-host-port"}));
    const auto& r = service.requests();
    // The script got the server id twice, and its one line went out whole; the file is gone.
    EXPECT_EQ(r[0].body, "{\"server_id\":42,\"result\":\"42 42 signed\\n\"}");
    EXPECT_EQ(r[0].authorization, "");
    EXPECT_FALSE(std::ifstream(key_dir + "/.API_OUT").good());
    EXPECT_EQ(r[1].authorization, "Bearer ACCESS");
    EXPECT_EQ(r[2].body, "{\"port\":8123}");
}

TEST_F(ServerSessionTest, AKeyTestThatFailsHangsOrSaysNothingGetsNoToken) {
    struct Case {
        std::string script;
        std::string printed;
        bool checks;  // a key test check still goes out (with an empty result)
    };
    const std::vector<Case> cases = {
        {"exit 3\n", "[COND_TRUE: err]", false},
        {"sleep 5\n", "the key test did not end within 300 ms", false},
        {": > \"$KELDRIFT_KEY_DIR/.API_OUT\"\n", "read_and_delete_keytest_output(): Function failed! [COND_NULL: 0]", true},
        {"true\n", "[COND_NULL: fb]", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        // A service that answers the check without tokens: the chain goes no further.
        service.set_script([](const kd_AccountRequest&) { return std::pair<int, std::string>{200, "{}"}; });
        service.forget_requests();
        std::remove((key_dir + "/.API_OUT").c_str());
        auto session = make_session(c.script, 300);
        kd_StdoutCapture cap;
        cap.start();
        session->send_keytest_request();
        settle(*session);
        const std::string printed = cap.stop();
        EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
        const std::vector<std::string> expected =
            c.checks ? std::vector<std::string>{"/server-keytest-check"} : std::vector<std::string>{};
        EXPECT_EQ(service.targets(), expected);
        if (c.checks) EXPECT_EQ(service.requests()[0].body, "{\"server_id\":42,\"result\":\"\"}");
    }
}

TEST_F(ServerSessionTest, KeepAlivesFollowPlayerReportsAndARefusedOneRefreshesTheTokens) {
    auto session = make_session(WRITES_ITS_ARGUMENTS);
    session->send_keytest_request();
    pump(*session, [&] { return RecordingMode::announced == 1; });
    settle(*session);
    const size_t before = service.requests().size();
    session->report_player_counts(3, 25);
    pump(*session, [&] { return service.requests().size() == before + 1; });
    EXPECT_EQ(service.requests().back().target, "/server-keep-alive");
    EXPECT_EQ(service.requests().back().body, "{\"player_count\":3,\"player_max\":25}");
    EXPECT_EQ(service.requests().back().authorization, "Bearer ACCESS");
    settle(*session);
    EXPECT_EQ(service.requests().size(), before + 1) << "a keep-alive answered with 200 changes nothing";

    service.set_script([](const kd_AccountRequest& r) -> std::pair<int, std::string> {
        if (r.target == "/server-keep-alive") return {401, "{}"};
        return working(r);
    });
    kd_StdoutCapture cap;
    cap.start();
    session->report_player_counts(4, 25);
    pump(*session, [&] { return service.targets().back() == "/server-update-host-port" && RecordingMode::announced == 2; });
    const std::string printed = cap.stop();
    EXPECT_NE(printed.find("keep-alive: 401\n"), std::string::npos) << printed;
    const auto& r = service.requests();
    const std::vector<std::string> tail = {"/server-keep-alive", "/server-jwt-refresh", "/server-test",
                                           "/server-update-host-port"};
    const std::vector<std::string> targets = service.targets();
    ASSERT_GE(targets.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(targets.end() - 4, targets.end()), tail);
    EXPECT_EQ(r[r.size() - 3].authorization, "Bearer REFRESH");
    EXPECT_EQ(r[r.size() - 3].body, "");
}

TEST_F(ServerSessionTest, ResultsUpdateTheUsersTheyNameCompletelyAndAreThenShown) {
    auto session = make_session(WRITES_ITS_ARGUMENTS);
    kd_StdoutCapture cap;
    cap.start();
    for (int32_t id : {7, 8, 9}) session->request_user(id);
    pump(*session, [&] { return session->find_user(9) && session->find_user(8) && session->find_user(7); });
    EXPECT_EQ(session->find_user(8)->username, "user8");
    EXPECT_EQ(session->find_user(8)->level_stat, 2);
    // A name longer than any the service hands out is cut, so the results stay small.
    service.set_script([](const kd_AccountRequest&) {
        return std::pair<int, std::string>{200, "{\"user_id\":10,\"username\":\"" + std::string(1000, 'n') + "\"}"};
    });
    session->request_user(10);
    pump(*session, [&] { return session->find_user(10) != nullptr; });
    EXPECT_EQ(session->find_user(10)->username, std::string(64, 'n'));

    service.set_script([](const kd_AccountRequest& r) -> std::pair<int, std::string> {
        if (r.target != "/server-game-user-results") return working(r);
        return {200,
                "[{\"user_id\":7,\"xp\":300,\"kill_count\":5,\"death_count\":1,\"win_count\":2},"
                "{\"user_id\":8,\"kill_count\":1,\"death_count\":3,\"win_count\":0},"
                "{\"user_id\":9,\"xp\":90,\"kill_count\":0,\"death_count\":4,\"win_count\":0},"
                "{\"user_id\":99,\"xp\":1,\"kill_count\":0,\"death_count\":0,\"win_count\":0}, 5]"};
    });
    session->post_game_results("[{\"user_id\":7,\"kill_count\":1,\"death_count\":0,\"win_count\":1}]");
    pump(*session, [&] { return RecordingMode::dispatched == 1; });
    const std::string printed = cap.stop();
    EXPECT_NE(printed.find("Got user info cache: 8 (username: user8)\n"), std::string::npos) << printed;
    EXPECT_EQ(service.requests().back().body, "[{\"user_id\":7,\"kill_count\":1,\"death_count\":0,\"win_count\":1}]");
    EXPECT_EQ(session->find_user(7)->xp_stat, 300);
    EXPECT_EQ(session->find_user(7)->tot_kill_count, 5);
    EXPECT_EQ(session->find_user(8)->xp_stat, 150) << "an element without xp changes nothing";
    EXPECT_EQ(session->find_user(9)->tot_death_count, 4);
    EXPECT_EQ(kd_count_of(printed, "ERROR:\n    -- at: _http_handler() [libgame/server/server_session:202]\n"), 1u);
    EXPECT_EQ(kd_count_of(printed, "[libgame/server/server_session:211]\n"), 1u) << "a user not in the cache";

    // A service that does not answer still lets the players see their results.
    service.set_script([](const kd_AccountRequest&) { return std::pair<int, std::string>{0, ""}; });
    session->post_game_results("[]");
    pump(*session, [&] { return RecordingMode::dispatched == 2; });
}
