// Request handling of the account service: one HTTP request (method, target, Authorization
// header, body) in, one JSON answer out. The executable feeds it from the networking adapter;
// everything it keeps lives in the store, except the counts of recent password attempts. A
// login or a registration hands its password hash out as work to run off the loop, and its
// answer comes from finish().
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tools/accounts/kd_accounts_store.h"
#include "tools/accounts/kd_attempt_limiter.h"

struct KD_AccountsConfig {
    int64_t server_timeout_seconds = 45;       // a server is listed while its keep-alives come this often
    int64_t access_token_seconds = 3600;
    int64_t refresh_token_seconds = 30 * 24 * 3600;
    int64_t login_token_seconds = 30 * 24 * 3600;  // the client caches it across starts
    int64_t accept_seconds = 300;              // how long a join acceptance lets a server read the user, once
    int64_t results_seconds = 3 * 3600;        // how long that read lets the server post results for the user
    int64_t keytest_skew_seconds = 120;        // key-test time against ours, either way
    // Password attempts, each an argon2id hash: a client address may make this many at once
    // (logins and registrations) and earns one back every so many seconds; logins to one user
    // name likewise. Beyond, the answer is 429 with the wait in Retry-After.
    int64_t attempts_per_address = 20;
    int64_t address_refill_seconds = 1;
    int64_t attempts_per_name = 6;
    int64_t name_refill_seconds = 5;
    // Live tokens kept per owner and kind; issuing one more drops the oldest.
    int64_t user_access_tokens_max = 8;
    int64_t login_tokens_max = 8;              // a player logs in from a few machines
    int64_t server_tokens_max = 4;             // of access and of refresh tokens, each
    int64_t sweep_seconds = 60;                // how often tick() drops expired rows
};

struct KD_HttpAnswer {
    int status = 200;
    kv_str body;
    int64_t retry_after_seconds = 0;  // sent as Retry-After when above 0
};

// The password part of a login or a registration. run() touches its own members only, so that
// it can run on another thread while the loop goes on.
struct KD_PasswordWork {
    enum class Kind { check, hash };
    Kind kind = Kind::check;
    kv_str password;      // wiped by run()
    kv_str hash;          // check: the stored hash; hash: the new one
    bool ok = false;      // after run(): the password matches, or the hash was made
    int64_t user_id = 0;  // check: the user, 0 when the name is unknown
    kv_str username;      // hash: the name to register

    void run();
};

struct KD_Handled {
    KD_Handled(KD_HttpAnswer a = {}) : answer(std::move(a)) {}
    KD_HttpAnswer answer;  // when there is no work
    std::optional<KD_PasswordWork> work;
};

class KD_AccountService {
public:
    KD_AccountService(KD_AccountStore& store, const KD_AccountsConfig& config);

    // `client` is the client's address, by which password attempts are counted; `now` is Unix
    // seconds. A result holding work is answered by finish() once the work has run.
    KD_Handled handle(std::string_view method, std::string_view target, std::string_view authorization,
                      std::string_view body, std::string_view client, int64_t now);
    KD_HttpAnswer finish(const KD_PasswordWork& work, int64_t now);
    // The answer to a login or a registration whose work finds no room to run.
    static KD_HttpAnswer busy();

    // Drops expired tokens, acceptances, joins and key-test nonces, at most once every
    // sweep_seconds; the service's loop calls it with the time in Unix seconds.
    void tick(int64_t now);

    // The path of the target when it is one of the service's routes, for the request log; an
    // unknown path could hold anything, so it is never printed.
    static std::string_view loggable_path(std::string_view target);

private:
    struct Request;
    struct Route;

    KD_HttpAnswer _route(std::string_view method, std::string_view target, std::string_view authorization,
                         std::string_view body, int64_t now);
    // The refusal when the client, or the user name when given, has no password attempt left;
    // otherwise the attempt is counted.
    std::optional<KD_HttpAnswer> _limit_attempt(const Request& r, std::string_view username);

    KD_HttpAnswer _user_login(const Request& r);
    KD_HttpAnswer _user_register(const Request& r);
    KD_HttpAnswer _user_authenticate(const Request& r);
    KD_HttpAnswer _user_test(const Request& r);
    KD_HttpAnswer _user_home_layout(const Request& r);
    KD_HttpAnswer _user_server_list(const Request& r);
    KD_HttpAnswer _user_set_server_accept(const Request& r);
    KD_HttpAnswer _server_keytest_check(const Request& r);
    KD_HttpAnswer _server_jwt_refresh(const Request& r);
    KD_HttpAnswer _server_test(const Request& r);
    KD_HttpAnswer _server_update_host_port(const Request& r);
    KD_HttpAnswer _server_keep_alive(const Request& r);
    KD_HttpAnswer _server_get_user(const Request& r);
    KD_HttpAnswer _server_game_user_results(const Request& r);

    // A fresh token of that kind for the owner, stored as its hash.
    kv_str _issue_token(KD_TokenOwner owner, KD_TokenKind kind, int64_t now);
    KD_HttpAnswer _server_tokens(int64_t server_id, int64_t now);
    // A login token answer for the user.
    KD_HttpAnswer _login_token(int64_t user_id, int64_t now);

    static const Route ROUTES[];

    KD_AccountStore& _store;
    KD_AccountsConfig _config;
    // Checked against when the name is unknown, so that a login takes as long either way.
    kv_str _decoy_hash;
    int64_t _next_sweep = 0;
    KD_AttemptLimiter _attempts_by_address;
    KD_AttemptLimiter _attempts_by_name;
    // Set during handle(): the client's address, and the work a login or registration hands out.
    std::string_view _client;
    std::optional<KD_PasswordWork> _work;
};

// Experience of one game and the level of an experience total.
int64_t kd_game_xp(int64_t kills, int64_t wins);
int64_t kd_level_of_xp(int64_t xp);

// Decodes standard base64 (with padding) of exactly `size` bytes.
bool kd_base64_decode_exact(std::string_view text, uint8_t* out, size_t size);

// A name the service accepts: 3 to 24 characters of [A-Za-z0-9_-].
bool kd_valid_username(std::string_view name);
