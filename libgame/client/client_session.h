// The client's session with the account service, as the menus and the execution head use it:
// log in, register, resume with a cached token, list servers, accept a server before joining it,
// and the logged-in user id that the network client sends to a match server.
// Client_AccountSession speaks to the service over HTTP; Client_OfflineSession stands in when
// no service is configured and says so plainly.
#pragma once

#include <cstdint>
#include <functional>

#include "kavel/kv_types.h"
#include "kavel/kv_xcfg.h"
#include "libgame/net/kelnet_http_client.h"

class Client_Session {
public:
    // Receives server lists: the home layout (open false) or a full list (open true).
    using ServerListHandler = std::function<void(const kv_JsonValue& servers, bool open)>;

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

protected:
    ServerListHandler _server_list_handler;
};

// The session on the account service at a base URL ("http://HOST:PORT" or "https://...").
// Logging in chains login or register, authenticate, user test and home layout, each step
// started from the answer of the one before.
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
    };
    static constexpr const char* UNANSWERED = "The account service did not answer; join a server with --connect HOST:PORT.";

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
    void _send(Tag tag, const kv_str& path, bool post, const kv_str& body, const kv_str& token);
    void _send_credentials(Tag tag, const char* path, const kv_str& username, const kv_str& password);

    kv_str _base_url;
    KelNet_HttpClient _http;
    kv_str _access_token;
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
