#include "libgame/server/server_session.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "kavel/gm_timer.h"
#include "kavel/kv_msg.h"
#include "kavel/kv_osi.h"
#include "kavel/kv_wtree.h"
#include "libgame/sim2/gmode/gamemode.h"
#include "libgame/sim2/s2_space.h"

extern char** environ;

namespace {

constexpr const char* MODULE = "libgame/server/server_session";
constexpr size_t PRINTED_ANSWER = 512;
constexpr size_t KEYTEST_LINE_MAX = 199;
constexpr size_t USERNAME_MAX = 64;

void report_at(int line) { kv_print("ERROR:\n    -- at: %s() [%s:%i]\n", "_http_handler", MODULE, line); }

int32_t int_member(const kv_JsonValue& json, const char* name) {
    const auto it = json.FindMember(name);
    return it != json.MemberEnd() && it->value.IsInt() ? it->value.GetInt() : 0;
}

}  // namespace

Server_AccountSession::Server_AccountSession(Server_AccountSettings settings)
    : _settings(std::move(settings)),
      _http([this](const KelNet_HttpResponse& response) { _http_handler(response); }) {}

void Server_AccountSession::start() {
    _keep_alive_timer = new gm_Timer();
    _keep_alive_timer->mode = gm_Timer::MODE_FRAME;
    if (gm_Object* root = wtree_get_root()) root->add_child(_keep_alive_timer);
}

void Server_AccountSession::_send(Tag tag, const kv_str& path, bool post, const kv_str& body, const kv_str& token) {
    _http.request(tag, _settings.base_url + path, post, body, token);
}

bool Server_AccountSession::_run_keytest() {
    const kv_str id = std::to_string(_settings.server_id);
    std::vector<kv_str> args = {_settings.keytest_interpreter, _settings.keytest_script, id, id};
    std::vector<char*> argv;
    for (kv_str& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The script finds the server's key folder here; everything else of the environment stays.
    std::vector<kv_str> env_text = {"KELDRIFT_KEY_DIR=" + _settings.key_dir};
    for (char** e = environ; e && *e; ++e)
        if (kv_str(*e).rfind("KELDRIFT_KEY_DIR=", 0) != 0) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (kv_str& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
        kv_print("[SERVER]: the key test could not start \"%s\"\n", kv_printable_text(_settings.keytest_interpreter).c_str());
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(_settings.keytest_timeout_ms);
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0) return false;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            kv_print("[SERVER]: the key test did not end within %d ms; the server goes on without the account service\n",
                     _settings.keytest_timeout_ms);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool err = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    KV_FAIL_COND_TRUE_V(err, false);
    return true;
}

kv_str Server_AccountSession::read_and_delete_keytest_output() {
    kv_OSI* osi = kv_OSI::get_instance();
    std::FILE* fb = osi ? std::fopen(_settings.api_out_file.c_str(), "rb") : nullptr;
    if (!fb) {
        _kv_report_fail(__FILE__, __LINE__, __func__, "COND_NULL", "fb", "std::string()");
        return {};
    }
    if (std::fseek(fb, 0, SEEK_END) != 0 || std::ftell(fb) <= 0) {
        std::fclose(fb);
        _kv_report_fail(__FILE__, __LINE__, __func__, "COND_NULL", "0", "std::string()");
        return {};
    }
    std::rewind(fb);
    char line[KEYTEST_LINE_MAX + 1] = {};
    const bool read = std::fgets(line, sizeof line, fb) != nullptr;
    std::fclose(fb);
    osi->delete_file(_settings.api_out_file);
    return read ? kv_str(line) : kv_str();
}

void Server_AccountSession::send_keytest_request() {
    kv_print("%s\n", _settings.keytest_script.c_str());
    if (!_run_keytest()) return;
    const kv_str result = read_and_delete_keytest_output();
    kv_JsonDocument document;
    document.SetObject();
    auto& a = document.GetAllocator();
    document.AddMember("server_id", _settings.server_id, a);
    document.AddMember("result", kv_JsonValue(result.c_str(), static_cast<rapidjson::SizeType>(result.size()), a), a);
    _send(TAG_TOKEN, "/server-keytest-check", true, kv_json_write(document), {});
}

void Server_AccountSession::frame_step() {
    _http.poll();
    if (_keep_alive_armed && _keep_alive_timer && !_keep_alive_timer->is_running()) {
        _keep_alive();
        _keep_alive_timer->start(KEEP_ALIVE_INTERVAL);
    }
}

void Server_AccountSession::shutdown() {
    // The tree frees the timer with everything else.
    _keep_alive_timer = nullptr;
    _keep_alive_armed = false;
}

void Server_AccountSession::_keep_alive() {
    kv_JsonDocument document;
    document.SetObject();
    document.AddMember("player_count", _players, document.GetAllocator());
    document.AddMember("player_max", _max_players, document.GetAllocator());
    _send(TAG_KEEP_ALIVE, "/server-keep-alive", true, kv_json_write(document), _access_token);
}

void Server_AccountSession::report_player_counts(int32_t players, int32_t max_players) {
    _players = players;
    _max_players = max_players;
    if (!_keep_alive_timer) return;
    _keep_alive_armed = true;
    _keep_alive_timer->start(PLAYER_REPORT_DELAY);
}

void Server_AccountSession::request_user(int32_t user_id) {
    _send(TAG_USER, "/server-get-user?user_id=" + std::to_string(user_id), false, {}, _access_token);
}

void Server_AccountSession::post_game_results(const kv_str& results_json) {
    _send(TAG_RESULTS, "/server-game-user-results", true, results_json, _access_token);
}

const GameMode_UserInfo* Server_AccountSession::find_user(uint32_t user_id) const {
    const auto it = _users.find(user_id);
    return it == _users.end() ? nullptr : &it->second;
}

void Server_AccountSession::_http_handler(const KelNet_HttpResponse& response) {
    // Players see a game's results even when the service cannot add their totals.
    auto unanswered = [&] {
        if (response.tag != TAG_RESULTS) return;
        if (GameMode* mode = Sim_WorldSpace::get_game_mode()) mode->dispatch_game_results();
    };
    if (response.status == 0) {
        kv_print("[SERVER]: the account service did not answer (request %d)\n", response.tag);
        unanswered();
        return;
    }
    kv_JsonDocument json;
    kv_str error;
    if (!kv_json_parse(response.body.data(), response.body.size(), json, &error)) {
        kv_print("_http_handler(): parse error: %s\n", error.c_str());
        unanswered();
        return;
    }
    if (kelnet_account_failed(json)) {
        kv_print("ERROR: %s\n    -- at: %s() [%s:%i]\n",
                 kv_printable_text(response.body.substr(0, PRINTED_ANSWER)).c_str(), "_http_handler", MODULE,
                 __LINE__);
        unanswered();
        return;
    }
    switch (response.tag) {
        case TAG_TOKEN:
            _token_answer(json);
            return;
        case TAG_SERVER_TEST: {
            kv_print("Received API token for: %d\n", json.IsObject() ? int_member(json, "server_id") : 0);
            kv_JsonDocument document;
            document.SetObject();
            document.AddMember("port", static_cast<int32_t>(_port), document.GetAllocator());
            _send(TAG_PORT, "/server-update-host-port", true, kv_json_write(document), _access_token);
            if (GameMode* mode = Sim_WorldSpace::get_game_mode()) mode->server_announced();
            return;
        }
        case TAG_KEEP_ALIVE:
            if (response.status == 200) return;
            kv_print("keep-alive: %d\n", response.status);
            _send(TAG_TOKEN, "/server-jwt-refresh", true, {}, _refresh_token);
            return;
        case TAG_USER: {
            if (!json.IsObject()) return;
            const int32_t user_id = int_member(json, "user_id");
            GameMode_UserInfo& info = _users[static_cast<uint32_t>(user_id)];
            const auto name = json.FindMember("username");
            // Names travel on to every player in the results: a service's answer cannot make them long.
            info.username = name != json.MemberEnd() && name->value.IsString()
                                ? kv_str(name->value.GetString(), std::min<size_t>(name->value.GetStringLength(), USERNAME_MAX))
                                : "";
            info.level_stat = int_member(json, "level_stat");
            info.xp_stat = int_member(json, "xp_stat");
            info.tot_kill_count = int_member(json, "kill_count");
            info.tot_death_count = int_member(json, "death_count");
            info.tot_win_count = int_member(json, "win_count");
            kv_print("Got user info cache: %d (username: %s)\n", user_id,
                     kv_printable_text(info.username).c_str());
            return;
        }
        case TAG_RESULTS:
            _results_answer(json);
            return;
        default:
            return;
    }
}

void Server_AccountSession::_token_answer(const kv_JsonValue& json) {
    if (!json.IsObject() || !json.HasMember("access_token") || !json["access_token"].IsString()) {
        _kv_report_fail(__FILE__, __LINE__, "_http_handler", "COND_TRUE", "!json.HasMember(\"access_token\")", nullptr);
        return;
    }
    _access_token = json["access_token"].GetString();
    if (json.HasMember("refresh_token") && json["refresh_token"].IsString())
        _refresh_token = json["refresh_token"].GetString();
    _send(TAG_SERVER_TEST, "/server-test", false, {}, _access_token);
}

void Server_AccountSession::_results_answer(const kv_JsonValue& json) {
    if (!json.IsArray()) {
        _kv_report_fail(__FILE__, __LINE__, "_http_handler", "COND_TRUE", "!json.IsArray()", nullptr);
        if (GameMode* mode = Sim_WorldSpace::get_game_mode()) mode->dispatch_game_results();
        return;
    }
    for (const kv_JsonValue& row : json.GetArray()) {
        if (!row.IsObject()) continue;
        struct Check {
            const char* name;
            int line;
        };
        // The lines name each check in the order it is made.
        static constexpr Check CHECKS[] = {
            {"user_id", 200}, {"xp", 202}, {"kill_count", 204}, {"death_count", 206}, {"win_count", 208}};
        bool complete = true;
        for (const Check& check : CHECKS) {
            const auto it = row.FindMember(check.name);
            if (it == row.MemberEnd() || !it->value.IsInt()) {
                report_at(check.line);
                complete = false;
                break;
            }
        }
        if (!complete) continue;
        const auto user = _users.find(static_cast<uint32_t>(row["user_id"].GetInt()));
        if (user == _users.end()) {
            report_at(211);
            continue;
        }
        user->second.xp_stat = row["xp"].GetInt();
        user->second.tot_kill_count = row["kill_count"].GetInt();
        user->second.tot_death_count = row["death_count"].GetInt();
        user->second.tot_win_count = row["win_count"].GetInt();
    }
    if (GameMode* mode = Sim_WorldSpace::get_game_mode()) mode->dispatch_game_results();
}
