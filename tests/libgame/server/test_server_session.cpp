// The match server's account session against a service in the test's process that hands out and
// refuses tokens as the reference service does, and key test scripts written by the test: the key
// test's command and output, the token chain, renewing refused tokens, the session's own queue,
// user lookups and results.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "libgame/server/server_session.h"
#include "libgame/sim2/gmode/gamemode_arena.h"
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

const char* WRITES_ITS_ARGUMENTS = "printf '%s %s signed\\n' \"$1\" \"$2\" > \"$KELDRIFT_KEY_DIR/.API_OUT\"\n";

// The service's answers for a request that the tokens let through.
std::pair<int, std::string> answers(const kd_AccountRequest& r) {
    if (r.target == "/server-test") return {200, "{\"server_id\":42}"};
    if (r.target.rfind("/server-get-user?user_id=", 0) == 0) {
        const std::string id = r.target.substr(r.target.find('=') + 1);
        return {200, "{\"user_id\":" + id + ",\"username\":\"user" + id +
                         "\",\"level_stat\":2,\"xp_stat\":150,\"kill_count\":4,\"death_count\":6,\"win_count\":1}"};
    }
    return {200, "{}"};
}

class ServerSessionTest : public ::testing::Test {
protected:
    explicit ServerSessionTest(Sim_GameModeFactory mode = [] { return std::make_unique<RecordingMode>(); })
        : sim(3, std::move(mode)) {}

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
    // A session that has its first tokens and announced the server.
    std::unique_ptr<Server_AccountSession> identified_session() {
        auto session = make_session(WRITES_ITS_ARGUMENTS);
        session->send_keytest_request();
        pump(*session, [&] { return count_of("/server-update-host-port") == 1; });
        settle(*session);
        return session;
    }
    std::pair<int, std::string> working(const kd_AccountRequest& r) {
        if (const auto token_answer = tokens.answer(r)) return *token_answer;
        return answers(r);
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
    size_t count_of(const std::string& target) const {
        const std::vector<std::string> targets = service.targets();
        return static_cast<size_t>(std::count(targets.begin(), targets.end(), target));
    }
    // The requests to `target` since the test forgot the earlier ones.
    std::vector<kd_AccountRequest> requests_to(const std::string& target) const {
        std::vector<kd_AccountRequest> out;
        for (const kd_AccountRequest& r : service.requests())
            if (r.target == target) out.push_back(r);
        return out;
    }

    kd_TempUserData user_data;
    kd_TempDir dir;
    std::string key_dir;
    kd_SimHarness sim;
    kd_FakeServerTokens tokens;
    kd_FakeAccountService service{[this](const kd_AccountRequest& r) { return working(r); }};
};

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
    EXPECT_EQ(r[1].authorization, "Bearer ACCESS1");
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

TEST_F(ServerSessionTest, KeepAlivesFollowPlayerReportsAndARefusedOneRenewsTheTokensAndGoesOutAgain) {
    auto session = identified_session();
    service.forget_requests();
    session->report_player_counts(3, 25);
    pump(*session, [&] { return count_of("/server-keep-alive") == 1; });
    EXPECT_EQ(service.requests().back().body, "{\"player_count\":3,\"player_max\":25}");
    EXPECT_EQ(service.requests().back().authorization, "Bearer ACCESS1");
    settle(*session);
    EXPECT_EQ(service.requests().size(), 1u) << "a keep-alive answered with 200 changes nothing";

    // The access token ran out: the service refuses the keep-alive as it refuses a stale token.
    tokens.expire_access();
    service.forget_requests();
    kd_StdoutCapture cap;
    cap.start();
    session->report_player_counts(4, 25);
    pump(*session, [&] { return count_of("/server-keep-alive") == 2 && count_of("/server-update-host-port") == 1; });
    settle(*session);
    const std::string printed = cap.stop();
    EXPECT_EQ(kd_count_of(printed, "keep-alive: 401\n"), 1u) << printed;
    EXPECT_NE(printed.find("ERROR: {\"fail\":\"bad token\"}"), std::string::npos) << printed;
    const auto refreshes = requests_to("/server-jwt-refresh");
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(refreshes[0].authorization, "Bearer REFRESH1");
    EXPECT_EQ(refreshes[0].body, "");
    const auto keep_alives = requests_to("/server-keep-alive");
    ASSERT_EQ(keep_alives.size(), 2u) << "answered with 200 the second time, it goes out no more";
    EXPECT_EQ(keep_alives[0].authorization, "Bearer ACCESS1");
    EXPECT_EQ(keep_alives[1].authorization, "Bearer ACCESS2");
    EXPECT_EQ(keep_alives[1].body, "{\"player_count\":4,\"player_max\":25}");
    EXPECT_EQ(requests_to("/server-test").size(), 1u);
}

// Requests refused together share one renewal and all go out again with the new access token;
// when the refresh is refused as well, a new key test brings the tokens.
TEST_F(ServerSessionTest, RefusedLookupsAndResultsShareOneRenewalAndGoOutAgain) {
    struct Case {
        const char* name;
        bool refresh_expired;
    };
    for (const Case& c : {Case{"the refresh works", false}, Case{"the refresh is refused", true}}) {
        SCOPED_TRACE(c.name);
        RecordingMode::dispatched = 0;
        tokens = kd_FakeServerTokens();
        service.forget_requests();
        auto session = identified_session();
        tokens.expire_access();
        if (c.refresh_expired) tokens.expire_refresh();
        service.forget_requests();
        for (int32_t id : {7, 8}) session->request_user(0, id);
        session->post_game_results("[]");
        pump(*session, [&] { return session->find_user(7) && session->find_user(8) && RecordingMode::dispatched == 1; });
        settle(*session);
        EXPECT_EQ(requests_to("/server-jwt-refresh").size(), 1u);
        EXPECT_EQ(requests_to("/server-keytest-check").size(), c.refresh_expired ? 1u : 0u);
        const std::string renewed = "Bearer ACCESS2";
        for (const std::string target : {"/server-get-user?user_id=7", "/server-get-user?user_id=8", "/server-game-user-results"}) {
            const auto sent = requests_to(target);
            ASSERT_EQ(sent.size(), 2u) << target;
            EXPECT_EQ(sent[0].authorization, "Bearer ACCESS1") << target;
            EXPECT_EQ(sent[1].authorization, renewed) << target;
        }
        session->shutdown();
    }
}

TEST_F(ServerSessionTest, ARequestRefusedWithRenewedTokensIsGivenUpAndItsPlayerPlaysAsAGuest) {
    auto session = identified_session();
    sim.add_peer(1, {0, 0});
    ASSERT_TRUE(claim_peer_user_id(1, 7));
    // A service that refuses this lookup whatever the token.
    service.set_script([this](const kd_AccountRequest& r) -> std::pair<int, std::string> {
        if (r.target == "/server-get-user?user_id=7") return {401, kd_FakeServerTokens::BAD_TOKEN};
        return working(r);
    });
    service.forget_requests();
    session->request_user(1, 7);
    pump(*session, [&] { return get_peer(1)->user_id == 0; });
    settle(*session);
    EXPECT_EQ(requests_to("/server-get-user?user_id=7").size(), 2u);
    EXPECT_EQ(requests_to("/server-jwt-refresh").size(), 1u);
    EXPECT_EQ(session->find_user(7), nullptr);
}

// The service takes requests but answers none for a while: requests beyond what the HTTP client
// takes wait in the session, the waiting lookups give way when the queue is full, and the
// results post goes out and reaches the players once the service answers again.
TEST_F(ServerSessionTest, AStalledServiceKeepsRequestsWaitingAndTheResultsStillGoOut) {
    auto session = identified_session();
    service.forget_requests();
    kd_StdoutCapture cap;
    cap.start();
    const int32_t lookups = static_cast<int32_t>(KelNet_HttpClient::MAX_IN_FLIGHT + Server_AccountSession::WAITING_MAX) + 8;
    for (int32_t i = 0; i < lookups; ++i) session->request_user(0, 100 + i);
    const std::string results = "[{\"user_id\":100,\"kill_count\":1,\"death_count\":0,\"win_count\":1}]";
    session->post_game_results(results);
    kd_pump_until([] { return false; }, [&] { session->frame_step(); }, 300);
    EXPECT_EQ(session->waiting_requests(), Server_AccountSession::WAITING_MAX);
    EXPECT_EQ(RecordingMode::dispatched, 0);

    pump(*session, [&] { return RecordingMode::dispatched == 1 && session->waiting_requests() == 0; });
    settle(*session);
    const std::string printed = cap.stop();
    EXPECT_EQ(kd_count_of(printed, "dropping waiting keep-alives and user lookups"), 1u) << printed;
    const auto posted = requests_to("/server-game-user-results");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].body, results);
    // The first lookups were in flight, the oldest waiting ones gave way to later requests.
    const int32_t dropped = 9;
    const int32_t first_waiting = 100 + static_cast<int32_t>(KelNet_HttpClient::MAX_IN_FLIGHT);
    EXPECT_EQ(service.requests().size(), static_cast<size_t>(lookups - dropped) + 1);
    EXPECT_NE(session->find_user(100), nullptr);
    EXPECT_EQ(session->find_user(static_cast<uint32_t>(first_waiting)), nullptr);
    EXPECT_EQ(session->find_user(static_cast<uint32_t>(first_waiting + dropped - 1)), nullptr);
    EXPECT_NE(session->find_user(static_cast<uint32_t>(first_waiting + dropped)), nullptr);
    EXPECT_NE(session->find_user(static_cast<uint32_t>(100 + lookups - 1)), nullptr);
}

TEST_F(ServerSessionTest, ResultsKeepTheFetchedCountsApartFromTheTotalsOfTheUsersTheyNameCompletely) {
    auto session = make_session(WRITES_ITS_ARGUMENTS);
    session->send_keytest_request();
    kd_StdoutCapture cap;
    cap.start();
    for (int32_t id : {7, 8, 9}) session->request_user(0, id);
    pump(*session, [&] { return session->find_user(9) && session->find_user(8) && session->find_user(7); });
    EXPECT_EQ(session->find_user(8)->username, "user8");
    EXPECT_EQ(session->find_user(8)->level_stat, 2);
    // A name longer than any the service hands out is cut, so the results stay small.
    service.set_script([this](const kd_AccountRequest& r) -> std::pair<int, std::string> {
        if (r.target != "/server-get-user?user_id=10") return working(r);
        return {200, "{\"user_id\":10,\"username\":\"" + std::string(1000, 'n') + "\"}"};
    });
    session->request_user(0, 10);
    pump(*session, [&] { return session->find_user(10) != nullptr; });
    EXPECT_EQ(session->find_user(10)->username, std::string(64, 'n'));

    service.set_script([this](const kd_AccountRequest& r) -> std::pair<int, std::string> {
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
    const GameMode_UserInfo& seven = *session->find_user(7);
    // What the lookup fetched stays; the totals of the results answer sit beside it.
    EXPECT_EQ(std::vector<int32_t>({seven.level_stat, seven.xp_stat, seven.kill_count, seven.death_count, seven.win_count}),
              std::vector<int32_t>({2, 150, 4, 6, 1}));
    EXPECT_EQ(std::vector<int32_t>({seven.xp, seven.tot_kill_count, seven.tot_death_count, seven.tot_win_count}),
              std::vector<int32_t>({300, 5, 1, 2}));
    EXPECT_EQ(session->find_user(8)->xp, 0) << "an element without xp changes nothing";
    EXPECT_EQ(session->find_user(8)->tot_death_count, 0);
    EXPECT_EQ(session->find_user(9)->tot_death_count, 4);
    EXPECT_EQ(session->find_user(9)->death_count, 6);
    EXPECT_EQ(kd_count_of(printed, "ERROR:\n    -- at: _http_handler() [libgame/server/server_session:202]\n"), 1u);
    EXPECT_EQ(kd_count_of(printed, "[libgame/server/server_session:211]\n"), 1u) << "a user not in the cache";

    // A service that does not answer still lets the players see their results.
    service.set_script([](const kd_AccountRequest&) { return std::pair<int, std::string>{0, ""}; });
    session->post_game_results("[]");
    pump(*session, [&] { return RecordingMode::dispatched == 2; });
}

namespace {

// The arena, given the session once the test made it.
struct LateSession : GameMode_AccountSession {
    Server_AccountSession* to = nullptr;
    void report_player_counts(int32_t players, int32_t max_players) override {
        if (to) to->report_player_counts(players, max_players);
    }
    void post_game_results(const kv_str& results_json) override {
        if (to) to->post_game_results(results_json);
    }
    const GameMode_UserInfo* find_user(uint32_t user_id) const override { return to ? to->find_user(user_id) : nullptr; }
};

class ServerSessionArenaTest : public ServerSessionTest {
protected:
    ServerSessionArenaTest()
        : ServerSessionTest([this] {
              return std::make_unique<GameMode_Arena>(
                  std::vector<Sim_WeaponConfig>{kd_test_weapon(1000, 500, 10)},
                  GameMode_MapSpawns{{{-600, -600}, {600, 600}}, {{-900, -900}, {900, 900}}, 2}, &late);
          }) {}
    // The game mode reports to `late` until its last player is gone, which the harness (a
    // member of the base, so destroyed after `late`) does on its way out: they go here first.
    ~ServerSessionArenaTest() override {
        for (uint16_t peer : {1, 2, 3})
            if (get_peer(peer)) sim.remove_peer(peer);
    }
    LateSession late;
};

}  // namespace

// One account plays from one connection, and the results name a user only for the connection
// whose lookup the service answered.
TEST_F(ServerSessionArenaTest, ResultsNameOnlyUsersLookedUpForTheirOwnConnection) {
    auto session = identified_session();
    late.to = session.get();
    service.set_script([this](const kd_AccountRequest& r) -> std::pair<int, std::string> {
        if (r.target == "/server-get-user?user_id=102") return {403, "{\"fail\":\"user did not accept\"}"};
        return working(r);
    });
    for (uint16_t peer : {1, 2, 3}) sim.add_peer(peer, {0, 0});
    kd_StdoutCapture cap;
    cap.start();
    // As the network server does with each MSG_USER_ID.
    for (const auto& [peer, user] : {std::pair<uint16_t, int32_t>{1, 101}, {2, 102}, {3, 101}})
        if (claim_peer_user_id(peer, user)) session->request_user(peer, user);
    pump(*session, [&] { return session->find_user(101) && get_peer(2)->user_id == 0; });
    const std::string printed = cap.stop();
    EXPECT_EQ(kd_count_of(printed, "user 101 is already in play on peer 1; peer 3 plays as a guest\n"), 1u) << printed;
    EXPECT_EQ(get_peer(3)->user_id, 0);
    EXPECT_EQ(requests_to("/server-get-user?user_id=101").size(), 1u);

    service.forget_requests();
    dynamic_cast<GameMode_Arena*>(Sim_WorldSpace::get_game_mode())->end_game();
    pump(*session, [&] { return count_of("/server-game-user-results") == 1; });
    const std::string posted = requests_to("/server-game-user-results")[0].body;
    EXPECT_EQ(kd_count_of(posted, "\"user_id\":101,"), 1u) << posted;
    EXPECT_EQ(kd_count_of(posted, "\"user_id\":0,"), 2u) << posted;
    late.to = nullptr;
}
