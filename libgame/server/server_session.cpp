/*
 * Runs a dedicated server's session with the account service over HTTP. _enqueue puts requests
 * into the bounded _waiting deque. _pump hands them to the HTTP client while it has room and files
 * each one in _sent under a fresh tag. _http_handler then matches every answer to its request and
 * passes it to _answer. Tokens come from a key test script run as a child process, whose one-line
 * output is posted for a token. A refused keep-alive, lookup or results post starts a refresh,
 * then a new key test if that is refused too, and a request that gets no usable answer goes
 * through _give_up.
 */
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
#include "libgame/net/kelnet_peer_db.h"
#include "libgame/sim2/gmode/gamemode.h"
#include "libgame/sim2/s2_space.h"

// The process environment, copied into the key test's own environment.
extern char** environ;

namespace {

constexpr const char* MODULE = "libgame/server/server_session";
// How much of an error answer's body is printed.
constexpr size_t PRINTED_ANSWER = 512;
// The answer buffer holds 199 characters plus the terminator, so a longer line is cut there.
constexpr size_t KEYTEST_LINE_MAX = 199;
// Usernames from the service are cut to 64 bytes.
constexpr size_t USERNAME_MAX = 64;
constexpr const char* REFRESH_PATH = "/server-jwt-refresh";

// Prints an error report naming _http_handler, with the given number as its line, in the same
// shape as the other reports here.
void report_at(int line) { kv_print("ERROR:\n    -- at: %s() [%s:%i]\n", "_http_handler", MODULE, line); }

// Returns 0 both when the member is missing and when it is not an int, so a 0 cannot tell a
// missing value from a real zero.
int32_t int_member(const kv_JsonValue& json, const char* name) {
    const auto it = json.FindMember(name);
    return it != json.MemberEnd() && it->value.IsInt() ? it->value.GetInt() : 0;
}

}  // namespace

Server_AccountSession::Server_AccountSession(Server_AccountSettings settings)
    : _settings(std::move(settings)),
      _http([this](const KelNet_HttpResponse& response) { _http_handler(response); }) {}

// The timer runs per frame and is handed to the tree's root. start must come before
// report_player_counts, which does nothing without the timer.
void Server_AccountSession::start() {
    _keep_alive_timer = new gm_Timer();
    _keep_alive_timer->mode = gm_Timer::MODE_FRAME;
    if (gm_Object* root = wtree_get_root()) root->add_child(_keep_alive_timer);
}

// The script gets the server id as both of its arguments. argv points into the strings of args, so
// args must outlive the spawn.
bool Server_AccountSession::_run_keytest() {
    const kv_str id = std::to_string(_settings.server_id);
    std::vector<kv_str> args = {_settings.keytest_interpreter, _settings.keytest_script, id, id};
    std::vector<char*> argv;
    for (kv_str& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The script finds the server's key folder here; everything else of the environment stays.
    std::vector<kv_str> env_text = {"KELDRIFT_KEY_DIR=" + _settings.key_dir};
    // Any inherited KELDRIFT_KEY_DIR is left out, so the value from the settings is the only one.
    for (char** e = environ; e && *e; ++e)
        if (kv_str(*e).rfind("KELDRIFT_KEY_DIR=", 0) != 0) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (kv_str& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawnp searches PATH for the interpreter, such as "python3".
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
        kv_print("[SERVER]: the key test could not start \"%s\"\n", kv_printable_text(_settings.keytest_interpreter).c_str());
        return false;
    }
    // Polls every 10 ms until the child ends or the deadline passes; with the default 10000 ms,
    // the caller can be held for up to ten seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(_settings.keytest_timeout_ms);
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0) return false;
        if (std::chrono::steady_clock::now() >= deadline) {
            // A hung child is killed and then reaped, so no zombie is left.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            kv_print("[SERVER]: the key test did not end within %d ms; the server goes on without the account service\n",
                     _settings.keytest_timeout_ms);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A child ended by a signal, or exiting with a status other than 0, counts as a failed test.
    const bool err = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    KV_FAIL_COND_TRUE_V(err, false);
    return true;
}

kv_str Server_AccountSession::read_and_delete_keytest_output() {
    kv_OSI* osi = kv_OSI::get_instance();
    // Opens the file only when an OSI instance exists, because deleting the file needs one.
    std::FILE* fb = osi ? std::fopen(_settings.api_out_file.c_str(), "rb") : nullptr;
    if (!fb) {
        _kv_report_fail(__FILE__, __LINE__, __func__, "COND_NULL", "fb", "std::string()");
        return {};
    }
    // A missing or empty file gives an empty string.
    if (std::fseek(fb, 0, SEEK_END) != 0 || std::ftell(fb) <= 0) {
        std::fclose(fb);
        _kv_report_fail(__FILE__, __LINE__, __func__, "COND_NULL", "0", "std::string()");
        return {};
    }
    std::rewind(fb);
    char line[KEYTEST_LINE_MAX + 1] = {};
    // Only the first line is read, with its newline kept. The file is deleted afterwards, so a
    // later key test cannot pick up this answer.
    const bool read = std::fgets(line, sizeof line, fb) != nullptr;
    std::fclose(fb);
    osi->delete_file(_settings.api_out_file);
    return read ? kv_str(line) : kv_str();
}

// Prints the script path, runs the test, and posts its output with the server id at the front of
// the queue; an empty output is still sent. Returns true once the request is queued, and the token
// arrives later through _token_answer.
bool Server_AccountSession::_identify() {
    kv_print("%s\n", _settings.keytest_script.c_str());
    if (!_run_keytest()) return false;
    const kv_str result = read_and_delete_keytest_output();
    kv_JsonDocument document;
    document.SetObject();
    auto& a = document.GetAllocator();
    document.AddMember("server_id", _settings.server_id, a);
    document.AddMember("result", kv_JsonValue(result.c_str(), static_cast<rapidjson::SizeType>(result.size()), a), a);
    _enqueue({TAG_TOKEN, "/server-keytest-check", true, kv_json_write(document)}, true);
    return true;
}

void Server_AccountSession::send_keytest_request() {
    // When the key test cannot run, the renewal ends and the waiting requests that were already
    // retried are given up.
    if (!_identify()) _renewal_failed();
}

// Answers are handled first, then a due keep-alive is queued, then _pump sends what waits.
// Restarting the timer after each keep-alive makes it repeat every KEEP_ALIVE_INTERVAL once armed.
void Server_AccountSession::frame_step() {
    _http.poll();
    if (_keep_alive_armed && _keep_alive_timer && !_keep_alive_timer->is_running()) {
        _keep_alive();
        _keep_alive_timer->start(KEEP_ALIVE_INTERVAL);
    }
    _pump();
}

// Requests still waiting, or already sent, are left as they are.
void Server_AccountSession::shutdown() {
    // The tree frees the timer with everything else.
    _keep_alive_timer = nullptr;
    _keep_alive_armed = false;
}

void Server_AccountSession::_enqueue(Request request, bool front) {
    // A keep-alive reports the latest counts: a waiting one is out of date.
    if (request.tag == TAG_KEEP_ALIVE)
        std::erase_if(_waiting, [](const Request& r) { return r.tag == TAG_KEEP_ALIVE; });
    // At WAITING_MAX (64) waiting requests, an older one is dropped to make room. If none may go,
    // the new request is given up instead, so its player still plays as a guest or its results are
    // still shown.
    if (_waiting.size() >= WAITING_MAX && !_make_room(request)) {
        if (!_drop_reported)
            kv_print("[SERVER]: %zu requests wait for the account service; dropping the new one (%s)\n",
                     _waiting.size(), request.path.c_str());
        // Stays set until _pump empties the queue, so a long overload prints only once.
        _drop_reported = true;
        _give_up(request);
        return;
    }
    if (front)
        _waiting.push_front(std::move(request));
    else
        _waiting.push_back(std::move(request));
    _pump();
}

// Picks a waiting keep-alive first. If there is none, and the incoming request is not itself a
// keep-alive, it picks the user lookup nearest the front. _enqueue has already removed waiting
// keep-alives when a new one comes, so a new keep-alive finds no room and is dropped. Results,
// token, port and server-test requests are never picked.
bool Server_AccountSession::_make_room(const Request& incoming) {
    auto it = std::find_if(_waiting.begin(), _waiting.end(), [](const Request& r) { return r.tag == TAG_KEEP_ALIVE; });
    if (it == _waiting.end() && incoming.tag != TAG_KEEP_ALIVE)
        it = std::find_if(_waiting.begin(), _waiting.end(), [](const Request& r) { return r.tag == TAG_USER; });
    if (it == _waiting.end()) return false;
    if (!_drop_reported)
        kv_print("[SERVER]: %zu requests wait for the account service; dropping waiting keep-alives and user "
                 "lookups (their players play as guests)\n",
                 _waiting.size());
    _drop_reported = true;
    const Request dropped = std::move(*it);
    _waiting.erase(it);
    _give_up(dropped);
    return true;
}

void Server_AccountSession::_pump() {
    while (_http.can_request()) {
        // While the tokens are renewed only the token requests go out; the rest would be refused.
        const auto it = _renewal == Renewal::none
                            ? _waiting.begin()
                            : std::find_if(_waiting.begin(), _waiting.end(), [](const Request& r) { return r.tag == TAG_TOKEN; });
        // During a renewal with no token request waiting, the loop stops and the other requests
        // keep waiting.
        if (it == _waiting.end()) break;
        Request request = std::move(*it);
        _waiting.erase(it);
        // Recording the generation lets a later refusal tell whether the tokens were renewed after
        // this request went out.
        request.token_generation = _token_generation;
        // A refresh carries the refresh token, the key-test check carries none, and every other
        // request carries the access token.
        const kv_str& token = request.tag != TAG_TOKEN      ? _access_token
                              : request.path == REFRESH_PATH ? _refresh_token
                                                             : kv_str();
        const auto tag = static_cast<int32_t>(_next_tag++);
        // A request the client cannot start is reported there.
        if (!_http.request(tag, _settings.base_url + request.path, request.post, request.body, token)) {
            _give_up(request);
            // A request the client would not take is given up, and the loop tries the next one.
            continue;
        }
        _sent.emplace(tag, std::move(request));
    }
    // An empty queue lets the next overload be reported again.
    if (_waiting.empty()) _drop_reported = false;
}

void Server_AccountSession::_keep_alive() {
    kv_JsonDocument document;
    document.SetObject();
    // Carries the latest counts; _enqueue removes any older keep-alive still waiting.
    document.AddMember("player_count", _players, document.GetAllocator());
    document.AddMember("player_max", _max_players, document.GetAllocator());
    _enqueue({TAG_KEEP_ALIVE, "/server-keep-alive", true, kv_json_write(document)});
}

// The counts are stored at once but reported only when frame_step finds the timer stopped after
// PLAYER_REPORT_DELAY. Before start(), the counts are kept but nothing is armed.
void Server_AccountSession::report_player_counts(int32_t players, int32_t max_players) {
    _players = players;
    _max_players = max_players;
    if (!_keep_alive_timer) return;
    _keep_alive_armed = true;
    _keep_alive_timer->start(PLAYER_REPORT_DELAY);
}

void Server_AccountSession::request_user(uint16_t peer_id, int32_t user_id) {
    // A GET queued at the back. The peer and user ids go with it, so its answer or give-up can
    // confirm or release that peer's claim.
    _enqueue({TAG_USER, "/server-get-user?user_id=" + std::to_string(user_id), false, {}, peer_id, user_id});
}

void Server_AccountSession::post_game_results(const kv_str& results_json) {
    _enqueue({TAG_RESULTS, "/server-game-user-results", true, results_json});
}

const GameMode_UserInfo* Server_AccountSession::find_user(uint32_t user_id) const {
    const auto it = _users.find(user_id);
    // Only users whose lookup succeeded are in _users; the pointer stays valid until the map
    // changes.
    return it == _users.end() ? nullptr : &it->second;
}

// A lookup releases the peer's user id, a results post still shows the results, and a token
// request ends the renewal. Port, server-test and keep-alive requests leave nothing behind.
void Server_AccountSession::_give_up(const Request& request) {
    switch (request.tag) {
        case TAG_USER:
            release_peer_user_id(request.peer_id, request.user_id);
            return;
        case TAG_RESULTS:
            // Players see a game's results even when the service cannot add their totals.
            if (GameMode* mode = Sim_WorldSpace::get_game_mode()) mode->dispatch_game_results();
            return;
        case TAG_TOKEN:
            _renewal_failed();
            return;
        default:
            return;
    }
}

void Server_AccountSession::_http_handler(const KelNet_HttpResponse& response) {
    const auto it = _sent.find(response.tag);
    // Answers whose tag is not in _sent are ignored.
    if (it == _sent.end()) return;
    Request request = std::move(it->second);
    _sent.erase(it);
    if (response.status == 0) {
        kv_print("[SERVER]: the account service did not answer %s\n", request.path.c_str());
        _give_up(request);
    } else {
        kv_JsonDocument json;
        kv_str error;
        // A body that is not JSON is passed on as null, so _answer treats it as a failure.
        const bool parsed = kv_json_parse(response.body.data(), response.body.size(), json, &error);
        if (!parsed) kv_print("_http_handler(): parse error: %s\n", error.c_str());
        _answer(request, response, parsed ? &json : nullptr);
    }
    // The answer freed a slot in the client, so waiting requests may go out now.
    _pump();
}

void Server_AccountSession::_answer(Request& request, const KelNet_HttpResponse& response, const kv_JsonValue* document) {
    // A request fails when its body is not JSON, or when kelnet_account_failed flags it.
    const bool failed = !document || kelnet_account_failed(*document);
    if (document && failed)
        kv_print("ERROR: %s\n    -- at: %s() [%s:%i]\n",
                 kv_printable_text(response.body.substr(0, PRINTED_ANSWER)).c_str(), "_http_handler", MODULE,
                 __LINE__);
    // The service refuses a request whose token ran out: new tokens, and it goes out once more.
    const bool renewable = request.tag == TAG_KEEP_ALIVE || request.tag == TAG_USER || request.tag == TAG_RESULTS;
    // A keep-alive counts as refused on any status other than 200, while the others count as
    // refused only on 401. For example, a keep-alive answered with 500 goes out again after a
    // renewal, but a lookup answered with 500 does not.
    const bool refused = response.status == 401 || (request.tag == TAG_KEEP_ALIVE && response.status != 200);
    if (renewable && refused) {
        if (request.tag == TAG_KEEP_ALIVE) kv_print("keep-alive: %d\n", response.status);
        _retry_after_renewal(std::move(request));
        return;
    }
    if (failed) {
        // A refused token request moves the renewal on: a refused refresh leads to a new key test.
        if (request.tag == TAG_TOKEN)
            _token_refused();
        else
            _give_up(request);
        return;
    }
    const kv_JsonValue& json = *document;
    switch (request.tag) {
        case TAG_TOKEN:
            _token_answer(json);
            return;
        // A server-test answer shows the tokens work. The server then announces its port (0 if
        // set_announced_port was never called) and tells the game mode.
        case TAG_SERVER_TEST: {
            kv_print("Received API token for: %d\n", json.IsObject() ? int_member(json, "server_id") : 0);
            kv_JsonDocument document;
            document.SetObject();
            document.AddMember("port", static_cast<int32_t>(_port), document.GetAllocator());
            _enqueue({TAG_PORT, "/server-update-host-port", true, kv_json_write(document)});
            if (GameMode* mode = Sim_WorldSpace::get_game_mode()) mode->server_announced();
            return;
        }
        case TAG_USER: {
            // The answer vouches for the user the lookup asked after, and no other.
            if (!json.IsObject() || int_member(json, "user_id") != request.user_id) {
                _give_up(request);
                return;
            }
            GameMode_UserInfo info;
            const auto name = json.FindMember("username");
            // Names travel on to every player in the results: a service's answer cannot make them long.
            info.username = name != json.MemberEnd() && name->value.IsString()
                                ? kv_str(name->value.GetString(), std::min<size_t>(name->value.GetStringLength(), USERNAME_MAX))
                                : "";
            info.level_stat = int_member(json, "level_stat");
            info.xp_stat = int_member(json, "xp_stat");
            info.kill_count = int_member(json, "kill_count");
            info.death_count = int_member(json, "death_count");
            info.win_count = int_member(json, "win_count");
            // Replaces any cached entry for the same user.
            _users[static_cast<uint32_t>(request.user_id)] = info;
            kv_print("Got user info cache: %d (username: %s)\n", request.user_id,
                     kv_printable_text(info.username).c_str());
            // The info is cached before the peer is confirmed, so find_user already has it by
            // then.
            confirm_peer_user_id(request.peer_id, request.user_id);
            return;
        }
        case TAG_RESULTS:
            _results_answer(json);
            return;
        default:
            return;
    }
}

void Server_AccountSession::_retry_after_renewal(Request request) {
    // One renewal per refusal: refused with renewed tokens as well, the request is given up.
    if (request.renewed) {
        _give_up(request);
        return;
    }
    // Set before the request is queued again, so a second refusal gives it up.
    request.renewed = true;
    // Tokens renewed since the request went out need no new renewal.
    if (request.token_generation == _token_generation && _renewal == Renewal::none) {
        _renewal = Renewal::refreshing;
        _enqueue({TAG_TOKEN, REFRESH_PATH, true, {}}, true);
    }
    // The request is placed in front of the refresh, but _pump only sends token requests while
    // _renewal is set, so the refresh still goes first.
    _enqueue(std::move(request), true);
}

void Server_AccountSession::_token_refused() {
    // Only a refused refresh leads to a new key test. A refused key-test check, or a token refusal
    // outside any renewal, ends the renewal.
    if (_renewal != Renewal::refreshing) {
        _renewal_failed();
        return;
    }
    // The refresh token ran out too, or the server was registered again: a new key test.
    kv_print("[SERVER]: the token refresh was refused; identifying again\n");
    _renewal = Renewal::identifying;
    if (!_identify()) _renewal_failed();
}

void Server_AccountSession::_renewal_failed() {
    // Requests already sent are untouched; among the waiting ones, those already retried are given
    // up and the rest keep their order.
    _renewal = Renewal::none;
    // The requests that waited for new tokens have had their chance.
    std::deque<Request> waiting = std::exchange(_waiting, {});
    for (Request& request : waiting) {
        if (request.renewed)
            _give_up(request);
        else
            _waiting.push_back(std::move(request));
    }
}

void Server_AccountSession::_token_answer(const kv_JsonValue& json) {
    if (!json.IsObject() || !json.HasMember("access_token") || !json["access_token"].IsString()) {
        _kv_report_fail(__FILE__, __LINE__, "_http_handler", "COND_TRUE", "!json.HasMember(\"access_token\")", nullptr);
        _token_refused();
        return;
    }
    _access_token = json["access_token"].GetString();
    // A missing refresh token keeps the previous one.
    if (json.HasMember("refresh_token") && json["refresh_token"].IsString())
        _refresh_token = json["refresh_token"].GetString();
    // Raising the generation marks every request still out as sent with old tokens.
    ++_token_generation;
    _renewal = Renewal::none;
    // A server test goes to the front of the queue to check the new tokens and lead to the port
    // announcement.
    _enqueue({TAG_SERVER_TEST, "/server-test", false, {}}, true);
}

void Server_AccountSession::_results_answer(const kv_JsonValue& json) {
    if (!json.IsArray()) {
        _kv_report_fail(__FILE__, __LINE__, "_http_handler", "COND_TRUE", "!json.IsArray()", nullptr);
        if (GameMode* mode = Sim_WorldSpace::get_game_mode()) mode->dispatch_game_results();
        return;
    }
    // Rows that are not objects, or that lack any of the five int members, are skipped; a failed
    // check is reported by its number.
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
        // Rows for users with no cached lookup are reported and skipped, and the other rows update
        // the cached totals.
        const auto user = _users.find(static_cast<uint32_t>(row["user_id"].GetInt()));
        if (user == _users.end()) {
            report_at(211);
            continue;
        }
        user->second.xp = row["xp"].GetInt();
        user->second.tot_kill_count = row["kill_count"].GetInt();
        user->second.tot_death_count = row["death_count"].GetInt();
        user->second.tot_win_count = row["win_count"].GetInt();
    }
    // Results are dispatched once, whether or not any row updated a user.
    if (GameMode* mode = Sim_WorldSpace::get_game_mode()) mode->dispatch_game_results();
}
