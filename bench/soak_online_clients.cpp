// The players of the online soak (scripts/soak-online.sh). Each goes through the account service
// as the game's client does: registers once, then in waves logs in, authenticates, tests its
// token, lists the servers, accepts one, joins it over ENet with its user id, plays a while and
// leaves (an eighth vanish without a word). An observer account samples the server list every
// few seconds and renews its access token whenever the service refuses it.
//
// Prints a line every 30 s and a summary. Exits with 1 when a sample after the warm-up listed
// fewer servers than expected, when a request that must succeed was refused, or when no player
// found its own row in the results of a game it played.
//
// soak_online_clients SERVICE_URL SERVERS [PLAYERS=12] [SECONDS=1800] [SEED=1]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "bench/match_players.h"
#include "libgame/net/kelnet_http_client.h"
#include "libgame/net/kelnet_msg.h"

namespace {

// The loop runs 60 steps a second; every period below is counted in these steps.
constexpr uint64_t STEPS_PER_SECOND = 60;
// A progress line every 1800 steps.
constexpr uint64_t REPORT_SECONDS = 30;
// The observer asks for the server list every 300 steps.
constexpr uint64_t SAMPLE_SECONDS = 5;
// The servers announce themselves within this after the start; samples before it do not count.
constexpr uint64_t WARM_UP_SECONDS = 30;

// The step a player has reached in its cycle. Its value also tags each HTTP request, so an answer
// is acted on only while the player is still at the step that asked.
enum class Step { idle, registering, logging_in, authenticating, testing, listing, accepting, playing };

// Shared by reference among all players and the observer; fewest_listed stays -1 until a sample
// counts.
struct Totals {
    uint64_t cycles = 0, joins = 0, vanished = 0;
    uint64_t unanswered = 0, refused = 0, throttled = 0;
    uint64_t results = 0, own_results = 0, players_with_own_results = 0;
    uint64_t samples = 0, short_samples = 0, renewals = 0;
    int fewest_listed = -1;
};

// The JSON body of both registration and login: the account name and password.
kv_str credentials(const kv_str& name, const kv_str& password) {
    kv_JsonWriter w;
    w.start_object();
    w.key("username");
    w.string(name);
    w.key("password");
    w.string(password);
    w.end_object();
    return w.text();
}

// A JSON object with one string member, used to pass the login token to authentication.
kv_str one_member(const char* key, const kv_str& value) {
    kv_JsonWriter w;
    w.start_object();
    w.key(key);
    w.string(value);
    w.end_object();
    return w.text();
}

// Returns empty when the document is not an object, or the member is missing or not a string, so
// the caller sends that on instead of failing here.
kv_str string_of(const kv_JsonValue& json, const char* key) {
    if (!json.IsObject()) return {};
    const auto it = json.FindMember(key);
    return it != json.MemberEnd() && it->value.IsString() ? kv_str(it->value.GetString()) : kv_str();
}

struct Listed {
    int64_t id = 0;
    uint16_t port = 0;
};

// The servers of a list answer that players can join (their port is announced).
std::vector<Listed> joinable(const kv_JsonValue& json) {
    std::vector<Listed> out;
    if (!json.IsArray()) return out;
    for (const kv_JsonValue& entry : json.GetArray()) {
        // Entries without an integer id and port are skipped, as are ports outside 1 to 65535; a
        // document that is not an array gives an empty list.
        if (!entry.IsObject() || !entry.HasMember("id") || !entry["id"].IsInt64() || !entry.HasMember("port") ||
            !entry["port"].IsInt())
            continue;
        const int port = entry["port"].GetInt();
        if (port > 0 && port <= 65535) out.push_back({entry["id"].GetInt64(), static_cast<uint16_t>(port)});
    }
    return out;
}

class SoakPlayer {
public:
    // Name, password and generator follow the index, so runs with the same seed replay the same
    // accounts; the HTTP callback holds this, so the player must stay where it was built.
    SoakPlayer(uint32_t index, const kv_str& service, uint32_t seed, Totals& totals)
        : _name("soak_player_" + std::to_string(index)),
          _password("soak-password-" + std::to_string(index)),
          _service(service),
          _rng(seed * 7919u + index),
          _match(index, kd_InputStyle::random, seed),
          _http([this](const KelNet_HttpResponse& r) { _answer(r); }),
          _totals(totals) {
        // The first cycle starts at a random step in the first 10 s (0 to 600), which spreads out
        // the first registrations.
        _wake = std::uniform_int_distribution<uint64_t>(0, 10 * STEPS_PER_SECOND)(_rng);
    }

    void step(uint64_t tick) {
        // The tick is stored before polling because answers delivered by poll schedule their rests
        // from it.
        _tick = tick;
        _http.poll();
        if (_step == Step::idle && tick >= _wake) _start_cycle();
        if (_step != Step::playing) return;
        _match.step(tick);
        // While playing, _wake holds the step at which to leave; if the server drops the
        // connection, play ends early.
        if (tick < _wake && !_match.dropped()) return;
        _leave();
    }

    void finish() {
        // Only a player still in a game has a match connection to close.
        if (_step == Step::playing) _leave();
    }

private:
    void _start_cycle() {
        ++_totals.cycles;
        // After one registration, or a 409 answer to it, the account counts as registered and
        // later cycles start at login.
        _step = _registered ? Step::logging_in : Step::registering;
        _send(_registered ? "/user-login" : "/user-register", true, credentials(_name, _password), {});
    }

    void _send(const char* path, bool post, const kv_str& body, const kv_str& token) {
        // A request that cannot be sent rests the player. The tag is the current step, so every
        // caller sets _step before sending.
        if (!_http.request(static_cast<int32_t>(_step), _service + path, post, body, token)) _rest(5);
    }

    // Back to idle for about `seconds`.
    void _rest(uint64_t seconds) {
        _step = Step::idle;
        // A rest of 5 draws 5 to 10 seconds, which is 300 to 600 steps after the current tick.
        _wake = _tick + std::uniform_int_distribution<uint64_t>(seconds, 2 * seconds)(_rng) * STEPS_PER_SECOND;
    }

    void _leave() {
        // On average one leave in eight vanishes without telling the server.
        const bool vanish = _rng() % 8 == 0;
        _totals.vanished += vanish ? 1 : 0;
        _totals.results += _match.results_received;
        _totals.own_results += _match.own_results;
        // Counted once for each game left with a row of the player's own, so one account can add
        // to it several times.
        if (_match.own_results > 0) ++_totals.players_with_own_results;
        _match.leave(vanish);
        _rest(2);
    }

    void _answer(const KelNet_HttpResponse& r) {
        // An answer for an earlier step, arriving after a rest or a newer request, is ignored.
        if (r.tag != static_cast<int32_t>(_step)) return;
        // Status 0 marks a request that got no answer.
        if (r.status == 0) {
            ++_totals.unanswered;
            _rest(5);
            return;
        }
        kv_JsonDocument json;
        const bool parsed = kv_json_parse(r.body.data(), r.body.size(), json);
        // A 409 on registration means the account already exists, so the player goes straight to
        // login; the check comes before the status test below, which would count it as refused.
        if (_step == Step::registering && r.status == 409) {
            _registered = true;
            _step = Step::logging_in;
            _send("/user-login", true, credentials(_name, _password), {});
            return;
        }
        // Throttling is counted separately and only rests the player; it is not a refusal.
        if (r.status == 429) {
            ++_totals.throttled;
            _rest(5);
            return;
        }
        // Any other failure, or a body that is not JSON, is a refusal, and any refusal fails the
        // run.
        if (r.status != 200 || !parsed) {
            std::printf("[soak] %s: step %d refused with %d\n", _name.c_str(), static_cast<int>(_step), r.status);
            ++_totals.refused;
            _rest(5);
            return;
        }
        switch (_step) {
        case Step::registering:
        case Step::logging_in: {
            _registered = true;
            _step = Step::authenticating;
            // An empty token from string_of is sent as is, and the service's answer decides.
            _send("/user-authenticate", true, one_member("token", string_of(json, "token")), {});
            return;
        }
        case Step::authenticating:
            _step = Step::testing;
            // The access token goes as the request's token, not in a body.
            _send("/user-test", false, {}, string_of(json, "access_token"));
            return;
        case Step::testing:
            if (!json.IsObject() || !json.HasMember("user_id") || !json["user_id"].IsUint()) break;
            // The match player sends this id after its version, which is how own_results can find
            // the player's row.
            _match.user_id = json["user_id"].GetUint();
            _step = Step::listing;
            _send("/user-server-list", false, {}, {});
            return;
        case Step::listing: {
            const std::vector<Listed> servers = joinable(json);
            // Before the servers have announced themselves the list is empty; that is no refusal
            // (the observer's samples judge the list).
            if (servers.empty()) {
                _rest(5);
                return;
            }
            // Picks one joinable server at random and remembers its port for the join.
            const Listed pick = servers[_rng() % servers.size()];
            _port = pick.port;
            kv_JsonWriter w;
            w.start_object();
            w.key("server_id");
            w.integer(pick.id);
            w.end_object();
            _step = Step::accepting;
            _send("/user-set-server-accept", true, w.text(), {});
            return;
        }
        case Step::accepting:
            // A join that cannot start breaks to the refusal count below.
            if (!_match.join(_port)) break;
            ++_totals.joins;
            _step = Step::playing;
            // Long enough to see a game end now and then.
            _wake = _tick + std::uniform_int_distribution<uint64_t>(60, 240)(_rng) * STEPS_PER_SECOND;
            return;
        // Idle and playing have no request out, so there is nothing to act on.
        default:
            return;
        }
        // Reached only by a break: a test answer without an unsigned user_id, or a join that could
        // not start.
        ++_totals.refused;
        _rest(5);
    }

    kv_str _name, _password, _service;
    std::mt19937 _rng;
    kd_MatchPlayer _match;
    KelNet_HttpClient _http;
    Totals& _totals;
    Step _step = Step::idle;
    bool _registered = false;
    uint64_t _tick = 0, _wake = 0;
    uint16_t _port = 0;
};

// Samples the server list with an account of its own. Its access token expires like any other:
// a refused list renews it with the login token and asks again.
class ListObserver {
public:
    ListObserver(const kv_str& service, int expected, Totals& totals)
        : _service(service),
          _expected(expected),
          _http([this](const KelNet_HttpResponse& r) { _answer(r); }),
          _totals(totals) {}

    void start() {
        // Registers first; in _answer a 409 turns into a login, and either leads on to
        // authentication.
        _http.request(TAG_REGISTER, _service + "/user-register", true,
                      credentials("soak_observer", "soak-observer-password"));
    }

    void step(uint64_t tick) {
        _http.poll();
        // No sample until an access token is held, and none while a list or renewal request is
        // still out.
        if (_access.empty() || _waiting || tick < _next_sample) return;
        _next_sample = tick + SAMPLE_SECONDS * STEPS_PER_SECOND;
        // The flag is fixed when the sample is asked for, so a sample asked before the 30 s
        // warm-up does not count even if it is answered later.
        _counts = tick >= WARM_UP_SECONDS * STEPS_PER_SECOND;
        // _waiting follows whether the request went out, so a send that fails does not hold off
        // later samples.
        _waiting = _http.request(TAG_LIST, _service + "/user-server-list", false, {}, _access);
    }

private:
    enum Tag : int32_t { TAG_REGISTER, TAG_LOGIN, TAG_AUTHENTICATE, TAG_LIST };

    void _authenticate() { _http.request(TAG_AUTHENTICATE, _service + "/user-authenticate", true, one_member("token", _login)); }

    void _answer(const KelNet_HttpResponse& r) {
        kv_JsonDocument json;
        const bool parsed = kv_json_parse(r.body.data(), r.body.size(), json);
        switch (r.tag) {
        case TAG_REGISTER:
        case TAG_LOGIN:
            // Only a registration answer turns a 409 into a login; a login answer carries on
            // below.
            if (r.tag == TAG_REGISTER && r.status == 409) {
                _http.request(TAG_LOGIN, _service + "/user-login", true,
                              credentials("soak_observer", "soak-observer-password"));
                return;
            }
            _login = parsed ? string_of(json, "token") : kv_str();
            if (_login.empty()) {
                std::printf("[soak] observer: login refused with %d\n", r.status);
                // Clears both flags so that a renewal ending here does not keep step from sampling
                // with the access token still held.
                _renewing = _waiting = false;
            } else {
                _authenticate();
            }
            return;
        case TAG_AUTHENTICATE:
            // A refused authentication leaves _access empty, which holds off sampling until a new
            // token arrives.
            _access = parsed ? string_of(json, "access_token") : kv_str();
            if (_access.empty()) {
                // The login token itself was refused or lost: log in again.
                std::printf("[soak] observer: authentication refused with %d\n", r.status);
                _http.request(TAG_LOGIN, _service + "/user-login", true,
                              credentials("soak_observer", "soak-observer-password"));
                return;
            }
            // During a renewal, the refused sample is asked again at once with the new token; its
            // answer still counts by the _counts set when the sample was first asked.
            if (_renewing) _waiting = _http.request(TAG_LIST, _service + "/user-server-list", false, {}, _access);
            _renewing = false;
            return;
        case TAG_LIST:
            _waiting = false;
            // A 401 starts a renewal unless one is already under way: authenticate again with the
            // login token, then ask for the list again.
            if (r.status == 401 && !_renewing) {
                ++_totals.renewals;
                _renewing = _waiting = true;
                _authenticate();
                return;
            }
            if (!_counts) return;
            ++_totals.samples;
            // A failed or unparsable answer counts as zero servers listed.
            const int listed = r.status == 200 && parsed ? static_cast<int>(joinable(json).size()) : 0;
            // Keeps the smallest count seen, starting from the first sample that counts.
            if (_totals.fewest_listed < 0 || listed < _totals.fewest_listed) _totals.fewest_listed = listed;
            if (listed < _expected) {
                ++_totals.short_samples;
                std::printf("[soak] observer: %d of %d servers listed (status %d)\n", listed, _expected, r.status);
            }
            return;
        }
    }

    kv_str _service;
    int _expected;
    KelNet_HttpClient _http;
    Totals& _totals;
    kv_str _login, _access;
    bool _waiting = false, _renewing = false, _counts = false;
    uint64_t _next_sample = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SERVICE_URL SERVERS [PLAYERS] [SECONDS] [SEED]\n", argv[0]);
        return 2;
    }
    const kv_str service = argv[1];
    // The number of servers the observer expects to find in each sample.
    const int servers = std::atoi(argv[2]);
    const int players = argc > 3 ? std::atoi(argv[3]) : 12;
    const int seconds = argc > 4 ? std::atoi(argv[4]) : 1800;
    const auto seed = static_cast<uint32_t>(argc > 5 ? std::atoi(argv[5]) : 1);
    if (servers <= 0 || players <= 0 || seconds <= 0) {
        std::fprintf(stderr, "soak_online_clients: bad arguments\n");
        return 2;
    }
    // Line-buffered stdout makes each progress line appear as soon as it is printed, through a
    // pipe as well.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!kelnet_enet_initialize()) return 1;
    // ENet and the packet registry start before any player exists and stop only after every player
    // has finished.
    pkt_registry_init();

    Totals totals;
    // Players are held by pointer because each one's HTTP callback keeps its address; moving them
    // as the vector grows would break that.
    std::vector<std::unique_ptr<SoakPlayer>> seats;
    for (int i = 0; i < players; ++i)
        seats.push_back(std::make_unique<SoakPlayer>(static_cast<uint32_t>(i), service, seed, totals));
    ListObserver observer(service, servers, totals);
    observer.start();

    const uint64_t total_steps = static_cast<uint64_t>(seconds) * STEPS_PER_SECOND;
    // 1000000 / 60 truncates to 16666 µs, so steps run slightly faster than 60 a second; sleeping
    // until an advancing deadline stops a late step from delaying all the ones after it.
    const auto step_time = std::chrono::microseconds(1000000 / STEPS_PER_SECOND);
    auto next = std::chrono::steady_clock::now();
    const auto report = [&](uint64_t tick) {
        std::printf("[soak] t=%llus cycles=%llu joins=%llu results=%llu own rows=%llu list samples=%llu short=%llu "
                    "fewest listed=%d renewals=%llu refused=%llu throttled=%llu unanswered=%llu\n",
                    static_cast<unsigned long long>(tick / STEPS_PER_SECOND),
                    static_cast<unsigned long long>(totals.cycles), static_cast<unsigned long long>(totals.joins),
                    static_cast<unsigned long long>(totals.results), static_cast<unsigned long long>(totals.own_results),
                    static_cast<unsigned long long>(totals.samples),
                    static_cast<unsigned long long>(totals.short_samples), totals.fewest_listed,
                    static_cast<unsigned long long>(totals.renewals), static_cast<unsigned long long>(totals.refused),
                    static_cast<unsigned long long>(totals.throttled),
                    static_cast<unsigned long long>(totals.unanswered));
    };
    for (uint64_t tick = 0; tick < total_steps; ++tick) {
        // Each player steps once per tick, before the observer.
        for (auto& seat : seats) seat->step(tick);
        observer.step(tick);
        // Reports at 30 s, 60 s and so on, passing the number of completed steps.
        if ((tick + 1) % (REPORT_SECONDS * STEPS_PER_SECOND) == 0) report(tick + 1);
        next += step_time;
        std::this_thread::sleep_until(next);
    }
    // Players still in a game leave, some vanishing as in any other leave.
    for (auto& seat : seats) seat->finish();
    report(total_steps);
    pkt_registry_shutdown();
    kelnet_enet_deinitialize();

    bool ok = true;
    // A run with no counted sample at all fails, as does one with any short sample.
    if (totals.samples == 0 || totals.short_samples > 0) {
        std::printf("[soak] FAIL: a sample of the server list missed a server\n");
        ok = false;
    }
    if (totals.refused > 0) {
        std::printf("[soak] FAIL: the service refused a player's request\n");
        ok = false;
    }
    if (totals.players_with_own_results == 0) {
        std::printf("[soak] FAIL: no player found its own row in a game's results\n");
        ok = false;
    }
    std::printf("[soak] players who saw their own results: %llu of %llu joins\n",
                static_cast<unsigned long long>(totals.players_with_own_results),
                static_cast<unsigned long long>(totals.joins));
    return ok ? 0 : 1;
}
