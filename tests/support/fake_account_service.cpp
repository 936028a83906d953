#include "tests/support/fake_account_service.h"

kd_FakeAccountService::kd_FakeAccountService(Script script, const std::string& listen_url) : _script(std::move(script)) {
    _listener = _manager.listen(listen_url, [this](const kv_NetEvent& event) {
        if (event.type != kv_NetEventType::http_msg) return;
        kd_AccountRequest request{event.method, event.target, event.header("Authorization"),
                                  std::string(reinterpret_cast<const char*>(event.data), event.size)};
        _requests.push_back(request);
        const auto [status, body] = _script(request);
        // A status of 0 leaves the request unanswered: the connection closes.
        if (status != 0) event.conn->respond_http(status, "application/json", body);
    });
}

std::string kd_FakeAccountService::base_url() const {
    return "http://127.0.0.1:" + std::to_string(_listener ? _listener->local_port() : 0);
}

std::vector<std::string> kd_FakeAccountService::targets() const {
    std::vector<std::string> out;
    for (const kd_AccountRequest& r : _requests) out.push_back(r.target);
    return out;
}
