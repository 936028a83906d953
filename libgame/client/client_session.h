// The client's session with the account service, as the menus and the execution head use it:
// log in, register, resume with a cached token, list servers, accept a server before joining it,
// and the logged-in user id that the network client sends to a match server. A refused access
// token is renewed with the cached login token; a refused login token asks for a new login.
// Client_AccountSession speaks to the service over HTTP; Client_OfflineSession stands in when
// no service is configured and says so plainly.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "kavel/kv_types.h"
#include "kavel/kv_xcfg.h"
#include "libgame/net/kelnet_http_client.h"

class Client_Session {
public:
    // Receives server lists: the home layout (open false) or a full list (open true).
    using ServerListHandler = std::function<void(const kv_JsonValue& servers, bool open)>;
    // Called when the player has to log in: the service refused the cached login, or there is
    // none to renew a refused access token with.
    using LoginHandler = std::function<void()>;

    virtual ~Client_Session() = default;

    // Every frame: handles what the service answered.
    virtual void frame_step() = 0;
    virtual void login(const kv_str& username, const kv_str& password) = 0;
    virtual void register_account(const kv_str& username, const kv_str& password) = 0;
    // Resumes with a token from the token cache.
    virtual void authenticate(const kv_str& token) = 0;
    virtual void server_list() = 0;
    virtual void set_server_accept(int32_t server_id) = 0;
    // 0 while nobody is logged in.
    virtual uint32_t user_id() const = 0;
    // One line for the login window about the last thing that happened (empty: nothing to say).
    virtual kv_str status_text() const = 0;

    void set_server_list_handler(ServerListHandler handler) { _server_list_handler = std::move(handler); }
    void set_login_handler(LoginHandler handler) { _login_handler = std::move(handler); }

protected:
    ServerListHandler _server_list_handler;
    LoginHandler _login_handler;
};

// The session on the account service at a base URL ("http://HOST:PORT" or "https://...").
// Logging in chains login or register, authenticate, user test and home layout, each step
// started from the answer of the one before. Access tokens are short-lived: a request that the
// service refuses (401) for its access token is sent once more when "/user-authenticate" with
// the login token has given a new one. A login token the service refuses is removed from the cache.
class Client_AccountSession final : public Client_Session {
public:
    enum Tag : int32_t {
        TAG_LOGIN = 1,
        TAG_REGISTER = 2,
        TAG_AUTHENTICATE = 3,
        TAG_USER_TEST = 4,
        TAG_HOME_LAYOUT = 5,
        TAG_SERVER_LIST = 6,
        TAG_SERVER_ACCEPT = 7,
        // "/user-authenticate" with the login token after an access token was refused.
        TAG_RENEW = 8,
    };
    // Added to the tag of a request sent again after a renewal: a second refusal is final.
    static constexpr int32_t RETRIED = 0x100;
    static constexpr const char* UNANSWERED = "The account service did not answer; join a server with --connect HOST:PORT.";
    static constexpr const char* LOGIN_EXPIRED = "Your login has expired. Please log in again.";
    static constexpr const char* LOGIN_NEEDED = "Please log in.";

    explicit Client_AccountSession(const kv_str& base_url);

    void frame_step() override { _http.poll(); }
    void login(const kv_str& username, const kv_str& password) override;
    void register_account(const kv_str& username, const kv_str& password) override;
    void authenticate(const kv_str& token) override;
    void user_test();
    void home_layout();
    void server_list() override;
    void set_server_accept(int32_t server_id) override;
    uint32_t user_id() const override { return _user_id; }
    kv_str status_text() const override { return _status; }

private:
    void _http_handler(const KelNet_HttpResponse& response);
    bool _send(int32_t tag, const kv_str& path, bool post, const kv_str& body, const kv_str& token);
    void _send_credentials(Tag tag, const char* path, const kv_str& username, const kv_str& password);
    // A request made with the access token (user test, home layout, server list, server accept).
    void _send_with_access(Tag tag, bool retry);
    // The access token of `refused` was refused: renews it (unless a renewal is under way) and
    // sends `refused` again once the renewal answers.
    void _renew_and_retry(Tag refused);
    // Forgets the cached login token and asks the player to log in, with `line` in the window.
    void _ask_for_login(const char* line);

    kv_str _base_url;
    KelNet_HttpClient _http;
    kv_str _access_token;
    int32_t _accept_server_id = 0;  // of the last set_server_accept, for a retry
    // Requests waiting for a renewal's answer; one entry per tag (at most four).
    std::vector<Tag> _awaiting_renewal;
    uint32_t _user_id = 0;
    kv_str _status;
};

// No account service: every request answers at once, in status_text(), that none is reachable.
class Client_OfflineSession : public Client_Session {
public:
    static constexpr const char* UNREACHABLE = "No account service is reachable; join a server with --connect HOST:PORT.";

    void frame_step() override {}
    void login(const kv_str&, const kv_str&) override { _status = UNREACHABLE; }
    void register_account(const kv_str&, const kv_str&) override { _status = UNREACHABLE; }
    void authenticate(const kv_str&) override { _status = UNREACHABLE; }
    void server_list() override { _status = UNREACHABLE; }
    void set_server_accept(int32_t) override {}
    uint32_t user_id() const override { return 0; }
    kv_str status_text() const override { return _status; }

private:
    kv_str _status = UNREACHABLE;
};
