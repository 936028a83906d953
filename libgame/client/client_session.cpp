/*
 * Talks to the account service over HTTP. Login or registration returns a login token, which is
 * stored and traded at /user-authenticate for an access token; that answer chains into the user
 * test and then the home layout fetch. Each request carries a tag, and _http_handler masks off the
 * RETRIED bit to dispatch on it. When an access-token request is answered with 401, its tag is
 * queued and a single renewal is sent; the renewal's answer re-sends every queued request once,
 * marked as retried, so a second 401 cannot loop. A refused login token is erased and the login
 * handler is asked for a new login.
 */
#include "libgame/client/client_session.h"

#include <algorithm>
#include <utility>

#include "kavel/kv_msg.h"
#include "libgame/client/client_config.h"

namespace {

constexpr const char* MODULE = "libgame/client/client_session";
// A service's refusal is printed whole up to this; the rest says nothing more.
constexpr size_t PRINTED_ANSWER = 512;
// The service's answer to a token it does not accept (unknown, expired or of another kind).
constexpr int HTTP_UNAUTHORIZED = 401;

// Builds a flat JSON object of string members in the order given, with each value passed by its
// length. For example, {{"token", t}} yields {"token":"<t>"}.
kv_str body_of(std::initializer_list<std::pair<const char*, kv_str>> members) {
    kv_JsonDocument document;
    document.SetObject();
    for (const auto& [name, value] : members)
        document.AddMember(kv_JsonValue(name, document.GetAllocator()),
                           kv_JsonValue(value.c_str(), static_cast<rapidjson::SizeType>(value.size()),
                                        document.GetAllocator()),
                           document.GetAllocator());
    return kv_json_write(document);
}

}  // namespace

Client_AccountSession::Client_AccountSession(const kv_str& base_url)
    : _base_url(base_url), _http([this](const KelNet_HttpResponse& response) { _http_handler(response); }) {}

// A request the HTTP client will not start shows up only as the UNANSWERED status. The tag comes
// back with the answer so it can be matched.
bool Client_AccountSession::_send(int32_t tag, const kv_str& path, bool post, const kv_str& body,
                                  const kv_str& token) {
    if (_http.request(tag, _base_url + path, post, body, token)) return true;
    _status = UNANSWERED;
    return false;
}

void Client_AccountSession::_send_credentials(Tag tag, const char* path, const kv_str& username,
                                              const kv_str& password) {
    // The status is set before sending; if the send fails, _send overwrites it with UNANSWERED.
    _status = tag == TAG_LOGIN ? "Logging in..." : "Registering...";
    _send(tag, path, true, body_of({{"username", username}, {"password", password}}), {});
}

void Client_AccountSession::login(const kv_str& username, const kv_str& password) {
    _send_credentials(TAG_LOGIN, "/user-login", username, password);
}

void Client_AccountSession::register_account(const kv_str& username, const kv_str& password) {
    _send_credentials(TAG_REGISTER, "/user-register", username, password);
}

void Client_AccountSession::authenticate(const kv_str& token) {
    _send(TAG_AUTHENTICATE, "/user-authenticate", true, body_of({{"token", token}}), {});
}

void Client_AccountSession::user_test() { _send_with_access(TAG_USER_TEST, false); }

void Client_AccountSession::home_layout() { _send_with_access(TAG_HOME_LAYOUT, false); }

void Client_AccountSession::server_list() { _send_with_access(TAG_SERVER_LIST, false); }

void Client_AccountSession::set_server_accept(int32_t server_id) {
    _accept_server_id = server_id;
    _send_with_access(TAG_SERVER_ACCEPT, false);
}

void Client_AccountSession::_send_with_access(Tag tag, bool retry) {
    // RETRIED is a bit OR-ed onto the tag, so no tag value may use that bit; _http_handler masks
    // it off again.
    const int32_t sent_tag = retry ? tag | RETRIED : tag;
    switch (tag) {
        case TAG_USER_TEST:
            _send(sent_tag, "/user-test", false, {}, _access_token);
            return;
        case TAG_HOME_LAYOUT:
            _send(sent_tag, "/user-home-layout", false, {}, _access_token);
            return;
        case TAG_SERVER_LIST:
            _send(sent_tag, "/user-server-list", false, {}, _access_token);
            return;
        // The id comes from _accept_server_id rather than a parameter, so a retry after renewal
        // sends the id last set.
        case TAG_SERVER_ACCEPT: {
            kv_JsonDocument document;
            document.SetObject();
            document.AddMember("server_id", _accept_server_id, document.GetAllocator());
            _send(sent_tag, "/user-set-server-accept", true, kv_json_write(document), _access_token);
            return;
        }
        default:
            return;
    }
}

// The renewing flag is read before the push, so only the first refusal sends a renewal and later
// ones just join the queue, each tag at most once. With no stored login token the queue is dropped
// and a login is requested. If the renewal cannot be sent, the queue is dropped too and those
// requests are not retried.
void Client_AccountSession::_renew_and_retry(Tag refused) {
    const bool renewing = !_awaiting_renewal.empty();
    if (std::find(_awaiting_renewal.begin(), _awaiting_renewal.end(), refused) == _awaiting_renewal.end())
        _awaiting_renewal.push_back(refused);
    if (renewing) return;
    const kv_str login_token = has_user_token_file() ? cache_user_token() : kv_str();
    if (login_token.empty()) {
        _awaiting_renewal.clear();
        _ask_for_login(LOGIN_NEEDED);
        return;
    }
    kv_print("client: the account service refused the access token; renewing it\n");
    if (!_send(TAG_RENEW, "/user-authenticate", true, body_of({{"token", login_token}}), {})) _awaiting_renewal.clear();
}

// Both tokens are forgotten, so nothing refused is reused; the handler, if set, is how the user is
// asked to log in again.
void Client_AccountSession::_ask_for_login(const char* line) {
    erase_user_token();
    _access_token.clear();
    _status = line;
    if (_login_handler) _login_handler();
}

void Client_AccountSession::_http_handler(const KelNet_HttpResponse& response) {
    // Example: TAG_SERVER_LIST | RETRIED gives tag TAG_SERVER_LIST with retried true.
    const int32_t tag = response.tag & ~RETRIED;
    const bool retried = (response.tag & RETRIED) != 0;
    // Whatever a renewal's answer is, the requests that waited for it go out again now or never.
    const std::vector<Tag> awaiting = tag == TAG_RENEW ? std::exchange(_awaiting_renewal, {}) : std::vector<Tag>();
    // No answer is no refusal: the tokens stay for the next try.
    if (response.status == 0) {
        _status = UNANSWERED;
        return;
    }
    // A 401 on authenticate or renew means the login token itself was refused. The range test
    // relies on the access-token tags being declared from TAG_USER_TEST to TAG_SERVER_ACCEPT. An
    // access request that was already retried, or any other tag, falls through and is parsed like
    // any answer.
    if (response.status == HTTP_UNAUTHORIZED) {
        if (tag == TAG_AUTHENTICATE || tag == TAG_RENEW) {
            kv_print("client: the account service refused the cached login; asking for a new one\n");
            _ask_for_login(LOGIN_EXPIRED);
            return;
        }
        if (!retried && tag >= TAG_USER_TEST && tag <= TAG_SERVER_ACCEPT) {
            _renew_and_retry(static_cast<Tag>(tag));
            return;
        }
    }
    kv_JsonDocument json;
    kv_str error;
    if (!kv_json_parse(response.body.data(), response.body.size(), json, &error)) {
        kv_print("_http_handler(): parse error: %s\n", error.c_str());
        return;
    }
    // Only a login or registration refusal sets a status for the user; other refusals are only
    // printed, cut to PRINTED_ANSWER bytes.
    if (kelnet_account_failed(json)) {
        kv_print("ERROR: %s\n    -- at: %s() [%s:%i]\n",
                 kv_printable_text(response.body.substr(0, PRINTED_ANSWER)).c_str(), "_http_handler", MODULE,
                 __LINE__);
        if (response.tag == TAG_LOGIN) _status = "Login failed: wrong user name or password.";
        if (response.tag == TAG_REGISTER) _status = "Registration failed: the name is taken or not allowed.";
        return;
    }
    switch (tag) {
        // The login token is stored first, so a later start can authenticate from the cache.
        case TAG_LOGIN:
        case TAG_REGISTER: {
            if (!json.IsObject() || !json.HasMember("token") || !json["token"].IsString()) {
                _kv_report_fail(__FILE__, __LINE__, "_http_handler", "COND_TRUE", "!json.HasMember(\"token\")", nullptr);
                return;
            }
            const kv_str token = json["token"].GetString();
            store_user_token(token);
            authenticate(token);
            return;
        }
        case TAG_AUTHENTICATE:
        case TAG_RENEW:
            if (!json.IsObject() || !json.HasMember("access_token") || !json["access_token"].IsString()) {
                _kv_report_fail(__FILE__, __LINE__, "_http_handler", "COND_TRUE", "!json.HasMember(\"access_token\")",
                                nullptr);
                return;
            }
            _access_token = json["access_token"].GetString();
            // Only a first authentication starts the user test; a renewal just re-sends the
            // waiting requests with the new access token.
            if (tag == TAG_AUTHENTICATE) user_test();
            for (const Tag retry : awaiting) _send_with_access(retry, true);
            return;
        case TAG_USER_TEST:
            if (!json.IsObject() || !json.HasMember("user_id") || !json["user_id"].IsUint()) {
                _kv_report_fail(__FILE__, __LINE__, "_http_handler", "COND_TRUE", "!json.HasMember(\"user_id\")",
                                nullptr);
                return;
            }
            _user_id = json["user_id"].GetUint();
            _status = "Logged in.";
            home_layout();
            return;
        case TAG_HOME_LAYOUT:
            if (!json.IsObject() || !json.HasMember("servers")) {
                _kv_report_fail(__FILE__, __LINE__, "_http_handler", "COND_TRUE", "!json.HasMember(\"servers\")",
                                nullptr);
                return;
            }
            // The home layout passes only its "servers" member with false, while the server list
            // passes the whole answer with true.
            if (_server_list_handler) _server_list_handler(json["servers"], false);
            return;
        case TAG_SERVER_LIST:
            if (_server_list_handler) _server_list_handler(json, true);
            return;
        default:
            return;
    }
}
