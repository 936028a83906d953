/*
 * Routes each HTTP request by exact path and method through the fixed ROUTES table. For routes
 * that need it, it checks the bearer token by hashing it and looking it up in the store, and
 * parses the JSON body. It then calls the member handler, which answers with JSON. Login and
 * register do not check or hash the password inline: the handler leaves a KD_PasswordWork in _work
 * and returns an empty answer, and handle hands that work out with it. KD_PasswordWork::run does
 * the slow libsodium step, and finish turns its outcome into the real answer. Users trade a login
 * token for access tokens, servers prove their key with a signed key-test line to get access and
 * refresh tokens, and tick periodically sweeps expired rows.
 */
#include "tools/accounts/kd_accounts_service.h"

#include <sodium.h>


#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <utility>

#include "kavel/kv_xcfg.h"

namespace {

// Tokens are exactly this many characters from the 62-letter alphabet in _issue_token.
// valid_token_text enforces this before any store lookup.
constexpr size_t TOKEN_LENGTH = 64;
constexpr size_t PASSWORD_MIN = 8;
constexpr size_t PASSWORD_MAX = 128;
constexpr size_t LISTED_SERVERS_MAX = 500;
constexpr size_t RESULTS_MAX = 64;
constexpr int64_t COUNT_MAX = 100000;  // per game and per report: far above any real match
// Ids taken from requests are bounded to the positive int32 range.
constexpr int64_t ID_MAX = INT32_MAX;
// Keys whose attempts are counted: far more than the clients that try at one time.
constexpr size_t ATTEMPT_KEYS_MAX = 10000;
// Leads the message that a server signs in a key test, followed by id, time and nonce joined by
// colons.
constexpr std::string_view KEYTEST_PREFIX = "keldrift-keytest:";

using JsonWriter = kv_JsonWriter;

// Runs the callback on a fresh writer and pairs the written text with the status.
template <typename Fn>
KD_HttpAnswer json_answer(int status, const Fn& write) {
    JsonWriter w;
    write(w);
    return {status, w.text()};
}

// Every error answer has the same shape, {"fail": reason}, with the given status.
KD_HttpAnswer fail(int status, const char* reason) {
    return json_answer(status, [reason](JsonWriter& w) {
        w.start_object();
        w.key("fail");
        w.string(reason);
        w.end_object();
    });
}

// Answer for handlers that only store something and have nothing to report.
KD_HttpAnswer empty_object() {
    return json_answer(200, [](JsonWriter& w) {
        w.start_object();
        w.end_object();
    });
}

void write_string(JsonWriter& w, const char* key, std::string_view value) {
    w.key(key);
    w.string(value);
}

void write_int(JsonWriter& w, const char* key, int64_t value) {
    w.key(key);
    w.integer(value);
}

// {"key": id}: who the token's owner is.
KD_HttpAnswer id_answer(const char* key, int64_t id) {
    return json_answer(200, [&](JsonWriter& w) {
        w.start_object();
        write_int(w, key, id);
        w.end_object();
    });
}

// Each server becomes one object. tcp_enabled is written as the integer 0 or 1, not as a JSON
// boolean.
void write_servers(JsonWriter& w, const std::vector<KD_ServerRecord>& servers) {
    w.start_array();
    for (const KD_ServerRecord& s : servers) {
        w.start_object();
        write_int(w, "id", s.id);
        write_string(w, "name", s.name);
        write_string(w, "hostname", s.host);
        write_int(w, "port", s.port);
        write_int(w, "player_count", s.player_count);
        write_int(w, "player_max", s.player_max);
        write_int(w, "tcp_enabled", s.tcp_enabled ? 1 : 0);
        w.end_object();
    }
    w.end_array();
}

// An integer member within [lo, hi]; none when it is missing, of another type or out of range.
std::optional<int64_t> int_member(const kv_JsonValue& obj, const char* key, int64_t lo, int64_t hi) {
    const auto it = obj.FindMember(key);
    // A missing key and a value that is not an integer both give none, so callers answer both with
    // the same 400.
    if (it == obj.MemberEnd() || !it->value.IsInt64()) return std::nullopt;
    const int64_t v = it->value.GetInt64();
    if (v < lo || v > hi) return std::nullopt;
    return v;
}

// The view points into the parsed document, so it is valid only while that document lives. Its
// length comes from the stored length, not from a terminator.
std::optional<std::string_view> string_member(const kv_JsonValue& obj, const char* key) {
    const auto it = obj.FindMember(key);
    if (it == obj.MemberEnd() || !it->value.IsString()) return std::nullopt;
    return std::string_view(it->value.GetString(), it->value.GetStringLength());
}

// True for empty text; callers bound the length themselves.
bool all_of_chars(std::string_view text, bool (*allowed)(char)) {
    return std::all_of(text.begin(), text.end(), allowed);
}
// Plain ASCII ranges, independent of the locale, unlike the C library character tests.
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Only lowercase a–f: a nonce written in uppercase hex is refused.
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

bool valid_token_text(std::string_view token) {
    return token.size() == TOKEN_LENGTH && all_of_chars(token, is_alnum);
}

// Unkeyed BLAKE2b sized to KD_TokenHash. The store is only ever given this hash, never the token
// text.
KD_TokenHash hash_token(std::string_view token) {
    KD_TokenHash out{};
    crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(token.data()), token.size(),
                       nullptr, 0);
    return out;
}

// A decimal number written the one canonical way (no sign, no leading zero), within [lo, hi].
std::optional<int64_t> canonical_decimal(std::string_view text, int64_t lo, int64_t hi) {
    // The cap of 18 digits keeps every accepted text below the int64 limit of 19 digits, and all
    // characters are digits, so from_chars cannot fail or overflow. That is why its result goes
    // unchecked. "0" passes, while "", "007" and "+7" are refused.
    if (text.empty() || text.size() > 18 || !all_of_chars(text, is_digit) || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    int64_t v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    if (v < lo || v > hi) return std::nullopt;
    return v;
}

// "SERVER_ID.UNIX_TIME.NONCE_HEX.SIGNATURE_BASE64", optionally ending in a line end.
struct KeytestLine {
    // Views into the request body; any of them may be empty, and later checks reject that.
    std::string_view id, time, nonce, signature;
};

// Strips trailing CR/LF, then cuts the first three fields at dots. The fourth field is the rest
// and may hold no dot. "7.100.abcd.SIG" gives id "7", time "100", nonce "abcd", signature "SIG".
// "7.100.abcd" fails at the third cut, and "7.100.abcd.S.G" fails the final check.
std::optional<KeytestLine> split_keytest_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    std::string_view fields[4];
    for (int i = 0; i < 4; ++i) {
        const size_t dot = i < 3 ? line.find('.') : std::string_view::npos;
        if (i < 3 && dot == std::string_view::npos) return std::nullopt;
        fields[i] = line.substr(0, dot);
        line = i < 3 ? line.substr(dot + 1) : std::string_view();
    }
    if (fields[3].find('.') != std::string_view::npos) return std::nullopt;
    return KeytestLine{fields[0], fields[1], fields[2], fields[3]};
}

// Which token kind and owner kind a route demands; none skips the Authorization header entirely.
enum class Auth { none, user_access, server_access, server_refresh };
// Whether the body is parsed, and whether it must be a JSON object or array.
enum class Body { none, object, array };

}  // namespace

// Built fresh by _route for each request. owner and token_hash are set only on routes with auth.
// query is the text after the first '?', or empty.
struct KD_AccountService::Request {
    std::string_view query;
    int64_t now = 0;
    KD_TokenOwner owner;    // the bearer's, when the route takes a token
    // Kept so that the refresh handler can remove the very token it was called with.
    KD_TokenHash token_hash{};
    kv_JsonDocument json;  // the parsed body, when the route takes one
};

// One table entry: a request must match both path and method exactly, with no trailing-slash or
// case leniency.
struct KD_AccountService::Route {
    std::string_view path;
    std::string_view method;
    Auth auth;
    Body body;
    KD_HttpAnswer (KD_AccountService::*handler)(const Request&);
};

const KD_AccountService::Route KD_AccountService::ROUTES[] = {
    {"/user-login", "POST", Auth::none, Body::object, &KD_AccountService::_user_login},
    {"/user-register", "POST", Auth::none, Body::object, &KD_AccountService::_user_register},
    {"/user-authenticate", "POST", Auth::none, Body::object, &KD_AccountService::_user_authenticate},
    {"/user-test", "GET", Auth::user_access, Body::none, &KD_AccountService::_user_test},
    {"/user-home-layout", "GET", Auth::user_access, Body::none, &KD_AccountService::_user_home_layout},
    {"/user-server-list", "GET", Auth::user_access, Body::none, &KD_AccountService::_user_server_list},
    {"/user-set-server-accept", "POST", Auth::user_access, Body::object, &KD_AccountService::_user_set_server_accept},
    {"/server-keytest-check", "POST", Auth::none, Body::object, &KD_AccountService::_server_keytest_check},
    {"/server-jwt-refresh", "POST", Auth::server_refresh, Body::none, &KD_AccountService::_server_jwt_refresh},
    {"/server-test", "GET", Auth::server_access, Body::none, &KD_AccountService::_server_test},
    {"/server-update-host-port", "POST", Auth::server_access, Body::object,
     &KD_AccountService::_server_update_host_port},
    {"/server-keep-alive", "POST", Auth::server_access, Body::object, &KD_AccountService::_server_keep_alive},
    {"/server-get-user", "GET", Auth::server_access, Body::none, &KD_AccountService::_server_get_user},
    {"/server-game-user-results", "POST", Auth::server_access, Body::array,
     &KD_AccountService::_server_game_user_results},
};

// XP for one game: 3 kills and 1 win give 5 + 30 + 25 = 60.
int64_t kd_game_xp(int64_t kills, int64_t wins) { return 5 + 10 * kills + 25 * wins; }

// xp 0 to 399 is level 1 or 2 (100 is level 2), and 400 is level 3. The two loops correct any
// rounding of the double square root. Negative xp ends with n = 0, so level 1.
int64_t kd_level_of_xp(int64_t xp) {
    // floor(sqrt(xp / 100)) in integers: the largest n with n * n * 100 <= xp.
    int64_t n = static_cast<int64_t>(std::sqrt(static_cast<double>(std::max<int64_t>(xp, 0) / 100)));
    while (n > 0 && n * n * 100 > xp) --n;
    while ((n + 1) * (n + 1) * 100 <= xp) ++n;
    return 1 + n;
}

// Succeeds only if the whole text is consumed with no characters ignored, and exactly size bytes
// come out. Standard alphabet with padding; the URL-safe form is refused.
bool kd_base64_decode_exact(std::string_view text, uint8_t* out, size_t size) {
    size_t written = 0;
    const char* end = nullptr;
    return sodium_base642bin(out, size, text.data(), text.size(), nullptr, &written, &end,
                             sodium_base64_VARIANT_ORIGINAL) == 0 &&
           written == size && end == text.data() + text.size();
}

// 3 to 24 ASCII letters, digits, underscores or hyphens.
bool kd_valid_username(std::string_view name) {
    return name.size() >= 3 && name.size() <= 24 &&
           all_of_chars(name, [](char c) { return is_alnum(c) || c == '_' || c == '-'; });
}

// check verifies against the stored hash string; hash makes a new one with the interactive limits
// and sets ok to false if libsodium fails. Either way the password bytes are zeroed and cleared
// afterwards, so the work object no longer carries them.
void KD_PasswordWork::run() {
    if (kind == Kind::check) {
        ok = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
    } else {
        char made[crypto_pwhash_STRBYTES];
        ok = crypto_pwhash_str(made, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                               crypto_pwhash_MEMLIMIT_INTERACTIVE) == 0;
        if (ok) hash = made;
    }
    sodium_memzero(password.data(), password.size());
    password.clear();
}

// Two attempt limiters, one keyed by client address and one by username, each capped at
// ATTEMPT_KEYS_MAX keys. The decoy hash is made from 32 random bytes that are thrown away, so no
// submitted password is expected to match it.
KD_AccountService::KD_AccountService(KD_AccountStore& store, const KD_AccountsConfig& config)
    : _store(store), _config(config),
      _attempts_by_address(config.attempts_per_address, config.address_refill_seconds, ATTEMPT_KEYS_MAX),
      _attempts_by_name(config.attempts_per_name, config.name_refill_seconds, ATTEMPT_KEYS_MAX) {
    char hash[crypto_pwhash_STRBYTES];
    unsigned char secret[32];
    randombytes_buf(secret, sizeof secret);
    if (crypto_pwhash_str(hash, reinterpret_cast<const char*>(secret), sizeof secret,
                          crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE) == 0)
        _decoy_hash = hash;
}

// Returns either a static route path or "-", so a log line holds neither the query nor arbitrary
// path text from the client.
std::string_view KD_AccountService::loggable_path(std::string_view target) {
    const std::string_view path = target.substr(0, target.find('?'));
    for (const Route& route : ROUTES)
        if (route.path == path) return route.path;
    return "-";
}

// _client is set only for the duration of the call, because _limit_attempt reads it and the view
// points into the caller's data. _work is cleared first and moved out afterwards, so work from an
// earlier request cannot leak into this answer.
KD_Handled KD_AccountService::handle(std::string_view method, std::string_view target,
                                     std::string_view authorization, std::string_view body, std::string_view client,
                                     int64_t now) {
    _client = client;
    _work.reset();
    KD_Handled handled(_route(method, target, authorization, body, now));
    handled.work = std::exchange(_work, std::nullopt);
    _client = {};
    return handled;
}

// 503 with a one-second Retry-After.
KD_HttpAnswer KD_AccountService::busy() {
    KD_HttpAnswer answer = fail(503, "busy");
    answer.retry_after_seconds = 1;
    return answer;
}

// For a check, success also needs a nonzero user_id, so a decoy check fails even if it verified.
// For a hash, a libsodium failure is reported as out of memory. add_user giving none means the
// name was taken between the register handler's check and now.
KD_HttpAnswer KD_AccountService::finish(const KD_PasswordWork& work, int64_t now) {
    try {
        if (work.kind == KD_PasswordWork::Kind::check)
            return work.user_id != 0 && work.ok ? _login_token(work.user_id, now) : fail(401, "wrong name or password");
        if (!work.ok) return fail(500, "out of memory");
        const std::optional<int64_t> id = _store.add_user(work.username, work.hash);
        if (!id) return fail(409, "name taken");
        return _login_token(*id, now);
    } catch (const KD_StoreError&) {
        return fail(500, "storage error");
    }
}

// Both limits are checked before either is spent, so a refused attempt costs nothing. If the
// address wait is 0 and the name wait is 30, the answer is 429 with Retry-After 30 and neither
// bucket is touched. An empty or invalid name only counts against the address.
std::optional<KD_HttpAnswer> KD_AccountService::_limit_attempt(const Request& r, std::string_view username) {
    const kv_str address(_client);
    // Only names that can exist are counted: any other text would fill the table for nothing.
    const std::optional<kv_str> name =
        kd_valid_username(username) ? std::optional<kv_str>(username) : std::nullopt;
    const int64_t wait = std::max(_attempts_by_address.wait_seconds(address, r.now),
                                  name ? _attempts_by_name.wait_seconds(*name, r.now) : 0);
    if (wait > 0) {
        KD_HttpAnswer answer = fail(429, "too many attempts");
        answer.retry_after_seconds = wait;
        return answer;
    }
    _attempts_by_address.spend(address, r.now);
    if (name) _attempts_by_name.spend(*name, r.now);
    return std::nullopt;
}

// Both an unknown path and a known path with another method give 404. Then come the token check,
// the body parse and the handler, in that order. A store error in any of them becomes a 500.
KD_HttpAnswer KD_AccountService::_route(std::string_view method, std::string_view target,
                                        std::string_view authorization, std::string_view body, int64_t now) {
    const size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const Route* route = nullptr;
    for (const Route& r : ROUTES)
        if (r.path == path && r.method == method) route = &r;
    if (!route) return fail(404, "unknown path");

    Request request;
    request.now = now;
    request.query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    try {
        if (route->auth != Auth::none) {
            constexpr std::string_view bearer = "Bearer ";
            // The scheme must be exactly "Bearer " (case-sensitive, one space), followed by
            // exactly one well-formed token. Otherwise 401 is returned before the store is
            // touched.
            if (!authorization.starts_with(bearer) || !valid_token_text(authorization.substr(bearer.size())))
                return fail(401, "bad token");
            request.token_hash = hash_token(authorization.substr(bearer.size()));
            // Refresh routes accept only refresh tokens, and every other route only access tokens.
            // A token of the right kind but the wrong owner, such as a user access token on a
            // server route, also gets 401.
            const KD_TokenKind kind = route->auth == Auth::server_refresh ? KD_TokenKind::refresh : KD_TokenKind::access;
            const KD_OwnerKind owner_kind = route->auth == Auth::user_access ? KD_OwnerKind::user : KD_OwnerKind::server;
            const std::optional<KD_TokenOwner> owner = _store.find_token(request.token_hash, kind, now);
            if (!owner || owner->kind != owner_kind) return fail(401, "bad token");
            request.owner = *owner;
        }
        if (route->body != Body::none) {
            // Bodies are parsed only for routes that declare one; a body sent to any other route
            // is ignored.
            if (!kv_json_parse(body.data(), body.size(), request.json)) return fail(400, "bad json");
            if (route->body == Body::object ? !request.json.IsObject() : !request.json.IsArray())
                return fail(400, "bad request");
        }
        return (this->*route->handler)(request);
    } catch (const KD_StoreError&) {
        return fail(500, "storage error");
    }
}

// Sweeps at most once per sweep_seconds. If now has jumped back by more than one interval, the
// sweep runs right away.
void KD_AccountService::tick(int64_t now) {
    // A clock set back does not hold the sweeps off until it catches up.
    if (now < _next_sweep && _next_sweep - now <= _config.sweep_seconds) return;
    // Set first: a store that fails is tried again one interval later, not on every call.
    _next_sweep = now + _config.sweep_seconds;
    // Each cutoff is relative to now: accepts and joins older than their configured windows are
    // removed, along with tokens already expired.
    KD_ExpiryLimits limits;
    limits.tokens_expired_at = now;
    limits.accepts_before = now - _config.accept_seconds;
    limits.joins_before = now - _config.results_seconds;
    // A key-test line is accepted while its time is within the skew of ours, and it may have been
    // used with a time up to the skew ahead: its nonce is kept twice the skew after its use, and a
    // minute more.
    limits.nonces_before = now - 2 * _config.keytest_skew_seconds - 60;
    try {
        _store.remove_expired(limits);
    } catch (const KD_StoreError&) {
        // Nothing is lost: the rows wait for the next sweep, and requests report storage errors.
    }
}

// 64 characters, each picked uniformly from the 62 letters by randombytes_uniform (sizeof minus
// the terminator). Lifetime depends on the token kind. The number kept per owner is passed to
// add_token and is chosen by owner and kind. Only the hash is stored; the text goes to the client
// once.
kv_str KD_AccountService::_issue_token(KD_TokenOwner owner, KD_TokenKind kind, int64_t now) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    kv_str token(TOKEN_LENGTH, '\0');
    for (char& c : token) c = ALPHABET[randombytes_uniform(sizeof ALPHABET - 1)];
    const int64_t lifetime = kind == KD_TokenKind::access    ? _config.access_token_seconds
                             : kind == KD_TokenKind::refresh ? _config.refresh_token_seconds
                                                             : _config.login_token_seconds;
    const int64_t keep = owner.kind == KD_OwnerKind::server ? _config.server_tokens_max
                         : kind == KD_TokenKind::login      ? _config.login_tokens_max
                                                            : _config.user_access_tokens_max;
    _store.add_token(hash_token(token), owner, kind, now + lifetime, keep);
    return token;
}

// A user's first token after a password check: short-lived, to be traded at /user-authenticate for
// an access token.
KD_HttpAnswer KD_AccountService::_login_token(int64_t user_id, int64_t now) {
    const kv_str token = _issue_token({KD_OwnerKind::user, user_id}, KD_TokenKind::login, now);
    return json_answer(200, [&](JsonWriter& w) {
        w.start_object();
        write_string(w, "token", token);
        w.end_object();
    });
}

// Issues and stores the access token, then the refresh token, as two separate store calls.
KD_HttpAnswer KD_AccountService::_server_tokens(int64_t server_id, int64_t now) {
    const KD_TokenOwner owner{KD_OwnerKind::server, server_id};
    const kv_str access = _issue_token(owner, KD_TokenKind::access, now);
    const kv_str refresh = _issue_token(owner, KD_TokenKind::refresh, now);
    return json_answer(200, [&](JsonWriter& w) {
        w.start_object();
        write_string(w, "access_token", access);
        write_string(w, "refresh_token", refresh);
        w.end_object();
    });
}

// The attempt limit comes before any store lookup. A name that cannot be valid is never looked up
// and is checked against the decoy. The empty answer returned here is replaced by what finish
// produces.
KD_HttpAnswer KD_AccountService::_user_login(const Request& r) {
    const auto username = string_member(r.json, "username");
    const auto password = string_member(r.json, "password");
    if (!username || !password) return fail(400, "bad request");
    if (auto refused = _limit_attempt(r, *username)) return *refused;
    const std::optional<KD_UserRecord> user =
        kd_valid_username(*username) ? _store.find_user_by_name(kv_str(*username)) : std::nullopt;
    // An unknown name is checked against the decoy, so that a login takes as long either way.
    KD_PasswordWork work;
    work.kind = KD_PasswordWork::Kind::check;
    work.password = *password;
    work.hash = user ? user->password_hash : _decoy_hash;
    work.user_id = user ? user->id : 0;
    _work = std::move(work);
    return {};
}

// Cheap checks and the name lookup come before the limit, so 400 and 409 answers spend no attempt.
// The name can still be taken before the hash is done; finish answers that with 409.
KD_HttpAnswer KD_AccountService::_user_register(const Request& r) {
    const auto username = string_member(r.json, "username");
    const auto password = string_member(r.json, "password");
    if (!username || !password) return fail(400, "bad request");
    if (!kd_valid_username(*username)) return fail(400, "bad username");
    if (password->size() < PASSWORD_MIN || password->size() > PASSWORD_MAX) return fail(400, "bad password");
    if (_store.find_user_by_name(kv_str(*username))) return fail(409, "name taken");
    // The name is new: only the address counts this attempt.
    if (auto refused = _limit_attempt(r, {})) return *refused;
    KD_PasswordWork work;
    work.kind = KD_PasswordWork::Kind::hash;
    work.password = *password;
    work.username = *username;
    _work = std::move(work);
    return {};
}

// Trades a login token for a user access token. This handler does not remove the login token.
KD_HttpAnswer KD_AccountService::_user_authenticate(const Request& r) {
    const auto token = string_member(r.json, "token");
    if (!token) return fail(400, "bad request");
    if (!valid_token_text(*token)) return fail(401, "bad token");
    const std::optional<KD_TokenOwner> owner = _store.find_token(hash_token(*token), KD_TokenKind::login, r.now);
    if (!owner || owner->kind != KD_OwnerKind::user) return fail(401, "bad token");
    const kv_str access = _issue_token(*owner, KD_TokenKind::access, r.now);
    return json_answer(200, [&](JsonWriter& w) {
        w.start_object();
        write_string(w, "access_token", access);
        w.end_object();
    });
}

KD_HttpAnswer KD_AccountService::_user_test(const Request& r) { return id_answer("user_id", r.owner.id); }

// The same live servers as /user-server-list, wrapped in an object under "servers" instead of
// returned as a bare array. Only servers seen within server_timeout_seconds are listed, at most
// 500.
KD_HttpAnswer KD_AccountService::_user_home_layout(const Request& r) {
    const auto servers = _store.live_servers(r.now - _config.server_timeout_seconds, LISTED_SERVERS_MAX);
    return json_answer(200, [&](JsonWriter& w) {
        w.start_object();
        w.key("servers");
        write_servers(w, servers);
        w.end_object();
    });
}

KD_HttpAnswer KD_AccountService::_user_server_list(const Request& r) {
    const auto servers = _store.live_servers(r.now - _config.server_timeout_seconds, LISTED_SERVERS_MAX);
    return json_answer(200, [&](JsonWriter& w) { write_servers(w, servers); });
}

// Records that this user accepts the server at now. /server-get-user consumes the acceptance
// within accept_seconds.
KD_HttpAnswer KD_AccountService::_user_set_server_accept(const Request& r) {
    const auto server_id = int_member(r.json, "server_id", 1, ID_MAX);
    if (!server_id) return fail(400, "bad request");
    if (!_store.find_server(*server_id)) return fail(400, "unknown server");
    _store.set_accept(r.owner.id, *server_id, r.now);
    return empty_object();
}

// Checks run in order: known server, line shape, field formats, matching id, time within the skew,
// signature, then an unused nonce. With server 7 and line "7.100.<nonce>.<sig>", the signed
// message is the prefix followed by "7:100:<nonce>". Success returns a new access and refresh
// pair.
KD_HttpAnswer KD_AccountService::_server_keytest_check(const Request& r) {
    const auto server_id = int_member(r.json, "server_id", 1, ID_MAX);
    const auto result = string_member(r.json, "result");
    if (!server_id || !result) return fail(400, "bad request");
    const std::optional<KD_ServerRecord> server = _store.find_server(*server_id);
    if (!server) return fail(403, "unknown server");
    const std::optional<KeytestLine> line = split_keytest_line(*result);
    if (!line) return fail(400, "key test malformed");
    // Capped at half of INT64_MAX, so the difference from now below cannot overflow.
    const auto time = canonical_decimal(line->time, 0, INT64_MAX / 2);
    unsigned char signature[crypto_sign_BYTES];
    if (!time || line->nonce.size() < 16 || line->nonce.size() > 64 || !all_of_chars(line->nonce, is_lower_hex) ||
        !kd_base64_decode_exact(line->signature, signature, sizeof signature))
        return fail(400, "key test malformed");
    // Compared as text against the canonical decimal of server_id, so "07" for server 7 is
    // refused.
    if (line->id != std::to_string(*server_id)) return fail(403, "key test for another server");
    // With a skew of 30 and now = 1000, times from 970 to 1030 pass.
    if (std::llabs(*time - r.now) > _config.keytest_skew_seconds) return fail(403, "key test expired");
    kv_str message(KEYTEST_PREFIX);
    message.append(line->id).append(":").append(line->time).append(":").append(line->nonce);
    if (crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                    server->public_key.data()) != 0)
        return fail(403, "key test signature");
    // Recorded only once the signature holds, so that forgeries cannot use up a nonce.
    if (!_store.use_nonce(*server_id, kv_str(line->nonce), r.now))
        return fail(403, "key test replayed");
    return _server_tokens(*server_id, r.now);
}

// The route only admits a valid server refresh token, so r.owner.id is the server's id.
KD_HttpAnswer KD_AccountService::_server_jwt_refresh(const Request& r) {
    // A refresh token is used once: it is replaced with the new pair.
    _store.remove_token(r.token_hash);
    return _server_tokens(r.owner.id, r.now);
}

KD_HttpAnswer KD_AccountService::_server_test(const Request& r) { return id_answer("server_id", r.owner.id); }

// Only the port is read from the body and stored, bounded to 1–65535.
KD_HttpAnswer KD_AccountService::_server_update_host_port(const Request& r) {
    const auto port = int_member(r.json, "port", 1, 65535);
    if (!port) return fail(400, "bad request");
    _store.set_server_port(r.owner.id, static_cast<int32_t>(*port));
    return empty_object();
}

// Both counts must be within 0 to COUNT_MAX; the store also receives now with them.
KD_HttpAnswer KD_AccountService::_server_keep_alive(const Request& r) {
    const auto count = int_member(r.json, "player_count", 0, COUNT_MAX);
    const auto max = int_member(r.json, "player_max", 0, COUNT_MAX);
    if (!count || !max) return fail(400, "bad request");
    _store.set_server_players(r.owner.id, static_cast<int32_t>(*count), static_cast<int32_t>(*max), r.now);
    return empty_object();
}

KD_HttpAnswer KD_AccountService::_server_get_user(const Request& r) {
    constexpr std::string_view key = "user_id=";
    // The whole query must be exactly "user_id=" followed by a canonical decimal, so
    // "user_id=5&x=1" and "user_id=05" both fail.
    const auto user_id = r.query.starts_with(key) ? canonical_decimal(r.query.substr(key.size()), 1, ID_MAX)
                                                  : std::nullopt;
    if (!user_id) return fail(400, "bad request");
    // One acceptance answers one lookup, which records the join that results count. An unknown
    // user is refused like one who did not accept, so that ids cannot be probed.
    const std::optional<KD_UserRecord> user =
        _store.use_accept(*user_id, r.owner.id, r.now - _config.accept_seconds, r.now) ? _store.find_user(*user_id)
                                                                                        : std::nullopt;
    if (!user) return fail(403, "user did not accept");
    return json_answer(200, [&](JsonWriter& w) {
        w.start_object();
        write_int(w, "user_id", user->id);
        write_string(w, "username", user->username);
        // The level is derived from the stored xp on each lookup, not stored itself.
        write_int(w, "level_stat", kd_level_of_xp(user->xp));
        write_int(w, "xp_stat", user->xp);
        write_int(w, "kill_count", user->kills);
        write_int(w, "death_count", user->deaths);
        write_int(w, "win_count", user->wins);
        w.end_object();
    });
}

// At most 64 entries. Any malformed entry rejects the whole report before anything is counted. An
// id above ID_MAX is accepted in the input but skipped. For entries with ids 0, 5 and 5, only the
// first 5 is considered, and only if it joined within results_seconds. The answer lists the totals
// the store returns after adding the results.
KD_HttpAnswer KD_AccountService::_server_game_user_results(const Request& r) {
    if (r.json.Size() > RESULTS_MAX) return fail(400, "too many results");
    std::vector<KD_GameResult> results;
    std::set<int64_t> seen;
    // The whole document is checked before anything is counted. Players without an account
    // (computer players, guests) come with user id 0, and one account may have played from two
    // clients: only the first entry of each joined user counts, the rest are left out.
    for (const kv_JsonValue& element : r.json.GetArray()) {
        if (!element.IsObject()) return fail(400, "bad request");
        const auto user_id = int_member(element, "user_id", 0, UINT32_MAX);
        const auto kills = int_member(element, "kill_count", 0, COUNT_MAX);
        const auto deaths = int_member(element, "death_count", 0, COUNT_MAX);
        const auto wins = int_member(element, "win_count", 0, COUNT_MAX);
        if (!user_id || !kills || !deaths || !wins) return fail(400, "bad request");
        if (*user_id == 0 || *user_id > ID_MAX || !seen.insert(*user_id).second) continue;
        // Only players whom this server looked up count; a player may stay for several games.
        if (_store.joined_since(*user_id, r.owner.id, r.now - _config.results_seconds))
            results.push_back({*user_id, *kills, *deaths, *wins, kd_game_xp(*kills, *wins)});
    }
    const std::vector<KD_UserRecord> totals = _store.add_results(results);
    return json_answer(200, [&](JsonWriter& w) {
        w.start_array();
        for (const KD_UserRecord& user : totals) {
            w.start_object();
            write_int(w, "user_id", user.id);
            write_int(w, "xp", user.xp);
            write_int(w, "kill_count", user.kills);
            write_int(w, "death_count", user.deaths);
            write_int(w, "win_count", user.wins);
            w.end_object();
        }
        w.end_array();
    });
}
