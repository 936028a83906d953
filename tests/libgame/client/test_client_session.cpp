// The client's session on an account service in the test's process: the login chain in its
// order, what stops it, the server lists it hands on, and answers that arrive out of order.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kavel/kv_osi.h"
#include "libgame/client/client_config.h"
#include "libgame/client/client_session.h"
#include "tests/support/fake_account_service.h"
#include "tests/support/net_clients.h"
#include "tests/support/test_env.h"

namespace {

const std::string TOKEN(64, 'T');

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
