// The account store on SQLite: every statement is prepared once with bound parameters.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <iterator>

#include "tools/accounts/kd_accounts_store.h"

namespace {

// The version make_schema brings every file to and records in schema_version; raising it needs one
// more MIGRATIONS entry, which the static_assert below enforces.
constexpr int64_t SCHEMA_VERSION = 2;

// The tables of schema version 1; MIGRATIONS take them to the current version.
constexpr const char* SCHEMA_SQL = R"sql(
CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  username TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  kills INTEGER NOT NULL DEFAULT 0,
  deaths INTEGER NOT NULL DEFAULT 0,
  wins INTEGER NOT NULL DEFAULT 0,
  xp INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS tokens (
  hash BLOB PRIMARY KEY,
  owner_kind INTEGER NOT NULL,
  owner_id INTEGER NOT NULL,
  kind INTEGER NOT NULL,
  expires INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS tokens_expires ON tokens (expires);
CREATE TABLE IF NOT EXISTS servers (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  host TEXT NOT NULL,
  port INTEGER NOT NULL DEFAULT 0,
  public_key BLOB NOT NULL,
  player_count INTEGER NOT NULL DEFAULT 0,
  player_max INTEGER NOT NULL DEFAULT 0,
  last_keep_alive INTEGER NOT NULL DEFAULT 0,
  tcp_enabled INTEGER NOT NULL DEFAULT 1);
CREATE TABLE IF NOT EXISTS accepts (
  user_id INTEGER NOT NULL,
  server_id INTEGER NOT NULL,
  time INTEGER NOT NULL,
  PRIMARY KEY (user_id, server_id));
CREATE TABLE IF NOT EXISTS keytest_nonces (
  server_id INTEGER NOT NULL,
  nonce TEXT NOT NULL,
  time INTEGER NOT NULL,
  PRIMARY KEY (server_id, nonce));
CREATE INDEX IF NOT EXISTS keytest_nonces_time ON keytest_nonces (time);
)sql";

// MIGRATIONS[i] takes a database of version i + 1 to version i + 2. A token's rowid orders the
// owner's tokens by age.
constexpr const char* MIGRATIONS[] = {
    // 2: a server's lookup uses up the acceptance and records a join, which results count.
    R"sql(
CREATE TABLE joins (
  user_id INTEGER NOT NULL,
  server_id INTEGER NOT NULL,
  time INTEGER NOT NULL,
  PRIMARY KEY (user_id, server_id));
CREATE INDEX joins_time ON joins (time);
CREATE INDEX accepts_time ON accepts (time);
CREATE INDEX tokens_owner ON tokens (owner_kind, owner_id, kind);
)sql",
};
// Versions 2 to SCHEMA_VERSION each need exactly one migration: with SCHEMA_VERSION 2 that is one
// entry, and a version added without its SQL stops the build.
static_assert(std::size(MIGRATIONS) == SCHEMA_VERSION - 1);

// One prepared statement, reset and cleared of its bindings after every use.
class Statement {
public:
    // Each statement lives as long as the store and is reused, hence the persistent flag; a failed
    // prepare throws, so a half-built SqliteStore destroys the members it had already made, its
    // connection holder last.
    Statement(sqlite3* db, const char* sql) : _db(db) {
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &_stmt, nullptr) != SQLITE_OK)
            throw KD_StoreError(sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(_stmt); }
    // A copy would finalize the same handle twice.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Binds the parameters in order (1, 2, ...) for one use of the statement.
    template <typename... Args>
    Statement& bind(const Args&... args) {
        // Resetting first lets a statement left mid-read, or stopped by a constraint, run again;
        // clearing sets every parameter to NULL, so nothing from an earlier use survives when
        // fewer values are bound, as with bind() for BEGIN.
        sqlite3_reset(_stmt);
        sqlite3_clear_bindings(_stmt);
        // The comma fold evaluates left to right, so the first argument goes to parameter 1, the
        // second to 2, and so on.
        int index = 1;
        (bind_one(index++, args), ...);
        return *this;
    }
    // True while a row is there; throws on errors.
    bool step() {
        // A finished read is not reset here; the next bind() does that, and readers that stop
        // after one row call reset() themselves.
        const int rc = sqlite3_step(_stmt);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw KD_StoreError(sqlite3_errmsg(_db));
    }
    // Runs to the end; false (without throwing) when a constraint refused it.
    bool run_unless_constraint() {
        const int rc = sqlite3_step(_stmt);
        // Reset whatever the outcome, so that the statement holds no lock after a write.
        sqlite3_reset(_stmt);
        if (rc == SQLITE_DONE) return true;
        // Masking to the low byte makes plain and extended constraint codes (unique, primary key,
        // not null) alike count as a refusal.
        if ((rc & 0xff) == SQLITE_CONSTRAINT) return false;
        throw KD_StoreError(sqlite3_errmsg(_db));
    }
    void run() {
        // For writes that no constraint is meant to stop, a refusal is an error like any other.
        if (!run_unless_constraint()) throw KD_StoreError(sqlite3_errmsg(_db));
    }
    // Runs to the end; how many rows it changed.
    int64_t run_counting() {
        run();
        // Counts the rows changed by the connection's most recent insert, update or delete, which
        // is this statement's, just run.
        return sqlite3_changes(_db);
    }
    // Ends a read early, so that the statement holds no lock until its next use.
    void reset() { sqlite3_reset(_stmt); }
    // Columns count from 0, while bind() parameters count from 1.
    int64_t integer(int column) const { return sqlite3_column_int64(_stmt, column); }
    kv_str text(int column) const {
        // The text pointer is taken before the byte count, as SQLite expects; a NULL column gives
        // an empty string.
        const auto* p = sqlite3_column_text(_stmt, column);
        return p ? kv_str(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(_stmt, column)))
                 : kv_str();
    }
    template <size_t N>
    std::array<uint8_t, N> blob(int column) const {
        std::array<uint8_t, N> out{};
        const void* p = sqlite3_column_blob(_stmt, column);
        // A NULL blob, or one whose length is not N, leaves the array zero-filled rather than
        // partly copied.
        if (p && sqlite3_column_bytes(_stmt, column) == static_cast<int>(N)) std::memcpy(out.data(), p, N);
        return out;
    }

private:
    void bind_one(int index, int64_t v) { sqlite3_bind_int64(_stmt, index, v); }
    // Narrower integers such as ports, counts and enum values cast to int32_t are stored as 64-bit
    // integers too.
    void bind_one(int index, int32_t v) { sqlite3_bind_int64(_stmt, index, v); }
    void bind_one(int index, const kv_str& v) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the bound value need not outlive the
        // call.
        sqlite3_bind_text(_stmt, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    template <size_t N>
    void bind_one(int index, const std::array<uint8_t, N>& v) {
        sqlite3_bind_blob(_stmt, index, v.data(), static_cast<int>(N), SQLITE_TRANSIENT);
    }

    sqlite3* _db;
    sqlite3_stmt* _stmt = nullptr;
};

// Column indexes follow KD_USER_COLUMNS, in the order of KD_UserRecord's members.
KD_UserRecord read_user(const Statement& s) {
    return {s.integer(0), s.text(1), s.text(2), s.integer(3), s.integer(4), s.integer(5), s.integer(6)};
}

// Column indexes follow KD_SERVER_COLUMNS; the 64-bit integers are narrowed to the record's
// int32_t fields, and any nonzero tcp_enabled reads as true.
KD_ServerRecord read_server(const Statement& s) {
    KD_ServerRecord r;
    r.id = s.integer(0);
    r.name = s.text(1);
    r.host = s.text(2);
    r.port = static_cast<int32_t>(s.integer(3));
    r.public_key = s.blob<KD_SERVER_KEY_SIZE>(4);
    r.player_count = static_cast<int32_t>(s.integer(5));
    r.player_max = static_cast<int32_t>(s.integer(6));
    r.last_keep_alive = s.integer(7);
    r.tcp_enabled = s.integer(8) != 0;
    return r;
}

// Declared before the statements, so that it closes the connection after they are finalized.
struct DbCloser {
    sqlite3* db;
    // SQLite does not close a connection that still has unfinalized statements, which is why this
    // member is destroyed after all of them.
    ~DbCloser() { sqlite3_close(db); }
};

// Shared by the SELECTs and by read_user and read_server, whose column indexes depend on this
// order.
#define KD_USER_COLUMNS "id, username, password_hash, kills, deaths, wins, xp"
#define KD_SERVER_COLUMNS "id, name, host, port, public_key, player_count, player_max, last_keep_alive, tcp_enabled"

// Each query is a member statement prepared once; writes that take more than one statement go
// through transaction(), so they land together or not at all.
class SqliteStore final : public KD_AccountStore {
public:
    // Members are built in declaration order, not the order written here: the closer first, then
    // the statements; if any prepare throws, those already built are finalized and the closer then
    // closes the connection.
    explicit SqliteStore(sqlite3* db)
        : _closer{db},
          _db(db),
          _add_user(db, "INSERT INTO users (username, password_hash) VALUES (?, ?)"),
          _find_user(db, "SELECT " KD_USER_COLUMNS " FROM users WHERE id = ?"),
          _find_user_by_name(db, "SELECT " KD_USER_COLUMNS " FROM users WHERE username = ?"),
          _add_token(db, "INSERT INTO tokens (hash, owner_kind, owner_id, kind, expires) VALUES (?, ?, ?, ?, ?)"),
          _find_token(db, "SELECT owner_kind, owner_id FROM tokens WHERE hash = ? AND kind = ? AND expires > ?"),
          _trim_tokens(db, "DELETE FROM tokens WHERE owner_kind = ?1 AND owner_id = ?2 AND kind = ?3 AND rowid NOT IN "
                           "(SELECT rowid FROM tokens WHERE owner_kind = ?1 AND owner_id = ?2 AND kind = ?3 "
                           "ORDER BY rowid DESC LIMIT ?4)"),
          _remove_token(db, "DELETE FROM tokens WHERE hash = ?"),
          _remove_expired_tokens(db, "DELETE FROM tokens WHERE expires <= ?"),
          _remove_server_tokens(db, "DELETE FROM tokens WHERE owner_kind = ? AND owner_id = ?"),
          _put_server(db, "INSERT OR REPLACE INTO servers (id, name, host, port, public_key, player_count, "
                          "player_max, last_keep_alive, tcp_enabled) VALUES (?, ?, ?, 0, ?, 0, 0, 0, ?)"),
          _find_server(db, "SELECT " KD_SERVER_COLUMNS " FROM servers WHERE id = ?"),
          _set_server_port(db, "UPDATE servers SET port = ? WHERE id = ?"),
          _set_server_players(db, "UPDATE servers SET player_count = ?, player_max = ?, last_keep_alive = ? WHERE id = ?"),
          _live_servers(db, "SELECT " KD_SERVER_COLUMNS
                            " FROM servers WHERE port > 0 AND last_keep_alive >= ? ORDER BY id LIMIT ?"),
          _set_accept(db, "INSERT OR REPLACE INTO accepts (user_id, server_id, time) VALUES (?, ?, ?)"),
          _use_accept(db, "DELETE FROM accepts WHERE user_id = ? AND server_id = ? AND time >= ?"),
          _set_join(db, "INSERT OR REPLACE INTO joins (user_id, server_id, time) VALUES (?, ?, ?)"),
          _joined_since(db, "SELECT 1 FROM joins WHERE user_id = ? AND server_id = ? AND time >= ?"),
          _remove_old_accepts(db, "DELETE FROM accepts WHERE time < ?"),
          _remove_old_joins(db, "DELETE FROM joins WHERE time < ?"),
          _forget_nonces(db, "DELETE FROM keytest_nonces WHERE time < ?"),
          _use_nonce(db, "INSERT INTO keytest_nonces (server_id, nonce, time) VALUES (?, ?, ?)"),
          _add_result(db, "UPDATE users SET kills = kills + ?, deaths = deaths + ?, wins = wins + ?, xp = xp + ? "
                          "WHERE id = ?"),
          _begin(db, "BEGIN IMMEDIATE"),
          _commit(db, "COMMIT"),
          _rollback(db, "ROLLBACK") {}

    std::optional<int64_t> add_user(const kv_str& username, const kv_str& password_hash) override {
        // The UNIQUE user name makes a duplicate a constraint refusal, answered as no id;
        // otherwise the new rowid is the user's id.
        if (!_add_user.bind(username, password_hash).run_unless_constraint()) return std::nullopt;
        return sqlite3_last_insert_rowid(_db);
    }
    std::optional<KD_UserRecord> find_user(int64_t id) override { return one_user(_find_user.bind(id)); }
    std::optional<KD_UserRecord> find_user_by_name(const kv_str& username) override {
        return one_user(_find_user_by_name.bind(username));
    }

    void add_token(const KD_TokenHash& hash, KD_TokenOwner owner, KD_TokenKind kind, int64_t expires,
                   int64_t keep) override {
        const auto owner_kind = static_cast<int32_t>(owner.kind);
        const auto token_kind = static_cast<int32_t>(kind);
        // The new token and the trim of older ones commit together.
        transaction([&] {
            _add_token.bind(hash, owner_kind, owner.id, token_kind, expires).run();
            // Keeps the owner's newest `keep` tokens of this kind by rowid: with keep 8, adding a
            // ninth deletes the one with the smallest rowid, which is the oldest.
            _trim_tokens.bind(owner_kind, owner.id, token_kind, keep).run();
        });
    }
    std::optional<KD_TokenOwner> find_token(const KD_TokenHash& hash, KD_TokenKind kind, int64_t now) override {
        // Only a token with expires after `now` is found, while the sweep removes those with
        // expires at or before its limit, so a token is found until it expires and never
        // afterwards.
        Statement& s = _find_token.bind(hash, static_cast<int32_t>(kind), now);
        if (!s.step()) return std::nullopt;
        KD_TokenOwner owner{static_cast<KD_OwnerKind>(s.integer(0)), s.integer(1)};
        // The hash is the primary key, so there is at most one row; reset releases the read.
        s.reset();
        return owner;
    }
    void remove_token(const KD_TokenHash& hash) override { _remove_token.bind(hash).run(); }

    void put_server(const KD_ServerRecord& server) override {
        transaction([&] {
            // INSERT OR REPLACE sets port, player counts and keep-alive time back to 0, so a
            // re-registered server stays out of live_servers, which needs a port above 0, until it
            // reports again.
            _put_server.bind(server.id, server.name, server.host, server.public_key,
                             static_cast<int32_t>(server.tcp_enabled ? 1 : 0))
                .run();
            // All of the server's earlier tokens are deleted in the same transaction, so only
            // tokens issued after registration work.
            _remove_server_tokens.bind(static_cast<int32_t>(KD_OwnerKind::server), server.id).run();
        });
    }
    std::optional<KD_ServerRecord> find_server(int64_t id) override {
        Statement& s = _find_server.bind(id);
        if (!s.step()) return std::nullopt;
        KD_ServerRecord r = read_server(s);
        s.reset();
        return r;
    }
    // Bound in the SQL's order: port, then id.
    void set_server_port(int64_t id, int32_t port) override { _set_server_port.bind(port, id).run(); }
    void set_server_players(int64_t id, int32_t count, int32_t max, int64_t now) override {
        _set_server_players.bind(count, max, now, id).run();
    }
    // Only servers with a nonzero port and a keep-alive at or after `since`, ordered by id and
    // capped at `limit`; reading up to SQLITE_DONE leaves no read open.
    std::vector<KD_ServerRecord> live_servers(int64_t since, size_t limit) override {
        std::vector<KD_ServerRecord> out;
        Statement& s = _live_servers.bind(since, static_cast<int64_t>(limit));
        while (s.step()) out.push_back(read_server(s));
        return out;
    }

    void set_accept(int64_t user_id, int64_t server_id, int64_t now) override {
        // A second acceptance for the same user and server replaces the first, moving its time
        // forward.
        _set_accept.bind(user_id, server_id, now).run();
    }
    bool use_accept(int64_t user_id, int64_t server_id, int64_t since, int64_t now) override {
        bool used = false;
        transaction([&] {
            // The delete changes a row only when an acceptance at or after `since` exists; the
            // join is recorded in the same transaction, so each acceptance yields at most one
            // join.
            used = _use_accept.bind(user_id, server_id, since).run_counting() > 0;
            if (used) _set_join.bind(user_id, server_id, now).run();
        });
        return used;
    }
    bool joined_since(int64_t user_id, int64_t server_id, int64_t since) override {
        // Only whether a row exists matters; reset releases the read.
        Statement& s = _joined_since.bind(user_id, server_id, since);
        const bool found = s.step();
        s.reset();
        return found;
    }

    bool use_nonce(int64_t server_id, const kv_str& nonce, int64_t now) override {
        // The (server_id, nonce) primary key turns a repeated nonce from one server into a
        // refusal, answered false; once the sweep forgets it, the nonce is accepted again.
        return _use_nonce.bind(server_id, nonce, now).run_unless_constraint();
    }

    void remove_expired(const KD_ExpiryLimits& limits) override {
        // Each of the four sweeps takes its own limit from `limits`, and all four commit as one.
        transaction([&] {
            _remove_expired_tokens.bind(limits.tokens_expired_at).run();
            _remove_old_accepts.bind(limits.accepts_before).run();
            _remove_old_joins.bind(limits.joins_before).run();
            _forget_nonces.bind(limits.nonces_before).run();
        });
    }

    std::vector<KD_UserRecord> add_results(const std::vector<KD_GameResult>& results) override {
        std::vector<KD_UserRecord> totals;
        transaction([&] {
            for (const KD_GameResult& r : results) {
                // Totals are read back inside the same transaction; an unknown user id changes no
                // row and finds no user, so the totals can be fewer than the results.
                _add_result.bind(r.kills, r.deaths, r.wins, r.xp, r.user_id).run();
                if (std::optional<KD_UserRecord> user = find_user(r.user_id)) totals.push_back(*user);
            }
        });
        return totals;
    }

private:
    std::optional<KD_UserRecord> one_user(Statement& s) {
        if (!s.step()) return std::nullopt;
        KD_UserRecord r = read_user(s);
        s.reset();
        return r;
    }
    template <typename Fn>
    void transaction(const Fn& fn) {
        // BEGIN IMMEDIATE takes the write lock at the start, so a busy database is met here,
        // within the busy timeout, rather than midway through the writes.
        _begin.bind().run();
        try {
            fn();
        } catch (...) {
            // After the rollback, the original exception is rethrown.
            _rollback.bind().run_unless_constraint();
            throw;
        }
        _commit.bind().run();
    }

    DbCloser _closer;
    sqlite3* _db;
    Statement _add_user, _find_user, _find_user_by_name;
    Statement _add_token, _find_token, _trim_tokens, _remove_token, _remove_expired_tokens, _remove_server_tokens;
    Statement _put_server, _find_server, _set_server_port, _set_server_players, _live_servers;
    Statement _set_accept, _use_accept, _set_join, _joined_since, _remove_old_accepts, _remove_old_joins;
    Statement _forget_nonces, _use_nonce, _add_result;
    Statement _begin, _commit, _rollback;
};

void exec_sql(sqlite3* db, const char* sql) {
    // sqlite3_exec runs every statement in the text in turn; its own message is preferred over the
    // connection's and is then freed.
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        const kv_str text = message ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        throw KD_StoreError(text);
    }
}

// Creates the tables on a fresh file and brings an older file to the current schema version,
// in one transaction, so that a failure leaves the file as it was; a file of a newer version is
// refused rather than misread.
bool make_schema(sqlite3* db, kv_str& error) {
    // SCHEMA_SQL only creates what is missing, so running it on an existing file changes nothing
    // there.
    exec_sql(db, "BEGIN IMMEDIATE");
    try {
        exec_sql(db, SCHEMA_SQL);
        bool fresh = false;
        int64_t version = 1;
        {
            Statement read(db, "SELECT version FROM schema_version");
            // No row in schema_version means a fresh file, whose tables SCHEMA_SQL has just made
            // at version 1.
            fresh = !read.bind().step();
            if (!fresh) version = read.integer(0);
        }
        // A file at version 3 is refused with "schema version 3 is not 2"; a version of 0 or below
        // is refused the same way.
        if (version < 1 || version > SCHEMA_VERSION) {
            error = "schema version " + std::to_string(version) + " is not " + std::to_string(SCHEMA_VERSION);
            exec_sql(db, "ROLLBACK");
            return false;
        }
        // From version 1 this runs MIGRATIONS[0] and stops at 2; a file already at 2 runs none.
        for (; version < SCHEMA_VERSION; ++version) exec_sql(db, MIGRATIONS[version - 1]);
        Statement(db, fresh ? "INSERT INTO schema_version (version) VALUES (?)" : "UPDATE schema_version SET version = ?")
            .bind(SCHEMA_VERSION)
            .run();
        exec_sql(db, "COMMIT");
    } catch (const KD_StoreError&) {
        // The result is ignored, since the failure may already have ended the transaction.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    return true;
}

// The file holds password hashes: it is made readable by its owner only before SQLite opens it,
// and SQLite gives its -wal and -shm files the same mode. A file made by an older version is
// narrowed too. A path that cannot be opened is left for SQLite to report.
void make_private(const kv_str& path) {
    // A new file is created with owner read and write only; O_CLOEXEC keeps the descriptor out of
    // child processes.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) return;
    // An existing file keeps the mode it was created with, so it is narrowed here as well.
    fchmod(fd, S_IRUSR | S_IWUSR);
    ::close(fd);
}

}  // namespace

std::unique_ptr<KD_AccountStore> kd_open_sqlite_store(const kv_str& path, kv_str& error) {
    make_private(path);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        // sqlite3_open_v2 usually returns a handle even when it fails, and that handle must be
        // closed; no handle at all means it could not be allocated.
        error = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return nullptr;
    }
    // A locked database is retried for up to 2000 milliseconds before a statement fails as busy.
    sqlite3_busy_timeout(db, 2000);
    try {
        // WAL lets a second process (the server registration command) write while the service runs.
        // FULL syncs the log at every commit, so that an answered write survives a power loss.
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
        // On refusal make_schema has already filled in `error`.
        if (!make_schema(db, error)) {
            sqlite3_close(db);
            return nullptr;
        }
    } catch (const KD_StoreError& e) {
        error = e.what();
        sqlite3_close(db);
        return nullptr;
    }
    try {
        // Building the store prepares every statement, and any of them may throw.
        return std::make_unique<SqliteStore>(db);
    } catch (const KD_StoreError& e) {
        error = e.what();  // the store's own holder has closed the connection
        return nullptr;
    }
}
