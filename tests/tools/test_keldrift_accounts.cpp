// The account service as a real process, driven over HTTP on 127.0.0.1 through the engine's
// adapter: users, tokens, server key tests, liveness, join acceptance, results, hostile requests
// and start-up failures. Every test runs on a temporary SQLite file and again on a fresh
// database of a throwaway PostgreSQL cluster.
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kavel/kv_xcfg.h"
#include "kavel/netio/kv_netio.h"
#include "tests/support/net_clients.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/test_env.h"
#include "tools/accounts/kd_accounts_service.h"

namespace {

constexpr int ANSWER_TIMEOUT_MS = 60000;  // argon2id under the sanitizers takes a while
constexpr int PROCESS_TIMEOUT_MS = 300000;
constexpr const char* PYTHON = "/usr/bin/python3";

struct Answer {
    bool answered = false;
    int status = 0;
    std::string body;
    std::string retry_after;
    kv_NetHeaders headers;
    kv_JsonDocument json;

    std::string header(const std::string& name) const {
        for (const auto& [field, value] : headers)
            if (kv_net_same_name(field, name)) return value;
        return {};
    }

    bool failed() const {
        return json.IsObject() && json.HasMember("fail") && json["fail"].IsString() &&
               json["fail"].GetStringLength() > 0;
    }
    std::string string(const char* key) const {
        return json.IsObject() && json.HasMember(key) && json[key].IsString() ? json[key].GetString() : "";
    }
    int64_t integer(const char* key) const {
        return json.IsObject() && json.HasMember(key) && json[key].IsInt64() ? json[key].GetInt64() : -1;
    }
};

// One HTTP request to the running service, waited for.
struct Client {
    std::string base;
    kv_NetManager manager;

    Answer call(const std::string& method, const std::string& path, const std::string& token = "",
                const std::string& body = "", const std::string& origin = "") {
        Answer answer;
        bool closed = false;
        kv_NetHeaders headers{{"Content-Type", "application/json"}};
        if (!token.empty()) headers.push_back({"Authorization", "Bearer " + token});
        if (!origin.empty()) headers.push_back({"Origin", origin});
        kv_NetLimits limits;
        limits.max_message_size = 1024 * 1024;
        limits.handshake_timeout_ms = ANSWER_TIMEOUT_MS;
        const kv_NetConn* conn = manager.http_request(
            base + path, method, headers, body,
            [&](const kv_NetEvent& event) {
                if (event.type == kv_NetEventType::close) closed = true;
                if (event.type != kv_NetEventType::http_response) return;
                answer.answered = true;
                answer.status = event.status;
                answer.body.assign(reinterpret_cast<const char*>(event.data), event.size);
                answer.retry_after = event.header("Retry-After");
                answer.headers = event.headers;
            },
            limits);
        EXPECT_NE(conn, nullptr) << path;
        if (!conn) return answer;
        EXPECT_TRUE(kd_pump_until([&] { return closed; }, [&] { manager.poll(); }, ANSWER_TIMEOUT_MS)) << path;
        kv_json_parse(answer.body.data(), answer.body.size(), answer.json);
        return answer;
    }
    Answer post(const std::string& path, const std::string& body, const std::string& token = "") {
        return call("POST", path, token, body);
    }
    Answer get(const std::string& path, const std::string& token) { return call("GET", path, token); }
};

std::string accounts_bin() { return KD_ACCOUNTS_BIN; }

// The service's database setting and the environment its processes need (a PostgreSQL password).
struct Database {
    std::string setting;
    std::vector<std::string> env;
};

// Runs the service on `db` with `options`, calls `scenario` with a client once it listens, then
// stops it with `stop_signal`. The result holds its whole output and exit status.
kd_ProcessResult run_service(const Database& db, const std::vector<std::string>& options,
                             const std::function<void(Client&)>& scenario, int stop_signal = SIGTERM) {
    std::vector<std::string> argv{accounts_bin(), "--db", db.setting, "--listen", "http://127.0.0.1:0"};
    argv.insert(argv.end(), options.begin(), options.end());
    const std::string marker = "listening on http://127.0.0.1:";
    bool ran = false;
    kd_ProcessResult result = kd_run_process_driven(
        argv, db.env,
        [&](const std::string& output) {
            const size_t at = output.find(marker);
            if (at == std::string::npos || output.find('\n', at) == std::string::npos) return false;
            Client client;
            client.base = "http://127.0.0.1:" + std::to_string(std::stoi(output.substr(at + marker.size())));
            scenario(client);
            ran = true;
            return true;
        },
        stop_signal, PROCESS_TIMEOUT_MS);
    EXPECT_TRUE(ran) << result.output;
    EXPECT_EQ(result.exit_status, 0) << result.output;
    return result;
}

std::string json_text(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

std::string credentials(const std::string& username, const std::string& password) {
    return "{\"username\":" + json_text(username) + ",\"password\":" + json_text(password) + "}";
}

// Registers a user and exchanges its login token for an access token.
struct User {
    std::string login_token;
    std::string access_token;
    int64_t id = 0;
};

User register_user(Client& client, const std::string& name, const std::string& password) {
    User user;
    const Answer registered = client.post("/user-register", credentials(name, password));
    EXPECT_EQ(registered.status, 200) << registered.body;
    user.login_token = registered.string("token");
    const Answer access = client.post("/user-authenticate", "{\"token\":" + json_text(user.login_token) + "}");
    EXPECT_EQ(access.status, 200) << access.body;
    user.access_token = access.string("access_token");
    user.id = client.get("/user-test", user.access_token).integer("user_id");
    return user;
}

std::string base64(const uint8_t* data, size_t size) {
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

// A server key folder driven through the shipped key-test script.
struct ScriptKey {
    kd_TempDir dir;
    std::vector<std::string> env() const { return {"KELDRIFT_KEY_DIR=" + dir.path() + "/.server_rsa"}; }
    std::string public_key() const {
        const kd_ProcessResult r =
            kd_run_process({PYTHON, KD_SOURCE_DIR "/server_keytest.py", "--public-key"}, env(), -1, 0, 30000);
        EXPECT_EQ(r.exit_status, 0) << r.output;
        return r.output.substr(0, r.output.find('\n'));
    }
    std::string keytest_line(int server_id) const {
        const std::string id = std::to_string(server_id);
        const kd_ProcessResult r =
            kd_run_process({PYTHON, KD_SOURCE_DIR "/server_keytest.py", id, id}, env(), -1, 0, 30000);
        EXPECT_EQ(r.exit_status, 0) << r.output;
        return kd_read_file(dir.path() + "/.server_rsa/.API_OUT");
    }
};

// A key held by the test itself, to sign lines the script would never write.
struct TestKey {
    uint8_t public_key[crypto_sign_PUBLICKEYBYTES];
    uint8_t secret_key[crypto_sign_SECRETKEYBYTES];
    TestKey() { crypto_sign_keypair(public_key, secret_key); }
    std::string public_base64() const { return base64(public_key, sizeof public_key); }
    std::string line(int server_id, int64_t time, const std::string& nonce) const {
        const std::string prefix = std::to_string(server_id) + "." + std::to_string(time) + "." + nonce;
        const std::string message =
            "keldrift-keytest:" + std::to_string(server_id) + ":" + std::to_string(time) + ":" + nonce;
        uint8_t signature[crypto_sign_BYTES];
        crypto_sign_detached(signature, nullptr, reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                             secret_key);
        return prefix + "." + base64(signature, sizeof signature) + "\n";
    }
};

void register_server(const Database& db, int id, const std::string& public_key) {
    const kd_ProcessResult r =
        kd_run_process({accounts_bin(), "--db", db.setting, "register-server", "--id", std::to_string(id), "--name",
                        "Arena " + std::to_string(id), "--host", "127.0.0.1", "--public-key", public_key},
                       db.env, -1, 0, 30000);
    ASSERT_EQ(r.exit_status, 0) << r.output;
    EXPECT_NE(r.output.find("registered server " + std::to_string(id)), std::string::npos) << r.output;
}

Answer keytest(Client& client, int server_id, const std::string& line) {
    return client.post("/server-keytest-check",
                       "{\"server_id\":" + std::to_string(server_id) + ",\"result\":" + json_text(line) + "}");
}

struct ServerTokens {
    std::string access;
    std::string refresh;
};

// Key test, announced port and one keep-alive: the server is listed from here on.
ServerTokens bring_up_server(Client& client, const ScriptKey& key, int server_id, int port) {
    const Answer tokens = keytest(client, server_id, key.keytest_line(server_id));
    EXPECT_EQ(tokens.status, 200) << tokens.body;
    ServerTokens out{tokens.string("access_token"), tokens.string("refresh_token")};
    EXPECT_EQ(client.post("/server-update-host-port", "{\"port\":" + std::to_string(port) + "}", out.access).status,
              200);
    EXPECT_EQ(client.post("/server-keep-alive", R"({"player_count":3,"player_max":16})", out.access).status, 200);
    return out;
}

std::vector<int64_t> listed_ids(const Answer& list) {
    std::vector<int64_t> ids;
    if (!list.json.IsArray()) return ids;
    for (const auto& entry : list.json.GetArray())
        if (entry.IsObject() && entry.HasMember("id") && entry["id"].IsInt64()) ids.push_back(entry["id"].GetInt64());
    return ids;
}

// The service's request handling in this process, on a clock the test sets: every call runs the
// service's timer and then the request at `now`, as its loop does.
class ServiceAt {
public:
    // The tables here log in many times at one second; the limits on password attempts have
    // tests of their own and are lifted.
    ServiceAt(KD_AccountStore& store, KD_AccountsConfig config) : _service(store, unlimited(config)) {}

    Answer call(const std::string& method, const std::string& path, const std::string& token,
                const std::string& body, int64_t now) {
        _service.tick(now);
        KD_Handled handled =
            _service.handle(method, path, token.empty() ? "" : "Bearer " + token, body, "127.0.0.1", now);
        // Password work runs here at once, where the service's loop would hand it to a worker.
        if (handled.work) {
            handled.work->run();
            handled.answer = _service.finish(*handled.work, now);
        }
        const KD_HttpAnswer& a = handled.answer;
        Answer answer;
        answer.answered = true;
        answer.status = a.status;
        answer.body = a.body;
        kv_json_parse(answer.body.data(), answer.body.size(), answer.json);
        return answer;
    }
    Answer post(const std::string& path, const std::string& body, const std::string& token, int64_t now) {
        return call("POST", path, token, body, now);
    }
    Answer get(const std::string& path, const std::string& token, int64_t now) {
        return call("GET", path, token, "", now);
    }

    // A fresh login token and an access token made from it.
    std::string login(const std::string& name, int64_t now) {
        const Answer a = post("/user-login", credentials(name, "correct horse"), "", now);
        EXPECT_EQ(a.status, 200) << a.body;
        return a.string("token");
    }
    std::string user_access(const std::string& name, int64_t now) {
        const Answer a = post("/user-authenticate", "{\"token\":\"" + login(name, now) + "\"}", "", now);
        EXPECT_EQ(a.status, 200) << a.body;
        return a.string("access_token");
    }
    // A key test of `server_id`, signed by `key`, with its time and a fresh nonce.
    Answer keytest(const TestKey& key, int server_id, int64_t line_time, int64_t now) {
        uint8_t nonce[16];
        randombytes_buf(nonce, sizeof nonce);
        char hex[2 * sizeof nonce + 1];
        sodium_bin2hex(hex, sizeof hex, nonce, sizeof nonce);
        return keytest_line(server_id, key.line(server_id, line_time, hex), now);
    }
    Answer keytest_line(int server_id, const std::string& line, int64_t now) {
        return post("/server-keytest-check",
                    "{\"server_id\":" + std::to_string(server_id) + ",\"result\":" + json_text(line) + "}", "", now);
    }
    ServerTokens server_tokens(const TestKey& key, int server_id, int64_t now) {
        const Answer a = keytest(key, server_id, now, now);
        EXPECT_EQ(a.status, 200) << a.body;
        return {a.string("access_token"), a.string("refresh_token")};
    }

private:
    static KD_AccountsConfig unlimited(KD_AccountsConfig config) {
        config.attempts_per_address = config.attempts_per_name = 1000000;
        return config;
    }

    KD_AccountService _service;
};

// A server registered with the test's key, as the registration command stores it.
KD_ServerRecord test_server(int id, const TestKey& key) {
    KD_ServerRecord server;
    server.id = id;
    server.name = "Arena " + std::to_string(id);
    server.host = "127.0.0.1";
    std::copy(std::begin(key.public_key), std::end(key.public_key), server.public_key.begin());
    return server;
}

enum class Backend { sqlite, postgres };

// One cluster for the whole test process, started by the first test that needs it and
// dropped at exit; each test gets a database of its own on it.
kd_PgCluster& pg_cluster() {
    static kd_PgCluster cluster;
    return cluster;
}

// The service in this process on a test's database, with server 7 registered under `key`.
struct InProcessService {
    explicit InProcessService(std::unique_ptr<KD_AccountStore> p_store)
        : store(std::move(p_store)), service(*store, config), server(test_server(7, key)) {
        store->put_server(server);
    }
    std::unique_ptr<KD_AccountStore> store;
    const KD_AccountsConfig config;
    const TestKey key;
    ServiceAt service;
    const KD_ServerRecord server;
};

class KeldriftAccounts : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        if (!postgres()) {
            _db.setting = _dir.path() + "/accounts.db";
            return;
        }
        kd_PgCluster& cluster = pg_cluster();
        ASSERT_TRUE(cluster.ready()) << "no PostgreSQL cluster: " << cluster.output();
        std::string error;
        _db.setting = cluster.create_database(error);
        ASSERT_FALSE(_db.setting.empty()) << error;
        _db.env = cluster.client_env();
    }
    bool postgres() const { return GetParam() == Backend::postgres; }
    const Database& db() const { return _db; }
    // Runs SQL statements on the database with the backend's own client program; its output is
    // the first column of the last statement's first row, if any.
    std::string run_sql(const std::string& sql) const {
        const kd_ProcessResult r =
            postgres() ? kd_run_process({"/usr/bin/psql", "-v", "ON_ERROR_STOP=1", "-qtA", "-c", sql, _db.setting},
                                        _db.env, -1, 0, 30000)
                       : kd_run_process({PYTHON, "-c",
                                         "import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); "
                                         "*rest, last = [s for s in sys.argv[2].split(';') if s.strip()]; "
                                         "[c.execute(s) for s in rest]; row = c.execute(last).fetchone(); c.commit(); "
                                         "print(row[0] if row else '')",
                                         _db.setting, sql},
                                        {}, -1, 0, 30000);
        EXPECT_EQ(r.exit_status, 0) << r.output;
        return r.output.substr(0, r.output.find('\n'));
    }
    // The store opened in this process, as the service opens it.
    std::unique_ptr<KD_AccountStore> open_store() const {
        // libpq reads the password from the environment, as the service's process does.
        for (const std::string& entry : _db.env) {
            const size_t eq = entry.find('=');
            setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
        }
        std::string error;
        std::unique_ptr<KD_AccountStore> store = kd_open_store(_db.setting, error);
        EXPECT_NE(store, nullptr) << error;
        return store;
    }
    // The service in this process on that store; null (with a failure) when it does not open.
    std::unique_ptr<InProcessService> in_process() const {
        std::unique_ptr<KD_AccountStore> store = open_store();
        return store ? std::make_unique<InProcessService>(std::move(store)) : nullptr;
    }

    kd_TempDir _dir;
    Database _db;
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Backend, KeldriftAccounts, ::testing::Values(Backend::sqlite, Backend::postgres),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                             return info.param == Backend::postgres ? "PostgreSQL" : "SQLite";
                         });

TEST_P(KeldriftAccounts, UsersRegisterLogInAndAuthenticateWithTheirTokens) {
    const kd_ProcessResult r = run_service(db(), {}, [](Client& client) {
        const User alice = register_user(client, "alice", "correct horse");
        ASSERT_EQ(alice.login_token.size(), 64u);
        ASSERT_EQ(alice.access_token.size(), 64u);
        EXPECT_GT(alice.id, 0);

        const Answer login = client.post("/user-login", credentials("alice", "correct horse"));
        EXPECT_EQ(login.status, 200);
        EXPECT_EQ(login.string("token").size(), 64u);
        EXPECT_NE(login.string("token"), alice.login_token);

        for (const auto& [name, password] : {std::pair{"alice", "wrong horse"}, std::pair{"nobody", "correct horse"}}) {
            const Answer refused = client.post("/user-login", credentials(name, password));
            EXPECT_EQ(refused.status, 401) << name;
            EXPECT_TRUE(refused.failed()) << refused.body;
        }
        const Answer taken = client.post("/user-register", credentials("alice", "another one"));
        EXPECT_EQ(taken.status, 409);
        EXPECT_TRUE(taken.failed());

        // The cached login token still works, as on the client's next start.
        const Answer again = client.post("/user-authenticate", "{\"token\":" + json_text(alice.login_token) + "}");
        EXPECT_EQ(client.get("/user-test", again.string("access_token")).integer("user_id"), alice.id);
        const User bob = register_user(client, "bob_2", "hunter2hunter2");
        EXPECT_NE(bob.id, alice.id);
        EXPECT_EQ(client.get("/user-test", bob.access_token).integer("user_id"), bob.id);
    });
    EXPECT_NE(r.output.find("POST /user-register 200\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("POST /user-login 401\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("correct horse"), std::string::npos) << r.output;
}

TEST_P(KeldriftAccounts, AServerIsListedAfterItsKeyTestPortAndKeepAliveAndItsTokensRefresh) {
    ScriptKey key;
    register_server(db(), 7, key.public_key());
    run_service(db(), {}, [&](Client& client) {
        const User alice = register_user(client, "alice", "correct horse");
        EXPECT_EQ(listed_ids(client.get("/user-server-list", alice.access_token)), std::vector<int64_t>{});

        const Answer tokens = keytest(client, 7, key.keytest_line(7));
        ASSERT_EQ(tokens.status, 200) << tokens.body;
        const std::string access = tokens.string("access_token");
        const std::string refresh = tokens.string("refresh_token");
        EXPECT_EQ(client.get("/server-test", access).integer("server_id"), 7);
        // A keep-alive alone does not list a server whose port is unknown.
        EXPECT_EQ(client.post("/server-keep-alive", R"({"player_count":0,"player_max":16})", access).status, 200);
        EXPECT_EQ(listed_ids(client.get("/user-server-list", alice.access_token)), std::vector<int64_t>{});
        EXPECT_EQ(client.post("/server-update-host-port", R"({"port":27015})", access).status, 200);
        EXPECT_EQ(client.post("/server-keep-alive", R"({"player_count":3,"player_max":16})", access).status, 200);

        const Answer list = client.get("/user-server-list", alice.access_token);
        ASSERT_EQ(listed_ids(list), std::vector<int64_t>{7}) << list.body;
        EXPECT_EQ(list.body, R"([{"id":7,"name":"Arena 7","hostname":"127.0.0.1","port":27015,"player_count":3,)"
                             R"("player_max":16,"tcp_enabled":1}])");
        const Answer home = client.get("/user-home-layout", alice.access_token);
        EXPECT_EQ(home.body, "{\"servers\":" + list.body + "}");

        // The refresh token is used once and gives a working pair.
        const Answer refreshed = client.post("/server-jwt-refresh", "", refresh);
        ASSERT_EQ(refreshed.status, 200) << refreshed.body;
        EXPECT_EQ(client.get("/server-test", refreshed.string("access_token")).integer("server_id"), 7);
        EXPECT_EQ(client.post("/server-jwt-refresh", "", refresh).status, 401);
        const Answer bad_keep_alive = client.post("/server-keep-alive", R"({"player_count":1,"player_max":16})",
                                                  std::string(64, 'x'));
        EXPECT_EQ(bad_keep_alive.status, 401);
        EXPECT_TRUE(bad_keep_alive.failed());
    });
}

TEST_P(KeldriftAccounts, ForgedAndReplayedKeyTestsAreRefused) {
    ScriptKey key7;
    TestKey key9;
    const TestKey stranger;
    register_server(db(), 7, key7.public_key());
    register_server(db(), 8, TestKey().public_base64());
    register_server(db(), 9, key9.public_base64());
    run_service(db(), {}, [&](Client& client) {
        const int64_t now = static_cast<int64_t>(std::time(nullptr));
        const std::string good = key7.keytest_line(7);
        std::string altered = good;
        altered[altered.size() - 6] = altered[altered.size() - 6] == 'A' ? 'B' : 'A';
        struct Case {
            const char* what;
            int server_id;
            std::string line;
            int status;
        };
        const Case cases[] = {
            {"signed by a key that is not the server's", 7, stranger.line(7, now, "00112233445566778899aabbccddeeff"),
             403},
            {"signature altered", 7, altered, 403},
            {"line for another server", 8, good, 403},
            {"time too old", 9, key9.line(9, now - 600, "0123456789abcdef0123456789abcdef"), 403},
            {"time too far ahead", 9, key9.line(9, now + 600, "1123456789abcdef0123456789abcdef"), 403},
            {"not a key test line", 7, "7.garbage", 400},
            {"unregistered server", 99, key9.line(99, now, "2123456789abcdef0123456789abcdef"), 403},
        };
        for (const Case& c : cases) {
            const Answer a = keytest(client, c.server_id, c.line);
            EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
            EXPECT_TRUE(a.failed()) << c.what << ": " << a.body;
            EXPECT_EQ(a.string("access_token"), "") << c.what;
        }
        // The same lines, honest, pass once; a replay is refused.
        EXPECT_EQ(keytest(client, 9, key9.line(9, now, "3123456789abcdef0123456789abcdef")).status, 200);
        EXPECT_EQ(keytest(client, 7, good).status, 200);
        const Answer replay = keytest(client, 7, good);
        EXPECT_EQ(replay.status, 403);
        EXPECT_TRUE(replay.failed());
    });
}

TEST_P(KeldriftAccounts, AServerReadsAUserOnlyAfterTheUserAcceptedItAndResultsAddToTheTotals) {
    ScriptKey key;
    register_server(db(), 7, key.public_key());
    run_service(db(), {}, [&](Client& client) {
        const User alice = register_user(client, "alice", "correct horse");
        const User bob = register_user(client, "bob", "correct horse");
        const ServerTokens server = bring_up_server(client, key, 7, 27015);
        const std::string alice_path = "/server-get-user?user_id=" + std::to_string(alice.id);

        const Answer before = client.get(alice_path, server.access);
        EXPECT_EQ(before.status, 403);
        EXPECT_TRUE(before.failed());
        EXPECT_EQ(before.body.find("alice"), std::string::npos);

        EXPECT_EQ(client.post("/user-set-server-accept", R"({"server_id":7})", alice.access_token).status, 200);
        const Answer fresh = client.get(alice_path, server.access);
        EXPECT_EQ(fresh.body, "{\"user_id\":" + std::to_string(alice.id) +
                                  R"(,"username":"alice","level_stat":1,"xp_stat":0,"kill_count":0,"death_count":0,)"
                                  R"("win_count":0})");
        // The lookup used the acceptance up: a second one needs a new acceptance, as a client
        // that joins again sends.
        const Answer again = client.get(alice_path, server.access);
        EXPECT_EQ(again.status, 403);
        EXPECT_EQ(again.string("fail"), "user did not accept");
        // Carol accepted the server, but it never looked her up: she did not join.
        const User carol = register_user(client, "carol", "correct horse");
        EXPECT_EQ(client.post("/user-set-server-accept", R"({"server_id":7})", carol.access_token).status, 200);

        // Bob never accepted this server and Carol was never looked up: they are left out of the
        // answer and their totals stay. Two players without an account (user id 0) and a second
        // entry for Alice count for nobody.
        const auto entry = [](int64_t user_id, int kills, int deaths, int wins) {
            return "{\"user_id\":" + std::to_string(user_id) + ",\"kill_count\":" + std::to_string(kills) +
                   ",\"death_count\":" + std::to_string(deaths) + ",\"win_count\":" + std::to_string(wins) + "}";
        };
        const std::string game1 = "[" + entry(alice.id, 3, 1, 1) + "," + entry(0, 5, 0, 1) + "," + entry(bob.id, 9, 0, 1) +
                                  "," + entry(0, 2, 2, 0) + "," + entry(alice.id, 50, 0, 1) + "," +
                                  entry(carol.id, 4, 0, 1) + "]";
        const Answer results1 = client.post("/server-game-user-results", game1, server.access);
        EXPECT_EQ(results1.body, "[{\"user_id\":" + std::to_string(alice.id) +
                                     R"(,"xp":60,"kill_count":3,"death_count":1,"win_count":1}])");
        // Alice stays for a second game: the join still counts.
        const std::string game2 = "[" + entry(alice.id, 10, 2, 0) + "]";
        const Answer results2 = client.post("/server-game-user-results", game2, server.access);
        EXPECT_EQ(results2.body, "[{\"user_id\":" + std::to_string(alice.id) +
                                     R"(,"xp":165,"kill_count":13,"death_count":3,"win_count":1}])");
        EXPECT_EQ(client.post("/user-set-server-accept", R"({"server_id":7})", alice.access_token).status, 200);
        const Answer after = client.get(alice_path, server.access);
        EXPECT_EQ(after.integer("level_stat"), 2);
        EXPECT_EQ(after.integer("xp_stat"), 165);
        EXPECT_EQ(after.integer("kill_count"), 13);

        EXPECT_EQ(client.get("/server-get-user?user_id=" + std::to_string(bob.id), server.access).status, 403);
        EXPECT_EQ(client.post("/user-set-server-accept", R"({"server_id":7})", bob.access_token).status, 200);
        EXPECT_EQ(client.get("/server-get-user?user_id=" + std::to_string(bob.id), server.access).integer("xp_stat"),
                  0);
        EXPECT_EQ(client.get("/server-get-user?user_id=" + std::to_string(carol.id), server.access).integer("xp_stat"),
                  0);
    });
}

TEST_P(KeldriftAccounts, HostileRequestsAreRefusedWithoutChangingOrLeakingAnything) {
    ScriptKey key;
    register_server(db(), 7, key.public_key());
    std::vector<std::string> secrets{"correct horse", "hunter2hunter2", "pa'ss\"; DROP TABLE users;--"};
    const kd_ProcessResult r = run_service(db(), {}, [&](Client& client) {
        const User alice = register_user(client, "alice", secrets[0]);
        const User bob = register_user(client, "bob", secrets[1]);
        const ServerTokens server = bring_up_server(client, key, 7, 27015);
        const std::string id = std::to_string(alice.id);
        const std::string deep = std::string(300, '[') + std::string(300, ']');
        std::string too_many = "[";
        for (int i = 0; i < 65; ++i)
            too_many += (i ? "," : "") + std::string("{\"user_id\":") + std::to_string(1000 + i) +
                        ",\"kill_count\":0,\"death_count\":0,\"win_count\":0}";
        too_many += "]";

        struct Case {
            const char* what;
            std::string method, path, token, body;
            int status;  // 0: the connection is dropped without an answer
        };
        const std::vector<Case> cases = {
            {"name of the wrong type", "POST", "/user-register", "", R"({"username":5,"password":"abcdefgh"})", 400},
            {"password missing", "POST", "/user-register", "", R"({"username":"carol"})", 400},
            {"name as an array", "POST", "/user-login", "", R"({"username":["alice"],"password":"abcdefgh"})", 400},
            {"SQL in the name", "POST", "/user-register", "", credentials("a'; DROP TABLE users;--", "abcdefgh"), 400},
            {"SQL in the login name", "POST", "/user-login", "", credentials("alice' OR '1'='1", "x"), 401},
            {"name too short", "POST", "/user-register", "", credentials("ab", "abcdefgh"), 400},
            {"password too short", "POST", "/user-register", "", credentials("carol", "short"), 400},
            {"password too long", "POST", "/user-register", "", credentials("carol", std::string(129, 'p')), 400},
            {"bad JSON", "POST", "/user-register", "", R"({"username":"carol",)", 400},
            {"array instead of object", "POST", "/user-register", "", "[]", 400},
            {"nesting too deep", "POST", "/user-login", "", deep, 400},
            {"huge body", "POST", "/user-register", "", std::string(200 * 1024, ' '), 0},
            {"token of the wrong type", "POST", "/user-authenticate", "", R"({"token":12})", 400},
            {"unknown login token", "POST", "/user-authenticate", "", "{\"token\":\"" + std::string(64, 'a') + "\"}",
             401},
            {"access token as login token", "POST", "/user-authenticate", "",
             "{\"token\":\"" + alice.access_token + "\"}", 401},
            {"no token", "GET", "/user-test", "", "", 401},
            {"short token", "GET", "/user-test", "abc", "", 401},
            {"login token as access token", "GET", "/user-test", alice.login_token, "", 401},
            {"server token on a user path", "GET", "/user-server-list", server.access, "", 401},
            {"user token on a server path", "GET", "/server-get-user?user_id=" + id, alice.access_token, "", 401},
            {"refresh token as access token", "GET", "/server-test", server.refresh, "", 401},
            {"access token as refresh token", "POST", "/server-jwt-refresh", server.access, "", 401},
            {"server id as a string", "POST", "/user-set-server-accept", alice.access_token, R"({"server_id":"7"})", 400},
            {"server id as a fraction", "POST", "/user-set-server-accept", alice.access_token, R"({"server_id":7.5})",
             400},
            {"unknown server", "POST", "/user-set-server-accept", alice.access_token, R"({"server_id":999})", 400},
            {"negative player count", "POST", "/server-keep-alive", server.access,
             R"({"player_count":-1,"player_max":16})", 400},
            {"huge player max", "POST", "/server-keep-alive", server.access,
             R"({"player_count":1,"player_max":100000000000000000000})", 400},
            {"port out of range", "POST", "/server-update-host-port", server.access, R"({"port":70000})", 400},
            {"user id not a number", "GET", "/server-get-user?user_id=abc", server.access, "", 400},
            {"SQL in the user id", "GET", "/server-get-user?user_id=" + id + "%20OR%201=1", server.access, "", 400},
            {"user who did not accept", "GET", "/server-get-user?user_id=" + id, server.access, "", 403},
            {"results not an array", "POST", "/server-game-user-results", server.access, "{}", 400},
            {"result count as a string", "POST", "/server-game-user-results", server.access,
             "[{\"user_id\":" + id + ",\"kill_count\":\"9\",\"death_count\":0,\"win_count\":0}]", 400},
            {"negative result", "POST", "/server-game-user-results", server.access,
             "[{\"user_id\":" + id + ",\"kill_count\":-5,\"death_count\":0,\"win_count\":0}]", 400},
            {"user id as a string", "POST", "/server-game-user-results", server.access,
             "[{\"user_id\":\"" + id + "\",\"kill_count\":1,\"death_count\":0,\"win_count\":0}]", 400},
            {"too many results", "POST", "/server-game-user-results", server.access, too_many, 400},
            {"unknown path", "GET", "/admin", alice.access_token, "", 404},
            {"unknown path with a query", "GET", "/users?all=1", "", "", 404},
            {"known path, wrong method", "GET", "/user-login", "", "", 404},
            {"unknown method", "DELETE", "/user-test", alice.access_token, "", 404},
        };
        for (const Case& c : cases) {
            const Answer a = client.call(c.method, c.path, c.token, c.body);
            if (c.status == 0) {
                EXPECT_FALSE(a.answered) << c.what << ": " << a.status << " " << a.body;
                continue;
            }
            EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
            EXPECT_TRUE(a.failed()) << c.what << ": " << a.body;
            EXPECT_EQ(a.body.find("alice"), std::string::npos) << c.what;
            EXPECT_EQ(a.body.find("bob"), std::string::npos) << c.what;
        }

        // A valid name with quotes and SQL in its password is stored as it is.
        const User quoted = register_user(client, "quote_user", secrets[2]);
        EXPECT_EQ(client.post("/user-login", credentials("quote_user", secrets[2])).status, 200);
        EXPECT_EQ(client.post("/user-login", credentials("quote_user", "pa'ss")).status, 401);
        // Everyone is still there, nothing was counted, and nobody accepted the server.
        EXPECT_EQ(client.post("/user-login", credentials("alice", secrets[0])).status, 200);
        EXPECT_EQ(client.post("/user-login", credentials("bob", secrets[1])).status, 200);
        EXPECT_EQ(client.post("/user-register", credentials("carol", "abcdefgh")).status, 200);
        EXPECT_EQ(client.get("/server-get-user?user_id=" + id, server.access).status, 403);

        // Bob's token acts as Bob only.
        EXPECT_EQ(client.get("/user-test", bob.access_token).integer("user_id"), bob.id);
        EXPECT_EQ(client.post("/user-set-server-accept", R"({"server_id":7})", bob.access_token).status, 200);
        EXPECT_EQ(client.get("/server-get-user?user_id=" + id, server.access).status, 403);
        const Answer bob_read = client.get("/server-get-user?user_id=" + std::to_string(bob.id), server.access);
        EXPECT_EQ(bob_read.string("username"), "bob");
        EXPECT_EQ(bob_read.integer("xp_stat"), 0);

        for (const std::string& token : {alice.login_token, alice.access_token, bob.login_token, bob.access_token,
                                         quoted.login_token, quoted.access_token, server.access, server.refresh})
            secrets.push_back(token);
    });
    for (const std::string& secret : secrets) EXPECT_EQ(r.output.find(secret), std::string::npos) << secret;
    EXPECT_EQ(r.output.find("DROP"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("/admin"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("GET - 404\n"), std::string::npos) << r.output;
}

// Every lifetime of the service in one table, on the service's own clock: what starts at t0
// still counts at t0 + `good` and no longer at t0 + `refused`, with the timer's sweep run at
// each of those times. Each row starts twice, for two users, because a probe may use up what it
// checks (a refresh token, an acceptance).
TEST_P(KeldriftAccounts, EachLifetimeEndsAtItsSecondOnTheServicesClock) {
    const std::unique_ptr<InProcessService> in = in_process();
    ASSERT_NE(in, nullptr);
    const KD_AccountsConfig& config = in->config;
    ServiceAt& service = in->service;
    const TestKey& key = in->key;
    constexpr int64_t T0 = 2000000000;
    const std::string users[2] = {"alice", "bob"};
    std::string user_ids[2];
    for (int u = 0; u < 2; ++u) {
        const Answer registered = service.post("/user-register", credentials(users[u], "correct horse"), "", T0);
        ASSERT_EQ(registered.status, 200) << registered.body;
        const Answer access =
            service.post("/user-authenticate", "{\"token\":\"" + registered.string("token") + "\"}", "", T0);
        user_ids[u] = std::to_string(service.get("/user-test", access.string("access_token"), T0).integer("user_id"));
    }
    ASSERT_EQ(service.post("/server-update-host-port", R"({"port":27015})", service.server_tokens(key, 7, T0).access,
                           T0)
                  .status,
              200);
    const int64_t skew = config.keytest_skew_seconds;

    using Probe = std::function<bool(int64_t now)>;
    struct Row {
        const char* what;
        int64_t good, refused;  // seconds after t0
        std::function<Probe(int64_t t0, int user)> start;
    };
    const Row rows[] = {
        {"user access token", config.access_token_seconds - 1, config.access_token_seconds,
         [&](int64_t t0, int u) -> Probe {
             const std::string token = service.user_access(users[u], t0);
             return [&, token](int64_t now) { return service.get("/user-test", token, now).status == 200; };
         }},
        {"login token", config.login_token_seconds - 1, config.login_token_seconds,
         [&](int64_t t0, int u) -> Probe {
             const std::string token = service.login(users[u], t0);
             return [&, token](int64_t now) {
                 return service.post("/user-authenticate", "{\"token\":\"" + token + "\"}", "", now).status == 200;
             };
         }},
        {"server access token", config.access_token_seconds - 1, config.access_token_seconds,
         [&](int64_t t0, int) -> Probe {
             const std::string token = service.server_tokens(key, 7, t0).access;
             return [&, token](int64_t now) { return service.get("/server-test", token, now).status == 200; };
         }},
        {"server refresh token", config.refresh_token_seconds - 1, config.refresh_token_seconds,
         [&](int64_t t0, int) -> Probe {
             const std::string token = service.server_tokens(key, 7, t0).refresh;
             return [&, token](int64_t now) { return service.post("/server-jwt-refresh", "", token, now).status == 200; };
         }},
        {"acceptance until the server's lookup", config.accept_seconds, config.accept_seconds + 1,
         [&](int64_t t0, int u) -> Probe {
             EXPECT_EQ(service.post("/user-set-server-accept", R"({"server_id":7})", service.user_access(users[u], t0), t0)
                           .status,
                       200);
             return [&, u](int64_t now) {
                 return service.get("/server-get-user?user_id=" + user_ids[u], service.server_tokens(key, 7, now).access,
                                    now)
                            .status == 200;
             };
         }},
        {"join until the server's results", config.results_seconds, config.results_seconds + 1,
         [&](int64_t t0, int u) -> Probe {
             service.post("/user-set-server-accept", R"({"server_id":7})", service.user_access(users[u], t0), t0);
             EXPECT_EQ(
                 service.get("/server-get-user?user_id=" + user_ids[u], service.server_tokens(key, 7, t0).access, t0)
                     .status,
                 200);
             return [&, u](int64_t now) {
                 const Answer a = service.post(
                     "/server-game-user-results",
                     "[{\"user_id\":" + user_ids[u] + ",\"kill_count\":1,\"death_count\":0,\"win_count\":0}]",
                     service.server_tokens(key, 7, now).access, now);
                 return a.body.find("\"user_id\":" + user_ids[u]) != std::string::npos;
             };
         }},
        {"listing after a keep-alive", config.server_timeout_seconds, config.server_timeout_seconds + 1,
         [&](int64_t t0, int) -> Probe {
             service.post("/server-keep-alive", R"({"player_count":1,"player_max":16})",
                          service.server_tokens(key, 7, t0).access, t0);
             return [&](int64_t now) {
                 return listed_ids(service.get("/user-server-list", service.user_access("alice", now), now)) ==
                        std::vector<int64_t>{7};
             };
         }},
        {"key-test time behind ours", skew, skew + 1,
         [&](int64_t t0, int) -> Probe {
             return [&, t0](int64_t now) { return service.keytest(key, 7, t0, now).status == 200; };
         }},
        {"key-test time ahead of ours", -skew, -skew - 1,
         [&](int64_t t0, int) -> Probe {
             return [&, t0](int64_t now) { return service.keytest(key, 7, t0, now).status == 200; };
         }},
        // A line used when its time was ahead of ours stays acceptable for twice the skew: its
        // nonce must be remembered until then, the timer's sweep notwithstanding.
        {"used key-test nonce", 2 * skew, 2 * skew + 1,
         [&](int64_t t0, int u) -> Probe {
             const std::string line = key.line(7, t0 + skew, "0123456789abcdef" + std::to_string(u) + std::to_string(t0));
             EXPECT_EQ(service.keytest_line(7, line, t0).status, 200);
             return [&, line](int64_t now) {
                 return service.keytest_line(7, line, now).string("fail") == "key test replayed";
             };
         }},
    };
    int64_t t0 = T0;
    for (const Row& row : rows) {
        t0 += 100000000;  // far beyond every lifetime, so that rows do not meet
        const Probe first = row.start(t0, 0);
        const Probe second = row.start(t0, 1);
        EXPECT_TRUE(first(t0 + row.good)) << row.what;
        EXPECT_FALSE(second(t0 + row.refused)) << row.what;
    }

    // Registering the server again drops its tokens at once.
    t0 += 100000000;
    const ServerTokens tokens = service.server_tokens(key, 7, t0);
    EXPECT_EQ(service.get("/server-test", tokens.access, t0).status, 200);
    in->store->put_server(in->server);
    EXPECT_EQ(service.get("/server-test", tokens.access, t0).status, 401);
    EXPECT_EQ(service.post("/server-jwt-refresh", "", tokens.refresh, t0).status, 401);
}

// Each owner keeps its newest few tokens of each kind; one more drops the oldest, however many
// come in one second, and the rows stay as many.
TEST_P(KeldriftAccounts, TokensPerOwnerAndKindAreCappedAndTheOldestGoFirst) {
    const std::unique_ptr<InProcessService> in = in_process();
    ASSERT_NE(in, nullptr);
    const KD_AccountsConfig& config = in->config;
    ServiceAt& service = in->service;
    const TestKey& key = in->key;
    constexpr int64_t NOW = 2000000000;
    ASSERT_EQ(service.post("/user-register", credentials("alice", "correct horse"), "", NOW).status, 200);
    const std::string login = service.login("alice", NOW);

    struct Case {
        const char* what;
        int64_t kept;
        std::function<std::string()> issue;
        std::function<bool(const std::string&)> works;
    };
    const Case cases[] = {
        {"user access", config.user_access_tokens_max,
         [&] { return service.post("/user-authenticate", "{\"token\":\"" + login + "\"}", "", NOW).string("access_token"); },
         [&](const std::string& t) { return service.get("/user-test", t, NOW).status == 200; }},
        {"login", config.login_tokens_max, [&] { return service.login("alice", NOW); },
         [&](const std::string& t) {
             return service.post("/user-authenticate", "{\"token\":\"" + t + "\"}", "", NOW).status == 200;
         }},
        {"server access", config.server_tokens_max, [&] { return service.server_tokens(key, 7, NOW).access; },
         [&](const std::string& t) { return service.get("/server-test", t, NOW).status == 200; }},
        // A refresh token is used up by its check and replaced: checked from the newest down, the
        // replacements take the place of the used ones and no unchecked token is dropped.
        {"server refresh", config.server_tokens_max, [&] { return service.server_tokens(key, 7, NOW).refresh; },
         [&](const std::string& t) { return service.post("/server-jwt-refresh", "", t, NOW).status == 200; }},
    };
    for (const Case& c : cases) {
        std::vector<std::string> tokens;
        for (int64_t i = 0; i < c.kept + 2; ++i) tokens.push_back(c.issue());
        for (size_t i = tokens.size(); i-- > 0;) EXPECT_EQ(c.works(tokens[i]), i >= 2) << c.what << " token " << i;
    }
    const int64_t rows = config.user_access_tokens_max + config.login_tokens_max + 2 * config.server_tokens_max;
    EXPECT_EQ(run_sql("SELECT count(*) FROM tokens"), std::to_string(rows));
}

TEST_P(KeldriftAccounts, ADatabaseOfTheFirstSchemaVersionIsMigratedAndKeepsItsUsersTokensAndAcceptances) {
    ScriptKey key;
    register_server(db(), 7, key.public_key());
    User alice;
    run_service(db(), {}, [&](Client& client) {
        alice = register_user(client, "alice", "correct horse");
        EXPECT_EQ(client.post("/user-set-server-accept", R"({"server_id":7})", alice.access_token).status, 200);
    });
    // The tables as the first version made them.
    run_sql(std::string("DROP TABLE joins; DROP INDEX accepts_time; DROP INDEX tokens_owner; ") +
            (postgres() ? "ALTER TABLE tokens DROP COLUMN seq; " : "") + "UPDATE schema_version SET version = 1");
    run_service(db(), {}, [&](Client& client) {
        EXPECT_EQ(client.get("/user-test", alice.access_token).integer("user_id"), alice.id);
        const ServerTokens server = bring_up_server(client, key, 7, 27015);
        const std::string id = std::to_string(alice.id);
        EXPECT_EQ(client.get("/server-get-user?user_id=" + id, server.access).string("username"), "alice");
        EXPECT_EQ(client.get("/server-get-user?user_id=" + id, server.access).status, 403);
        const Answer results = client.post(
            "/server-game-user-results", "[{\"user_id\":" + id + ",\"kill_count\":1,\"death_count\":0,\"win_count\":0}]",
            server.access);
        EXPECT_NE(results.body.find("\"user_id\":" + id), std::string::npos) << results.body;
        // The token from before the upgrade is the oldest: the cap drops it first.
        for (int64_t i = 0; i < KD_AccountsConfig().user_access_tokens_max; ++i)
            EXPECT_EQ(client.post("/user-authenticate", "{\"token\":\"" + alice.login_token + "\"}").status, 200);
        EXPECT_EQ(client.get("/user-test", alice.access_token).status, 401);
    });
    EXPECT_EQ(run_sql("SELECT version FROM schema_version"), "2");
}

// Behaviour of the SQLite store alone: its files.
class KeldriftAccountsOnSqlite : public KeldriftAccounts {};

INSTANTIATE_TEST_SUITE_P(Backend, KeldriftAccountsOnSqlite, ::testing::Values(Backend::sqlite),
                         [](const ::testing::TestParamInfo<Backend>&) { return "SQLite"; });

TEST_P(KeldriftAccountsOnSqlite, TheDatabaseAndItsLogFilesAreReadableByTheirOwnerOnly) {
    // The usual mask, under which a file is made readable by everyone unless its maker says otherwise.
    const mode_t saved_mask = umask(022);
    const auto expect_private = [&](const char* when) {
        for (const std::string suffix : {"", "-wal", "-shm"}) {
            struct stat st {};
            ASSERT_EQ(stat((db().setting + suffix).c_str(), &st), 0) << when << suffix;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << when << suffix;
        }
    };
    run_service(db(), {}, [&](Client& client) {
        register_user(client, "alice", "correct horse");
        expect_private("new file");
    });
    // A file that an older version made readable by everyone is narrowed when it opens.
    ASSERT_EQ(chmod(db().setting.c_str(), 0644), 0);
    run_service(db(), {}, [&](Client& client) {
        EXPECT_EQ(client.post("/user-login", credentials("alice", "correct horse")).status, 200);
        expect_private("older file");
    });
    umask(saved_mask);
}

// A page that a match server hands out may call the service when the operator lists its origin:
// the browser's preflight is answered and every answer names the origin. Other origins are not
// named, so their browsers withhold the answers; callers without an origin see no change.
TEST_P(KeldriftAccountsOnSqlite, PagesOfAListedOriginMayCallTheServiceAndOthersAreNotNamed) {
    const std::string page = "http://127.0.0.1:8000", stranger = "http://elsewhere.example:8000";
    run_service(db(), {"--allow-origin", page}, [&](Client& client) {
        const Answer preflight = client.call("OPTIONS", "/user-login", "", "", page);
        EXPECT_EQ(preflight.status, 204);
        EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), page);
        EXPECT_NE(preflight.header("Access-Control-Allow-Headers").find("Authorization"), std::string::npos);
        const Answer registered = client.call("POST", "/user-register", "", credentials("carol", "a long one"), page);
        EXPECT_EQ(registered.status, 200) << registered.body;
        EXPECT_EQ(registered.header("Access-Control-Allow-Origin"), page);
        // An answer that waited for a password hash names the origin too.
        const Answer login = client.call("POST", "/user-login", "", credentials("carol", "a long one"), page);
        EXPECT_EQ(login.status, 200) << login.body;
        EXPECT_EQ(login.header("Access-Control-Allow-Origin"), page);

        const Answer strange_preflight = client.call("OPTIONS", "/user-login", "", "", stranger);
        EXPECT_NE(strange_preflight.status, 204);
        const Answer strange = client.call("POST", "/user-login", "", credentials("carol", "a long one"), stranger);
        EXPECT_EQ(strange.status, 200);
        const Answer plain = client.post("/user-login", credentials("carol", "a long one"));
        for (const Answer* a : {&strange_preflight, &strange, &plain})
            EXPECT_EQ(a->header("Access-Control-Allow-Origin"), "") << a->status;
    });
}

TEST_P(KeldriftAccounts, ADatabaseThatCannotOpenOrATakenPortStopsWithOneLineAndStatus2) {
    // A folder that does not exist, or a server that nobody runs; the URL's password is never shown.
    const std::string port = kd_free_tcp_port();
    const std::string bad_db = postgres() ? "postgresql://kd:pw_not_shown@127.0.0.1:" + port + "/accounts"
                                          : _dir.path() + "/no/such/folder/accounts.db";
    const std::string shown = postgres() ? "postgresql://127.0.0.1:" + port + "/accounts" : bad_db;
    const kd_ProcessResult no_db = kd_run_process({accounts_bin(), "--db", bad_db, "--listen", "http://127.0.0.1:0"},
                                                  {}, -1, 0, 30000);
    EXPECT_EQ(no_db.exit_status, 2) << no_db.output;
    EXPECT_EQ(no_db.output.rfind("keldrift-accounts: cannot open the database " + shown + ": ", 0), 0u)
        << no_db.output;
    EXPECT_EQ(kd_count_of(no_db.output, "\n"), 1u) << no_db.output;
    EXPECT_EQ(no_db.output.find("pw_not_shown"), std::string::npos) << no_db.output;

    kv_NetManager other;
    const kv_NetConn* taken = other.listen("http://127.0.0.1:0", [](const kv_NetEvent&) {});
    ASSERT_NE(taken, nullptr);
    const std::string url = "http://127.0.0.1:" + std::to_string(taken->local_port());
    const kd_ProcessResult busy =
        kd_run_process({accounts_bin(), "--db", db().setting, "--listen", url}, db().env, -1, 0, 30000);
    EXPECT_EQ(busy.exit_status, 2) << busy.output;
    EXPECT_NE(busy.output.find("keldrift-accounts: cannot listen on " + url), std::string::npos) << busy.output;
    EXPECT_EQ(busy.output.find("listening"), std::string::npos) << busy.output;
}

TEST_P(KeldriftAccounts, InterruptStopsTheServiceCleanlyAndTheDataStays) {
    run_service(db(), {}, [](Client& client) { register_user(client, "alice", "correct horse"); }, SIGINT);
    run_service(db(), {}, [](Client& client) {
        EXPECT_EQ(client.post("/user-login", credentials("alice", "correct horse")).status, 200);
    });
}

TEST_P(KeldriftAccounts, ADatabaseOfANewerSchemaVersionIsRefusedWithOneLineAndStatus2) {
    ScriptKey key;
    register_server(db(), 7, key.public_key());
    run_sql("UPDATE schema_version SET version = 3");
    const kd_ProcessResult r = kd_run_process({accounts_bin(), "--db", db().setting, "--listen", "http://127.0.0.1:0"},
                                              db().env, -1, 0, 30000);
    EXPECT_EQ(r.exit_status, 2) << r.output;
    EXPECT_NE(r.output.find(": schema version 3 is not 2\n"), std::string::npos) << r.output;
    EXPECT_EQ(kd_count_of(r.output, "\n"), 1u) << r.output;
}

// Behaviour of the PostgreSQL store alone: a connection the server drops (a restart, a network
// break) fails the request that meets the break, and the next request connects again.
class KeldriftAccountsOnPostgres : public KeldriftAccounts {};

INSTANTIATE_TEST_SUITE_P(Backend, KeldriftAccountsOnPostgres, ::testing::Values(Backend::postgres),
                         [](const ::testing::TestParamInfo<Backend>&) { return "PostgreSQL"; });

TEST_P(KeldriftAccountsOnPostgres, ADroppedConnectionFailsOneRequestWith500AndTheServiceConnectsAgain) {
    const kd_ProcessResult r = run_service(db(), {}, [&](Client& client) {
        const User alice = register_user(client, "alice", "correct horse");
        run_sql("SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity "
                "WHERE datname = current_database() AND pid <> pg_backend_pid()");
        const Answer broken = client.get("/user-test", alice.access_token);
        EXPECT_EQ(broken.status, 500) << broken.body;
        EXPECT_TRUE(broken.failed()) << broken.body;
        EXPECT_EQ(client.get("/user-test", alice.access_token).integer("user_id"), alice.id);
        EXPECT_EQ(client.post("/user-login", credentials("alice", "correct horse")).status, 200);
        EXPECT_EQ(client.post("/user-register", credentials("alice", "another one")).status, 409);
    });
    EXPECT_NE(r.output.find("GET /user-test 500\n"), std::string::npos) << r.output;
}

// Failed logins sent together without waiting, with the answers they got so far.
struct LoginFlood {
    kv_NetManager manager;
    size_t sent = 0;
    size_t answered = 0;
    size_t closed = 0;
    std::vector<int> statuses;
    std::vector<std::string> retry_afters;  // of the 429 answers

    void send(const std::string& base, int count, const std::string& name_prefix) {
        for (int i = 0; i < count; ++i) {
            kv_NetLimits limits;
            limits.handshake_timeout_ms = ANSWER_TIMEOUT_MS;
            const kv_NetConn* conn = manager.http_request(
                base + "/user-login", "POST", {{"Content-Type", "application/json"}},
                credentials(name_prefix + std::to_string(i), "not the password"),
                [this](const kv_NetEvent& event) {
                    if (event.type == kv_NetEventType::close) ++closed;
                    if (event.type != kv_NetEventType::http_response) return;
                    ++answered;
                    statuses.push_back(event.status);
                    if (event.status == 429) retry_afters.push_back(event.header("Retry-After"));
                },
                limits);
            ASSERT_NE(conn, nullptr);
            ++sent;
        }
    }
};

TEST_P(KeldriftAccounts, AFloodOfLoginsDoesNotHoldOtherRequests) {
    run_service(db(), {}, [&](Client& client) {
        const User alice = register_user(client, "alice", "correct horse");
        LoginFlood flood;
        flood.send(client.base, 16, "nobody_");
        // The flood's requests reach the service and its first hashes start.
        kd_pump_until([] { return false; }, [&] { flood.manager.poll(); }, 300);
        bool answered = false;
        Answer test;
        const kv_NetConn* conn = client.manager.http_request(
            client.base + "/user-test", "GET", {{"Authorization", "Bearer " + alice.access_token}}, "",
            [&](const kv_NetEvent& event) {
                if (event.type != kv_NetEventType::http_response) return;
                answered = true;
                test.status = event.status;
                // The logins still in flight at this moment: they wait on hashes, not on this.
                EXPECT_LT(flood.answered, flood.sent);
            });
        ASSERT_NE(conn, nullptr);
        ASSERT_TRUE(kd_pump_until([&] { return answered; }, [&] {
            client.manager.poll();
            flood.manager.poll();
        }, ANSWER_TIMEOUT_MS));
        EXPECT_EQ(test.status, 200);
        // Every login of the flood is answered in the end.
        ASSERT_TRUE(kd_pump_until([&] { return flood.closed == flood.sent; }, [&] { flood.manager.poll(); },
                                  ANSWER_TIMEOUT_MS));
        EXPECT_EQ(flood.answered, flood.sent);
    });
}

TEST_P(KeldriftAccounts, PasswordAttemptsBeyondTheLimitAreRefusedWith429AndRetryAfter) {
    const kd_ProcessResult r = run_service(db(), {}, [&](Client& client) {
        register_user(client, "alice", "correct horse");
        register_user(client, "bob", "correct horse");
        // One name: a few wrong passwords, then even the right one waits.
        Answer last;
        int attempts = 0;
        for (; attempts < 20; ++attempts) {
            last = client.post("/user-login", credentials("alice", "wrong horse"));
            if (last.status != 401) break;
        }
        EXPECT_GT(attempts, 2);
        EXPECT_EQ(last.status, 429) << last.body;
        EXPECT_EQ(last.body, R"({"fail":"too many attempts"})");
        EXPECT_GT(std::atoi(last.retry_after.c_str()), 0) << last.retry_after;
        EXPECT_EQ(client.post("/user-login", credentials("alice", "correct horse")).status, 429);
        // Another name from the same address still gets in.
        EXPECT_EQ(client.post("/user-login", credentials("bob", "correct horse")).status, 200);
        // One address: logins to ever new names run out too.
        LoginFlood flood;
        flood.send(client.base, 40, "nobody_");
        ASSERT_TRUE(kd_pump_until([&] { return flood.closed == flood.sent; }, [&] { flood.manager.poll(); },
                                  ANSWER_TIMEOUT_MS));
        EXPECT_EQ(flood.answered, flood.sent);
        EXPECT_GT(std::count(flood.statuses.begin(), flood.statuses.end(), 401), 0);
        EXPECT_GT(std::count(flood.statuses.begin(), flood.statuses.end(), 429), 0);
        for (const std::string& retry_after : flood.retry_afters) EXPECT_GT(std::atoi(retry_after.c_str()), 0);
    });
    EXPECT_NE(r.output.find("POST /user-login 429\n"), std::string::npos) << r.output;
}

TEST_P(KeldriftAccounts, OneAddressHoldingEverySocketItCanDoesNotKeepAnotherFromLoggingIn) {
    run_service(db(), {}, [&](Client& client) {
        register_user(client, "alice", "correct horse");
        const auto port = static_cast<uint16_t>(std::stoi(client.base.substr(client.base.rfind(':') + 1)));
        // 127.0.0.2 opens more connections than the service takes in all, each with a request
        // begun, and holds them.
        std::vector<std::unique_ptr<kd_RawSocket>> held;
        for (int i = 0; i < 600; ++i) {
            auto socket = std::make_unique<kd_RawSocket>();
            if (!socket->connect(port, "127.0.0.2")) break;
            socket->send("POST /user-login HTTP/1.1\r\nHost: 127.0.0.1\r\n");
            held.push_back(std::move(socket));
        }
        ASSERT_EQ(held.size(), 600u);
        // The service has turned some away.
        std::string ignored;
        ASSERT_TRUE(kd_pump_until(
            [&] {
                return std::any_of(held.begin(), held.end(), [&](const auto& s) { return !s->read_some(ignored); });
            },
            [] {}, ANSWER_TIMEOUT_MS));
        EXPECT_EQ(client.post("/user-login", credentials("alice", "correct horse")).status, 200);
    });
}

TEST_P(KeldriftAccounts, TerminationDuringALoginFloodStopsTheServiceSoon) {
    std::chrono::steady_clock::time_point signalled;
    run_service(db(), {}, [&](Client& client) {
        LoginFlood flood;
        flood.send(client.base, 100, "nobody_");
        kd_pump_until([] { return false; }, [&] { flood.manager.poll(); }, 500);
        signalled = std::chrono::steady_clock::now();
    });
    // A bound far above the stop's own time, far below the flood's hashing one after another.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(10));
}
