// Storage of the account service: users with their totals, tokens (kept only as hashes),
// registered game servers, recent join acceptances, joins and used key-test nonces. The service
// reaches storage only through KD_AccountStore, on a SQLite file or a PostgreSQL database.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "kavel/kv_types.h"

inline constexpr size_t KD_TOKEN_HASH_SIZE = 32;
inline constexpr size_t KD_SERVER_KEY_SIZE = 32;
using KD_TokenHash = std::array<uint8_t, KD_TOKEN_HASH_SIZE>;
using KD_ServerKey = std::array<uint8_t, KD_SERVER_KEY_SIZE>;

// An unexpected storage failure (disk full, corrupt file, lost connection); the service answers it with 500.
struct KD_StoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct KD_UserRecord {
    int64_t id = 0;
    kv_str username;
    kv_str password_hash;
    int64_t kills = 0;
    int64_t deaths = 0;
    int64_t wins = 0;
    int64_t xp = 0;
};

struct KD_ServerRecord {
    int64_t id = 0;
    kv_str name;
    kv_str host;
    int32_t port = 0;  // 0 until the server announces it
    KD_ServerKey public_key{};
    int32_t player_count = 0;
    int32_t player_max = 0;
    int64_t last_keep_alive = 0;  // Unix seconds; 0 before the first
    bool tcp_enabled = true;
};

enum class KD_TokenKind { login, access, refresh };
enum class KD_OwnerKind { user, server };

struct KD_TokenOwner {
    KD_OwnerKind kind = KD_OwnerKind::user;
    int64_t id = 0;
};

// One player's part of a finished game, and what it adds to the totals.
struct KD_GameResult {
    int64_t user_id = 0;
    int64_t kills = 0;
    int64_t deaths = 0;
    int64_t wins = 0;
    int64_t xp = 0;
};

// The times before which rows no longer count and may go.
struct KD_ExpiryLimits {
    int64_t tokens_expired_at = 0;  // tokens whose expiry is at this time or earlier
    int64_t accepts_before = 0;
    int64_t joins_before = 0;
    int64_t nonces_before = 0;
};

class KD_AccountStore {
public:
    virtual ~KD_AccountStore() = default;

    // The new user's id, or none when the name is taken.
    virtual std::optional<int64_t> add_user(const kv_str& username, const kv_str& password_hash) = 0;
    virtual std::optional<KD_UserRecord> find_user(int64_t id) = 0;
    virtual std::optional<KD_UserRecord> find_user_by_name(const kv_str& username) = 0;

    // Adds a token and drops the owner's oldest tokens of that kind beyond the newest `keep`,
    // in one transaction.
    virtual void add_token(const KD_TokenHash& hash, KD_TokenOwner owner, KD_TokenKind kind, int64_t expires,
                           int64_t keep) = 0;
    // The owner of a token of that kind that has not expired at `now`.
    virtual std::optional<KD_TokenOwner> find_token(const KD_TokenHash& hash, KD_TokenKind kind, int64_t now) = 0;
    virtual void remove_token(const KD_TokenHash& hash) = 0;

    // Inserts or replaces a server; its old tokens, port and liveness are dropped with it.
    virtual void put_server(const KD_ServerRecord& server) = 0;
    virtual std::optional<KD_ServerRecord> find_server(int64_t id) = 0;
    virtual void set_server_port(int64_t id, int32_t port) = 0;
    virtual void set_server_players(int64_t id, int32_t count, int32_t max, int64_t now) = 0;
    // Servers with an announced port whose last keep-alive came at `since` or later, by id.
    virtual std::vector<KD_ServerRecord> live_servers(int64_t since, size_t limit) = 0;

    // Records the user's acceptance of the server, replacing an earlier one that was not used.
    virtual void set_accept(int64_t user_id, int64_t server_id, int64_t now) = 0;
    // Uses up an acceptance made at `since` or later and records the join at `now`, in one
    // transaction; false when there is none.
    virtual bool use_accept(int64_t user_id, int64_t server_id, int64_t since, int64_t now) = 0;
    // Whether the user joined the server at `since` or later.
    virtual bool joined_since(int64_t user_id, int64_t server_id, int64_t since) = 0;

    // Records a key-test nonce; false when the server used it before.
    virtual bool use_nonce(int64_t server_id, const kv_str& nonce, int64_t now) = 0;

    // Drops the rows past their limits, in one transaction.
    virtual void remove_expired(const KD_ExpiryLimits& limits) = 0;

    // Adds each result to its user's totals in one transaction; the new totals, in order.
    virtual std::vector<KD_UserRecord> add_results(const std::vector<KD_GameResult>& results) = 0;
};

// The SQLite store; null with `error` filled when the file cannot be opened or its schema made.
std::unique_ptr<KD_AccountStore> kd_open_sqlite_store(const kv_str& path, kv_str& error);
// The PostgreSQL store at a libpq connection URL (a password may come from PGPASSWORD or
// ~/.pgpass instead); null with `error` filled, never quoting the URL, when the server cannot be
// reached or the schema made.
std::unique_ptr<KD_AccountStore> kd_open_postgres_store(const kv_str& url, kv_str& error);

// The store that the service's one database setting names: a "postgresql://" or "postgres://"
// URL opens PostgreSQL, anything else is a SQLite file path.
std::unique_ptr<KD_AccountStore> kd_open_store(const kv_str& db, kv_str& error);
// The setting as messages show it: the path, or the URL's host, port and database only.
kv_str kd_store_name(const kv_str& db);
