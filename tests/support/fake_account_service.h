// An account service in the test's own process, on the networking adapter: it records every
// request and answers each with what the test's script says. Polled by the test's loop.
#pragma once

#include <functional>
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
