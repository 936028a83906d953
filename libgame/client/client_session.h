// The client's session with the account service, as the menus and the execution head use it:
// log in, register, resume with a cached token, list servers, accept a server before joining it,
// and the logged-in user id that the network client sends to a match server. The account
// service's HTTP implementation fills it in later; until then the client runs with
// Client_OfflineSession, which says plainly that no account service is reachable.
#pragma once

#include <cstdint>

#include "kavel/kv_types.h"

class Client_Session {
public:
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
