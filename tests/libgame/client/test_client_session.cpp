// The client's session on an account service in the test's process: the login chain in its
// order, what stops it, the server lists it hands on, and answers that arrive out of order.
// Then on the real service in its own process: resuming with the cached login, renewing an
// expired access token and asking for a new login when the cached one is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kavel/kv_osi.h"
#include "libgame/client/client_config.h"
#include "libgame/client/client_session.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_account_service.h"
#include "tests/support/net_clients.h"
#include "tests/support/test_env.h"

namespace {

using namespace std::chrono_literals;

const std::string TOKEN(64, 'T');
const std::pair<int, std::string> REFUSED = {401, "{\"fail\":\"bad token\"}"};

// The answers of a service where every step works.
std::pair<int, std::string> working(const kd_AccountRequest& r) {
    if (r.target == "/user-login" || r.target == "/user-register") return {200, "{\"token\":\"" + TOKEN + "\"}"};
    if (r.target == "/user-authenticate") return {200, "{\"access_token\":\"ACCESS\"}"};
    if (r.target == "/user-test") return {200, "{\"user_id\":17}"};
    if (r.target == "/user-home-layout") return {200, "{\"servers\":[{\"id\":1,\"name\":\"home\"}]}"};
    if (r.target == "/user-server-list") return {200, "[]"};
    return {200, "{}"};
}

class ClientSessionTest : public ::testing::Test {
protected:
    void run_until(const std::function<bool()>& done) {
        ASSERT_TRUE(kd_pump_until(done, [&] {
            service.poll();
            session.frame_step();
        }));
    }
    // Lets every request and answer in flight arrive.
    void settle() {
        kd_pump_until([] { return false; }, [&] {
            service.poll();
            session.frame_step();
        }, 200);
    }

    kd_TempUserData user_data;
    kd_FakeAccountService service{working};
    Client_AccountSession session{service.base_url()};
    std::vector<std::pair<std::string, bool>> lists;  // the lists handed on, as text, and open

    void SetUp() override {
        kd_capture([] { kv_OSI::get_instance()->create_user_data_dir(); });
        forget_user_token();
        session.set_server_list_handler([this](const kv_JsonValue& servers, bool open) {
            lists.emplace_back(kv_json_write(servers), open);
        });
    }
};

}  // namespace

TEST_F(ClientSessionTest, ALoginChainsAuthenticateUserTestAndHomeLayoutInThatOrder) {
    session.login("alice", "pass\"word");
    run_until([&] { return !lists.empty(); });
    EXPECT_EQ(service.targets(),
              (std::vector<std::string>{"/user-login", "/user-authenticate", "/user-test", "/user-home-layout"}));
    const auto& r = service.requests();
    EXPECT_EQ(r[0].method, "POST");
    // The body is written by the JSON writer: the quote in the password is escaped.
    EXPECT_EQ(r[0].body, "{\"username\":\"alice\",\"password\":\"pass\\\"word\"}");
    EXPECT_EQ(r[1].body, "{\"token\":\"" + TOKEN + "\"}");
    EXPECT_EQ(r[2].method, "GET");
    EXPECT_EQ(r[2].authorization, "Bearer ACCESS");
    EXPECT_EQ(r[3].authorization, "Bearer ACCESS");
    EXPECT_EQ(session.user_id(), 17u);
    EXPECT_EQ(lists, (std::vector<std::pair<std::string, bool>>{{"[{\"id\":1,\"name\":\"home\"}]", false}}));
    // The login token is cached for the next start.
    forget_user_token();
    EXPECT_EQ(cache_user_token(), TOKEN);

    // A full list, even an empty one, is handed on to be shown.
    session.server_list();
    run_until([&] { return lists.size() == 2; });
    EXPECT_EQ(lists.back(), (std::pair<std::string, bool>{"[]", true}));
    session.set_server_accept(5);
    run_until([&] { return service.requests().size() == 6; });
    EXPECT_EQ(service.requests().back().body, "{\"server_id\":5}");
}

TEST_F(ClientSessionTest, AMissingMemberOrARefusalStopsTheChainAtThatStep) {
    struct Case {
        const char* broken_target;
        std::string answer;
        std::vector<std::string> expected_targets;
        std::string printed;
    };
    const std::vector<Case> cases = {
        {"/user-login", "{}", {"/user-login"}, "!json.HasMember(\"token\")"},
        {"/user-authenticate", "{\"token\":1}", {"/user-login", "/user-authenticate"}, "!json.HasMember(\"access_token\")"},
        {"/user-test", "{}", {"/user-login", "/user-authenticate", "/user-test"}, "!json.HasMember(\"user_id\")"},
        {"/user-login", "{\"fail\":\"wrong password\"}", {"/user-login"},
         "ERROR: {\"fail\":\"wrong password\"}\n    -- at: _http_handler() [libgame/client/client_session:"},
        {"/user-login", "{\"fail\":1}", {"/user-login"}, "ERROR: {\"fail\":1}"},
        {"/user-login", "not json", {"/user-login"}, "_http_handler(): parse error: Invalid value."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        kd_FakeAccountService broken([&](const kd_AccountRequest& r) -> std::pair<int, std::string> {
            if (r.target == c.broken_target) return {200, c.answer};
            return working(r);
        });
        Client_AccountSession s(broken.base_url());
        kd_StdoutCapture cap;
        cap.start();
        s.login("alice", "password1");
        kd_pump_until([] { return false; }, [&] {
            broken.poll();
            s.frame_step();
        }, 300);
        const std::string printed = cap.stop();
        EXPECT_EQ(broken.targets(), c.expected_targets);
        EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
        EXPECT_EQ(s.user_id(), 0u);
    }
}

TEST(AccountFail, OnlyANonZeroNumberOrANonEmptyStringCounts) {
    const std::pair<const char*, bool> cases[] = {
        {"{\"fail\":1}", true},       {"{\"fail\":-2.5}", true}, {"{\"fail\":\"no\"}", true},
        {"{\"fail\":0}", false},      {"{\"fail\":\"\"}", false}, {"{\"fail\":true}", false},
        {"{\"fail\":false}", false},  {"{\"fail\":null}", false}, {"{\"ok\":1}", false},
        {"[{\"fail\":1}]", false},
    };
    for (const auto& [text, failed] : cases) {
        kv_JsonDocument document;
        ASSERT_TRUE(kv_json_parse(text, std::strlen(text), document));
        EXPECT_EQ(kelnet_account_failed(document), failed) << text;
    }
}

TEST_F(ClientSessionTest, EachAnswerIsHandledUnderItsOwnRequestEvenWhenTheyCrossOrNeverCome) {
    // The login's answer comes late; a list asked for meanwhile is answered first.
    bool hold_login = true;
    service.set_script([&](const kd_AccountRequest& r) -> std::pair<int, std::string> {
        if (r.target == "/user-login" && hold_login) return {0, ""};
        return working(r);
    });
    session.login("alice", "password1");
    session.server_list();
    run_until([&] { return !lists.empty(); });
    EXPECT_EQ(lists[0], (std::pair<std::string, bool>{"[]", true}));
    // The unanswered login tells the player.
    run_until([&] { return session.status_text() == Client_AccountSession::UNANSWERED; });
    hold_login = false;
    session.login("alice", "password1");
    run_until([&] { return session.user_id() == 17u; });

    Client_AccountSession nowhere("http://127.0.0.1:1");
    nowhere.login("a", "b");
    ASSERT_TRUE(kd_pump_until([&] { return nowhere.status_text() == Client_AccountSession::UNANSWERED; },
                              [&] { nowhere.frame_step(); }));
}

TEST_F(ClientSessionTest, ARefusedAccessTokenIsRenewedOnceAndEachRefusedRequestSentAgainOnce) {
    struct Case {
        const char* name;
        bool authenticate_refused;
        std::vector<std::string> expected_targets;  // after the login chain
        bool asked_for_login;
    };
    const std::vector<Case> cases = {
        // The retried requests are refused again: that refusal is final, no second renewal.
        {"renewed", false,
         {"/user-server-list", "/user-set-server-accept", "/user-authenticate", "/user-server-list",
          "/user-set-server-accept"},
         false},
        // The login token is refused too: it is forgotten and the player asked to log in.
        {"login refused", true, {"/user-server-list", "/user-set-server-accept", "/user-authenticate"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.set_script(working);
        Client_AccountSession s(service.base_url());
        bool asked = false;
        s.set_login_handler([&] { asked = true; });
        // The login ends with the home layout: every request of it is answered before the test's.
        bool home_layout = false;
        s.set_server_list_handler([&](const kv_JsonValue&, bool open) { home_layout = home_layout || !open; });
        s.login("alice", "password1");
        ASSERT_TRUE(kd_pump_until([&] { return s.user_id() == 17u && home_layout; }, [&] {
            service.poll();
            s.frame_step();
        }));
        service.forget_requests();
        service.set_script([&](const kd_AccountRequest& r) -> std::pair<int, std::string> {
            if (r.target == "/user-authenticate")
                return c.authenticate_refused ? REFUSED : std::pair<int, std::string>{200, "{\"access_token\":\"NEW\"}"};
            return REFUSED;
        });
        kd_StdoutCapture cap;
        cap.start();
        // Both refused while one renewal is under way: one renewal serves both.
        s.server_list();
        s.set_server_accept(3);
        kd_pump_until([] { return false; }, [&] {
            service.poll();
            s.frame_step();
        }, 400);
        const std::string printed = cap.stop();
        // The two first tries, and the two second ones, travel on connections of their own:
        // either of them may come first.
        std::vector<std::string> targets = service.targets();
        ASSERT_EQ(targets.size(), c.expected_targets.size());
        std::sort(targets.begin(), targets.begin() + 2);
        std::sort(targets.begin() + 3, targets.end());
        EXPECT_EQ(targets, c.expected_targets);
        const auto& r = service.requests();
        EXPECT_EQ(r[2].body, "{\"token\":\"" + TOKEN + "\"}");
        for (size_t i = 3; i < r.size(); ++i) {
            EXPECT_EQ(r[i].authorization, "Bearer NEW");
            if (r[i].target == "/user-set-server-accept") EXPECT_EQ(r[i].body, "{\"server_id\":3}");
        }
        EXPECT_EQ(asked, c.asked_for_login);
        EXPECT_EQ(has_user_token_file(), !c.asked_for_login);
        if (c.asked_for_login) EXPECT_EQ(s.status_text(), Client_AccountSession::LOGIN_EXPIRED);
        EXPECT_EQ(printed.find(TOKEN), std::string::npos) << "a token printed";
    }
}

TEST_F(ClientSessionTest, AServiceThatDoesNotAnswerIsNoRefusalAndTheCachedLoginStays) {
    kd_capture([] { store_user_token(TOKEN); });
    Client_AccountSession nowhere("http://127.0.0.1:1");
    bool asked = false;
    nowhere.set_login_handler([&] { asked = true; });
    nowhere.authenticate(cache_user_token());
    ASSERT_TRUE(kd_pump_until([&] { return nowhere.status_text() == Client_AccountSession::UNANSWERED; },
                              [&] { nowhere.frame_step(); }));
    EXPECT_FALSE(asked);
    EXPECT_TRUE(has_user_token_file());
    forget_user_token();
    EXPECT_EQ(cache_user_token(), TOKEN);
}

namespace {

// The reference account service in its own process, on a port the OS hands out.
class ClientSessionOnService : public ::testing::Test {
protected:
    void SetUp() override {
        kd_capture([] { kv_OSI::get_instance()->create_user_data_dir(); });
        forget_user_token();
    }
    void TearDown() override { forget_user_token(); }

    void start_service(const std::vector<std::string>& options) {
        std::vector<std::string> argv = {KD_ACCOUNTS_BIN, "--db", db(), "--listen", "http://127.0.0.1:0"};
        argv.insert(argv.end(), options.begin(), options.end());
        service = std::make_unique<kd_Child>(argv, std::vector<std::string>{}, dir.path() + "/service.log");
        const auto listening = service->wait_for(std::regex("listening on (http://127\\.0\\.0\\.1:[0-9]+)"), 30s);
        ASSERT_TRUE(listening) << service->output();
        base = (*listening)[1];
    }
    std::string db() const { return dir.path() + "/accounts.db"; }
    // Answers reach `session` until `done`, within a generous bound.
    static bool pump(Client_AccountSession& session, const std::function<bool()>& done) {
        return kd_pump_until(done, [&] { session.frame_step(); }, 30000);
    }
    // Whether the service logged `lines` in this order, after the first `from` bytes of its log.
    bool logged(size_t from, const std::vector<std::string>& lines) const {
        const std::string log = service->output();
        size_t at = from;
        for (const std::string& line : lines) {
            at = log.find(line, at);
            if (at == std::string::npos) return false;
            at += line.size();
        }
        return true;
    }

    kd_TempUserData user_data;
    kd_TempDir dir;
    std::unique_ptr<kd_Child> service;
    std::string base;
};

}  // namespace

TEST_F(ClientSessionOnService, ACachedLoginResumesAndAnExpiredAccessTokenIsRenewedForTheListAndTheAccept) {
    // Access tokens last 2 s: one issued is good for at least a second, enough for the chain.
    constexpr auto ACCESS_LIFETIME = 2s;
    start_service({"--access-token-seconds", "2"});
    ASSERT_EQ(kd_run_process({KD_ACCOUNTS_BIN, "--db", db(), "register-server", "--id", "1", "--name", "Test yard",
                              "--host", "127.0.0.1", "--public-key", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
                             {}, -1, 0, 30000)
                  .exit_status,
              0);
    uint32_t user = 0;
    {
        Client_AccountSession first(base);
        first.register_account("player1", "password1");
        ASSERT_TRUE(pump(first, [&] { return first.user_id() != 0; })) << service->output();
        user = first.user_id();
    }

    // A new start resumes with the login token from the cache file.
    forget_user_token();
    Client_AccountSession session(base);
    bool asked = false;
    session.set_login_handler([&] { asked = true; });
    std::vector<std::pair<std::string, bool>> lists;
    session.set_server_list_handler([&](const kv_JsonValue& servers, bool open) {
        lists.emplace_back(kv_json_write(servers), open);
    });
    kd_capture([&] { session.authenticate(cache_user_token()); });
    ASSERT_TRUE(pump(session, [&] { return !lists.empty(); })) << service->output();
    EXPECT_EQ(session.user_id(), user);

    // Once the access token has run out, the service refuses it; the session renews it and the
    // list and the accept (the first step of joining) still go through.
    struct Step {
        std::function<void()> request;
        std::string line;
    };
    const std::vector<Step> steps = {
        {[&] { session.server_list(); }, "GET /user-server-list "},
        {[&] { session.set_server_accept(1); }, "POST /user-set-server-accept "},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.line);
        // The token's lifetime has to pass: no answer of the service can show it sooner.
        std::this_thread::sleep_for(ACCESS_LIFETIME + 1s);
        const size_t from = service->output().size();
        const size_t lists_before = lists.size();
        step.request();
        ASSERT_TRUE(pump(session, [&] {
            return logged(from, {step.line + "401\n", "POST /user-authenticate 200\n", step.line + "200\n"});
        })) << service->output().substr(from);
        if (step.line.starts_with("GET")) {
            ASSERT_TRUE(pump(session, [&] { return lists.size() > lists_before; }));
            // The registered server never announced itself, so the whole list is empty.
            EXPECT_EQ(lists.back().first, "[]");
            EXPECT_TRUE(lists.back().second);
        }
    }
    EXPECT_FALSE(asked);
    EXPECT_TRUE(has_user_token_file());
    EXPECT_EQ(service->stop(), 0);
}

TEST_F(ClientSessionOnService, ACachedLoginTheServiceRefusesIsRemovedAndTheLoginAskedForWithTheExpiredLine) {
    // A new service knows no token: the cached one is refused as an expired one would be.
    start_service({});
    kd_capture([] { EXPECT_TRUE(store_user_token(std::string(KD_USER_TOKEN_LENGTH, 'Q'))); });
    forget_user_token();
    Client_AccountSession session(base);
    bool asked = false;
    session.set_login_handler([&] { asked = true; });
    kd_capture([&] { session.authenticate(cache_user_token()); });
    ASSERT_TRUE(pump(session, [&] { return asked; })) << service->output();
    EXPECT_EQ(session.status_text(), Client_AccountSession::LOGIN_EXPIRED);
    EXPECT_FALSE(has_user_token_file());
    EXPECT_NE(service->output().find("POST /user-authenticate 401\n"), std::string::npos) << service->output();

    // Logging in again caches the new login.
    session.register_account("player2", "password2");
    ASSERT_TRUE(pump(session, [&] { return session.user_id() != 0; })) << service->output();
    EXPECT_TRUE(has_user_token_file());
    EXPECT_EQ(service->stop(), 0);
}
