/*
 * Serves scripted HTTP answers from the test's own process: the constructor installs a handler
 * that records every HTTP message as a kd_AccountRequest and replies with the script's status and
 * body. kd_FakeServerTokens holds the current access and refresh tokens and turns a request into a
 * token answer, a 401 refusal or no answer at all.
 */
#include "tests/support/fake_account_service.h"

kd_FakeAccountService::kd_FakeAccountService(Script script, const std::string& listen_url) : _script(std::move(script)) {
    _listener = _manager.listen(listen_url, [this](const kv_NetEvent& event) {
        if (event.type != kv_NetEventType::http_msg) return;
        kd_AccountRequest request{event.method, event.target, event.header("Authorization"),
                                  std::string(reinterpret_cast<const char*>(event.data), event.size)};
        // The request is recorded before the script runs, so it shows in requests() whatever the
        // script answers.
        _requests.push_back(request);
        const auto [status, body] = _script(request);
        // A status of 0 leaves the request unanswered: the connection closes.
        if (status != 0) event.conn->respond_http(status, "application/json", body);
    });
}

std::string kd_FakeAccountService::base_url() const {
    // Port 0 when listening failed and there is no listener.
    return "http://127.0.0.1:" + std::to_string(_listener ? _listener->local_port() : 0);
}

std::vector<std::string> kd_FakeAccountService::targets() const {
    std::vector<std::string> out;
    for (const kd_AccountRequest& r : _requests) out.push_back(r.target);
    return out;
}

std::optional<std::pair<int, std::string>> kd_FakeServerTokens::answer(const kd_AccountRequest& request) {
    if (request.target == "/server-keytest-check") return _issue();
    if (request.target == "/server-jwt-refresh") {
        if (_refresh.empty() || request.authorization != "Bearer " + _refresh) return std::pair{401, BAD_TOKEN};
        return _issue();
    }
    // Any other "/server-" target needs the current access token, and once expire_access empties
    // it every such request is refused; targets outside "/server-" get nullopt.
    if (request.target.rfind("/server-", 0) == 0 && (_access.empty() || request.authorization != "Bearer " + _access))
        return std::pair{401, BAD_TOKEN};
    return std::nullopt;
}

std::pair<int, std::string> kd_FakeServerTokens::_issue() {
    ++_issued;
    // Each issue replaces both tokens: after the second issue, "Bearer ACCESS1" and a reused
    // "REFRESH1" both get 401.
    _access = "ACCESS" + std::to_string(_issued);
    _refresh = "REFRESH" + std::to_string(_issued);
    return {200, "{\"access_token\":\"" + _access + "\",\"refresh_token\":\"" + _refresh + "\"}"};
}
