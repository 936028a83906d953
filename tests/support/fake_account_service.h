// An account service in the test's own process, on the networking adapter: it records every
// request and answers each with what the test's script says. Polled by the test's loop.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kavel/netio/kv_netio.h"

struct kd_AccountRequest {
    std::string method;
    std::string target;
    std::string authorization;
    std::string body;
};

class kd_FakeAccountService {
public:
    // (status, body) for a request.
    using Script = std::function<std::pair<int, std::string>(const kd_AccountRequest&)>;

    // Listens on `listen_url`; by default on a port the system hands out.
    explicit kd_FakeAccountService(Script script, const std::string& listen_url = "http://127.0.0.1:0");
    std::string base_url() const;
    void poll() { _manager.poll(); }
    const std::vector<kd_AccountRequest>& requests() const { return _requests; }
    std::vector<std::string> targets() const;
    void set_script(Script script) { _script = std::move(script); }
    void forget_requests() { _requests.clear(); }

private:
    kv_NetManager _manager;
    kv_NetConn* _listener = nullptr;
    Script _script;
    std::vector<kd_AccountRequest> _requests;
};

// A match server's tokens as the reference service keeps them: every key test check and every
// refresh hands out a new numbered pair and retires the old one (a refresh token is used once),
// and a request with a token that is not the current one is refused with 401
// {"fail":"bad token"}, as the service refuses it.
class kd_FakeServerTokens {
public:
    static constexpr const char* BAD_TOKEN = "{\"fail\":\"bad token\"}";
    // The answer to a token request ("/server-keytest-check", "/server-jwt-refresh"), the refusal
    // of a server request with a stale token, or nothing for a request these rules let through.
    std::optional<std::pair<int, std::string>> answer(const kd_AccountRequest& request);
    // The tokens run out as the service's lifetimes would.
    void expire_access() { _access.clear(); }
    void expire_refresh() { _refresh.clear(); }
    int issued() const { return _issued; }

private:
    std::pair<int, std::string> _issue();
    int _issued = 0;
    std::string _access;
    std::string _refresh;
};
