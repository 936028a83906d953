// Request handling of the account service: one HTTP request (method, target, Authorization
// header, body) in, one JSON answer out. The executable feeds it from the networking adapter;
// everything it keeps lives in the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tools/accounts/kd_accounts_store.h"

struct KD_AccountsConfig {
    int64_t server_timeout_seconds = 45;       // a server is listed while its keep-alives come this often
    int64_t access_token_seconds = 3600;
    int64_t refresh_token_seconds = 30 * 24 * 3600;
    int64_t login_token_seconds = 30 * 24 * 3600;  // the client caches it across starts
    int64_t accept_seconds = 300;              // how long a join acceptance lets a server read the user, once
    int64_t results_seconds = 3 * 3600;        // how long that read lets the server post results for the user
    int64_t keytest_skew_seconds = 120;        // key-test time against ours, either way
    // Live tokens kept per owner and kind; issuing one more drops the oldest.
    int64_t user_access_tokens_max = 8;
    int64_t login_tokens_max = 8;              // a player logs in from a few machines
    int64_t server_tokens_max = 4;             // of access and of refresh tokens, each
    int64_t sweep_seconds = 60;                // how often tick() drops expired rows
};

struct KD_HttpAnswer {
    int status = 200;
    kv_str body;
};

class KD_AccountService {
public:
    KD_AccountService(KD_AccountStore& store, const KD_AccountsConfig& config);

    // `now` is Unix seconds.
    KD_HttpAnswer handle(std::string_view method, std::string_view target, std::string_view authorization,
                         std::string_view body, int64_t now);

    // Drops expired tokens, acceptances, joins and key-test nonces, at most once every
    // sweep_seconds; the service's loop calls it with the time in Unix seconds.
    void tick(int64_t now);

    // The path of the target when it is one of the service's routes, for the request log; an
    // unknown path could hold anything, so it is never printed.
    static std::string_view loggable_path(std::string_view target);

private:
    struct Request;
    struct Route;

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
};

// Experience of one game and the level of an experience total.
int64_t kd_game_xp(int64_t kills, int64_t wins);
int64_t kd_level_of_xp(int64_t xp);

// Decodes standard base64 (with padding) of exactly `size` bytes.
bool kd_base64_decode_exact(std::string_view text, uint8_t* out, size_t size);

// A name the service accepts: 3 to 24 characters of [A-Za-z0-9_-].
bool kd_valid_username(std::string_view name);
