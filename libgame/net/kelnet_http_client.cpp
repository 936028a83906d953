/*
 * Sends account-service requests through one network manager and reports each answer, or the lack
 * of one, to the handler under the request's tag. The in-flight count rises once a connection is
 * made and falls on that connection's close event, which poll delivers.
 */
#include "libgame/net/kelnet_http_client.h"

#include "kavel/kv_msg.h"
#include "libgame/net/kelnet_tls.h"

KelNet_HttpClient::KelNet_HttpClient(Handler handler, const kv_str& ca_path)
    : _handler(std::move(handler)), _ca_path(ca_path) {}

bool KelNet_HttpClient::request(int32_t tag, const kv_str& url, bool post, const kv_str& body, const kv_str& token) {
    if (_in_flight >= MAX_IN_FLIGHT) {
        kv_print("KelNet_HttpClient: %zu requests are waiting for the account service; request refused\n",
                 _in_flight);
        return false;
    }
    // The token persists, so later requests that carry none reuse the last one given.
    if (!token.empty()) _token = token;
    kv_NetHeaders headers;
    if (!_token.empty()) headers.emplace_back("Authorization", "Bearer " + _token);
    headers.emplace_back("Content-Type", "application/json");

    // rfind at position 0 is a prefix test. The CA file is read once, on the first https request,
    // and that text is kept for every later one.
    const bool secure = url.rfind("https://", 0) == 0;
    if (secure && !_ca_loaded) {
        _tls.ca_pem = kelnet_read_ca_text(_ca_path);
        _ca_loaded = true;
    }
    kv_NetLimits limits;
    limits.handshake_timeout_ms = TIMEOUT_MS;
    limits.max_message_size = MAX_ANSWER_SIZE;
    kv_NetConn* conn = _manager.http_request(
        url, post ? "POST" : "GET", headers, body,
        [this, tag, answered = false](const kv_NetEvent& event) mutable {
            if (event.type == kv_NetEventType::http_response) {
                answered = true;
                _handler({tag, event.status, kv_str(reinterpret_cast<const char*>(event.data), event.size)});
            } else if (event.type == kv_NetEventType::close) {
                --_in_flight;
                // The answered flag belongs to this request alone, so a request that closes
                // without a response still reaches the handler, with status 0 and an empty body.
                if (!answered) _handler({tag, 0, {}});
            }
        },
        limits, secure ? &_tls : nullptr);
    if (!conn) return false;
    ++_in_flight;
    return true;
}

void KelNet_HttpClient::poll() { _manager.poll(); }

bool kelnet_account_failed(const kv_JsonValue& document) {
    if (!document.IsObject()) return false;
    const auto fail = document.FindMember("fail");
    if (fail == document.MemberEnd()) return false;
    // Any non-zero number counts, fractions included: 0.5 is a failure.
    if (fail->value.IsNumber()) return fail->value.GetDouble() != 0.0;
    if (fail->value.IsString()) return fail->value.GetStringLength() > 0;
    return false;
}
