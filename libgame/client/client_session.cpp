#include "libgame/client/client_session.h"

#include "kavel/kv_msg.h"
#include "libgame/client/client_config.h"

namespace {

constexpr const char* MODULE = "libgame/client/client_session";
// A service's refusal is printed whole up to this; the rest says nothing more.
constexpr size_t PRINTED_ANSWER = 512;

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

void Client_AccountSession::_send(Tag tag, const kv_str& path, bool post, const kv_str& body, const kv_str& token) {
    if (!_http.request(tag, _base_url + path, post, body, token)) _status = UNANSWERED;
}

void Client_AccountSession::_send_credentials(Tag tag, const char* path, const kv_str& username,
                                              const kv_str& password) {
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

void Client_AccountSession::user_test() { _send(TAG_USER_TEST, "/user-test", false, {}, _access_token); }

void Client_AccountSession::home_layout() { _send(TAG_HOME_LAYOUT, "/user-home-layout", false, {}, _access_token); }

void Client_AccountSession::server_list() { _send(TAG_SERVER_LIST, "/user-server-list", false, {}, _access_token); }

void Client_AccountSession::set_server_accept(int32_t server_id) {
    kv_JsonDocument document;
    document.SetObject();
    document.AddMember("server_id", server_id, document.GetAllocator());
    _send(TAG_SERVER_ACCEPT, "/user-set-server-accept", true, kv_json_write(document), _access_token);
}

void Client_AccountSession::_http_handler(const KelNet_HttpResponse& response) {
    if (response.status == 0) {
        _status = UNANSWERED;
        return;
    }
    kv_JsonDocument json;
    kv_str error;
    if (!kv_json_parse(response.body.data(), response.body.size(), json, &error)) {
        kv_print("_http_handler(): parse error: %s\n", error.c_str());
        return;
    }
    if (kelnet_account_failed(json)) {
        kv_print("ERROR: %s\n    -- at: %s() [%s:%i]\n",
                 kv_printable_text(response.body.substr(0, PRINTED_ANSWER)).c_str(), "_http_handler", MODULE,
                 __LINE__);
        if (response.tag == TAG_LOGIN) _status = "Login failed: wrong user name or password.";
        if (response.tag == TAG_REGISTER) _status = "Registration failed: the name is taken or not allowed.";
        return;
    }
    switch (response.tag) {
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
            if (!json.IsObject() || !json.HasMember("access_token") || !json["access_token"].IsString()) {
                _kv_report_fail(__FILE__, __LINE__, "_http_handler", "COND_TRUE", "!json.HasMember(\"access_token\")",
                                nullptr);
                return;
            }
            _access_token = json["access_token"].GetString();
            user_test();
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
            if (_server_list_handler) _server_list_handler(json["servers"], false);
            return;
        case TAG_SERVER_LIST:
            if (_server_list_handler) _server_list_handler(json, true);
            return;
        default:
            return;
    }
}
