// The account service under load: the Release `keldrift-accounts` runs as a child process on a
// temporary SQLite file, and again on a database of a throwaway PostgreSQL cluster, holding 100
// registered servers, each made live by a signed key test, its port and a keep-alive. A client
// on the networking adapter keeps many requests in flight:
// - "/user-server-list" (100 entries from storage, written as JSON) requests per second and the
//   99th percentile of their latency, compared with requests for an unknown path, which the same
//   process answers without storage or JSON (the adapter and routing alone), and with the goal
//   of 2,000 requests per second;
// - one "/user-login" (an argon2id verification at the interactive cost, plus its round trip),
//   compared with crypto_pwhash_str_verify called directly in this process.
// Beside a flood of failed logins (64 clients, each sending one after another, from one loopback
// address or each from its own) the same "/user-server-list" and "/user-test" load gives their
// 99th percentiles against the goal of 250 ms, every server sends a keep-alive (all must pass),
// and one login of a real user is timed; the flood's answers are counted by status.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "kavel/kv_xcfg.h"
#include "kavel/netio/kv_netio.h"
#include "tests/support/pg_cluster.h"
#include "tools/accounts/kd_accounts_store.h"

namespace {

constexpr int SERVERS = 100;
constexpr int IN_FLIGHT = 64;
constexpr int FLOOD_CLIENTS = 64;
constexpr double WINDOW_SECONDS = 5.0;
constexpr const char* PASSWORD = "correct horse battery";

using Clock = std::chrono::steady_clock;

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string base64(const uint8_t* data, size_t size) {
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

enum class Backend { sqlite, postgres };

// One cluster for the whole run, started by the PostgreSQL benchmark and dropped at exit. Its
// password goes into this process's environment, where libpq finds it here and in the service.
kd_PgCluster* pg_cluster() {
    static kd_PgCluster cluster;
    if (!cluster.ready()) return nullptr;
    for (const std::string& entry : cluster.client_env()) {
        const size_t eq = entry.find('=');
        setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
    return &cluster;
}

// The service as a child process on the database `db`, logging to a file in the temporary folder.
class Service {
public:
    Service(const std::string& dir, const std::string& db) : _log(dir + "/service.log") {
        _pid = fork();
        if (_pid == 0) {
            std::freopen(_log.c_str(), "w", stdout);
            std::freopen(_log.c_str(), "a", stderr);
            execl(KD_ACCOUNTS_BIN, KD_ACCOUNTS_BIN, "--db", db.c_str(), "--listen", "http://127.0.0.1:0", nullptr);
            _exit(127);
        }
    }
    ~Service() {
        if (_pid > 0) {
            kill(_pid, SIGTERM);
            waitpid(_pid, nullptr, 0);
        }
    }
    // The base URL once the service listens; empty after 10 s without it.
    std::string wait_ready() const {
        const std::string marker = "listening on ";
        for (int i = 0; i < 1000; ++i) {
            const std::string log = read_file(_log);
            const size_t at = log.find(marker);
            const size_t end = at == std::string::npos ? at : log.find('\n', at);
            if (end != std::string::npos) return log.substr(at + marker.size(), end - at - marker.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return {};
    }

private:
    std::string _log;
    pid_t _pid = -1;
};

struct Reply {
    int status = 0;
    std::string body;
};

// Requests on one adapter manager; `request` waits for its answer, `load` keeps IN_FLIGHT going.
class LoadClient {
public:
    explicit LoadClient(std::string base) : _base(std::move(base)) {}

    Reply request(const std::string& method, const std::string& path, const std::string& token,
                  const std::string& body) {
        Reply reply;
        bool closed = false;
        start(method, path, token, body, [&](int status, const std::string& text) {
            reply = {status, text};
        }, closed);
        while (!closed) _manager.poll();
        return reply;
    }

    // Requests per second over the window and latencies in milliseconds; `failures` counts
    // requests that did not answer `expected_status`.
    double load(const std::string& path, const std::string& token, int expected_status, double seconds,
                std::vector<double>& latencies_ms, int& failures) {
        struct Slot {
            Clock::time_point started;
            bool closed = true;
        };
        std::vector<Slot> slots(IN_FLIGHT);
        size_t done = 0;
        const auto begin = Clock::now();
        const auto end = begin + std::chrono::duration<double>(seconds);
        for (;;) {
            const auto now = Clock::now();
            bool any_open = false;
            for (Slot& slot : slots) {
                if (!slot.closed) {
                    any_open = true;
                    continue;
                }
                if (now >= end) continue;
                slot.started = now;
                slot.closed = false;
                any_open = true;
                Slot* s = &slot;
                start("GET", path, token, "", [&, s](int status, const std::string&) {
                    if (status != expected_status) ++failures;
                    latencies_ms.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - s->started).count());
                    ++done;
                }, slot.closed);
            }
            if (!any_open) break;
            _manager.poll();
        }
        return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - begin).count();
    }

    // One keep-alive per server token, all in flight at once; the number that did not answer 200
    // (a request closed without an answer included).
    int keep_alives(const std::vector<std::string>& tokens) {
        const auto closed = std::make_unique<bool[]>(tokens.size());
        int passed = 0;
        for (size_t i = 0; i < tokens.size(); ++i)
            start("POST", "/server-keep-alive", tokens[i], R"({"player_count":4,"player_max":16})",
                  [&passed](int status, const std::string&) { passed += status == 200 ? 1 : 0; }, closed[i]);
        while (!std::all_of(closed.get(), closed.get() + tokens.size(), [](bool c) { return c; })) _manager.poll();
        return static_cast<int>(tokens.size()) - passed;
    }

private:
    template <typename OnAnswer>
    void start(const std::string& method, const std::string& path, const std::string& token, const std::string& body,
               OnAnswer on_answer, bool& closed) {
        kv_NetHeaders headers{{"Content-Type", "application/json"}};
        if (!token.empty()) headers.push_back({"Authorization", "Bearer " + token});
        kv_NetLimits limits;
        limits.max_message_size = 1024 * 1024;
        const kv_NetConn* conn = _manager.http_request(
            _base + path, method, headers, body,
            [on_answer, &closed](const kv_NetEvent& event) {
                if (event.type == kv_NetEventType::http_response)
                    on_answer(event.status, std::string(reinterpret_cast<const char*>(event.data), event.size));
                if (event.type == kv_NetEventType::close) closed = true;
            },
            limits);
        if (!conn) closed = true;
    }

    std::string _base;
    kv_NetManager _manager;
};

std::string member(const std::string& body, const char* key) {
    kv_JsonDocument doc;
    if (!kv_json_parse(body.data(), body.size(), doc) || !doc.IsObject() || !doc.HasMember(key) ||
        !doc[key].IsString())
        return {};
    return doc[key].GetString();
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return -1.0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// A user's login and how long its answer took, in milliseconds.
Reply timed_login(LoadClient& client, const std::string& credentials, double& ms) {
    const auto start = Clock::now();
    Reply login = client.request("POST", "/user-login", "", credentials);
    ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return login;
}

// Failed logins from FLOOD_CLIENTS threads, each one request after another on a connection of
// its own, with a fresh unknown name each time. `spread` gives each client its own loopback
// address (127.0.0.2 on), else all come from 127.0.0.2. Answers are counted by status; 0
// counts connections that ended without one.
class LoginFlood {
public:
    LoginFlood(uint16_t port, bool spread) : _port(port) {
        for (int i = 0; i < FLOOD_CLIENTS; ++i)
            _threads.emplace_back([this, i, spread] { _run(i, spread ? "127.0.0." + std::to_string(2 + i) : "127.0.0.2"); });
    }
    ~LoginFlood() { stop(); }

    void stop() {
        _stop = true;
        for (std::thread& t : _threads)
            if (t.joinable()) t.join();
    }
    // One of STATUSES.
    int count(int status) const {
        return _counts[std::find(std::begin(STATUSES), std::end(STATUSES), status) - std::begin(STATUSES)].load();
    }
    int other() const { return _other; }

    static constexpr int STATUSES[] = {0, 401, 429, 503};

private:
    void _run(int index, const std::string& from) {
        for (uint64_t n = 0; !_stop; ++n) {
            const std::string body = "{\"username\":\"flood_" + std::to_string(index) + "_" + std::to_string(n) +
                                     "\",\"password\":\"not the password\"}";
            const int status = _exchange(from, "POST /user-login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                               "Content-Type: application/json\r\nConnection: close\r\n"
                                               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
            if (_stop) return;
            const auto it = std::find(std::begin(STATUSES), std::end(STATUSES), status);
            if (it == std::end(STATUSES)) ++_other;
            else ++_counts[it - std::begin(STATUSES)];
        }
    }

    // Waits for `events` on `fd` in short steps, so that stop() is seen; false on stop or error.
    bool _wait(int fd, short events) const {
        while (!_stop) {
            pollfd p{fd, events, 0};
            const int ready = ::poll(&p, 1, 50);
            if (ready > 0) return true;
            if (ready < 0 && errno != EINTR) return false;
        }
        return false;
    }

    // One request on a new connection; the answer's status, or 0.
    int _exchange(const std::string& from, const std::string& request) const {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) return 0;
        sockaddr_in local{}, remote{};
        local.sin_family = remote.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        remote.sin_port = htons(_port);
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string answer;
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
            (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 || errno == EINPROGRESS) &&
            _wait(fd, POLLOUT) && send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char chunk[1024];
            while (_wait(fd, POLLIN)) {
                const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
                if (got > 0) answer.append(chunk, static_cast<size_t>(got));
                else if (got == 0 || (errno != EAGAIN && errno != EINTR)) break;
            }
        }
        close(fd);
        // "HTTP/1.1 429 ..."
        return answer.size() > 12 && answer.rfind("HTTP/1.", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
    }

    uint16_t _port;
    std::atomic<bool> _stop{false};
    std::atomic<int> _counts[std::size(STATUSES)] = {};
    std::atomic<int> _other{0};
    std::vector<std::thread> _threads;
};

// A temporary folder and a database with 100 servers registered straight into the store, and
// their keys.
struct Fixture {
    std::filesystem::path dir;
    std::string db;
    std::vector<std::array<uint8_t, crypto_sign_SECRETKEYBYTES>> secret_keys;

    bool make(Backend backend) {
        char tmpl[] = "/tmp/kdaccbench_XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        dir = tmpl;
        std::string error;
        if (backend == Backend::sqlite) {
            db = (dir / "accounts.db").string();
        } else {
            kd_PgCluster* cluster = pg_cluster();
            if (!cluster) return false;
            db = cluster->create_database(error);
            if (db.empty()) return false;
        }
        const auto store = kd_open_store(db, error);
        if (!store) return false;
        secret_keys.resize(SERVERS);
        for (int i = 0; i < SERVERS; ++i) {
            KD_ServerRecord server;
            server.id = i + 1;
            server.name = "Arena " + std::to_string(i + 1);
            server.host = "127.0.0.1";
            crypto_sign_keypair(server.public_key.data(), secret_keys[i].data());
            store->put_server(server);
        }
        return true;
    }
    ~Fixture() {
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }

    std::string keytest_body(int index) const {
        const int id = index + 1;
        const std::string time = std::to_string(std::time(nullptr));
        uint8_t nonce[16];
        randombytes_buf(nonce, sizeof nonce);
        char nonce_hex[33];
        sodium_bin2hex(nonce_hex, sizeof nonce_hex, nonce, sizeof nonce);
        const std::string message = "keldrift-keytest:" + std::to_string(id) + ":" + time + ":" + nonce_hex;
        uint8_t signature[crypto_sign_BYTES];
        crypto_sign_detached(signature, nullptr, reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                             secret_keys[index].data());
        return "{\"server_id\":" + std::to_string(id) + ",\"result\":\"" + std::to_string(id) + "." + time + "." +
               nonce_hex + "." + base64(signature, sizeof signature) + "\\n\"}";
    }
};

// The fixture's servers made live through the service (key test, port, keep-alive) and a user
// registered: the servers' access tokens and the user's, and how many servers are listed.
struct Live {
    std::vector<std::string> server_access;
    std::string credentials = std::string(R"({"username":"bench_user","password":")") + PASSWORD + "\"}";
    std::string user_access;
    size_t listed = 0;
};

Live bring_up(const Fixture& fixture, LoadClient& client) {
    Live live;
    for (int i = 0; i < SERVERS; ++i) {
        const std::string access = member(client.request("POST", "/server-keytest-check", "", fixture.keytest_body(i)).body,
                                          "access_token");
        client.request("POST", "/server-update-host-port", access, "{\"port\":" + std::to_string(27000 + i) + "}");
        client.request("POST", "/server-keep-alive", access, R"({"player_count":4,"player_max":16})");
        live.server_access.push_back(access);
    }
    const std::string login_token = member(client.request("POST", "/user-register", "", live.credentials).body, "token");
    live.user_access =
        member(client.request("POST", "/user-authenticate", "", "{\"token\":\"" + login_token + "\"}").body,
               "access_token");
    const Reply list = client.request("GET", "/user-server-list", live.user_access, "");
    for (size_t at = list.body.find("\"id\":"); at != std::string::npos; at = list.body.find("\"id\":", at + 1))
        ++live.listed;
    return live;
}

void BM_AccountsLoad(benchmark::State& state, Backend backend) {
    if (sodium_init() < 0) return state.SkipWithError("libsodium");
    Fixture fixture;
    if (!fixture.make(backend)) return state.SkipWithError("cannot make the database");
    Service service(fixture.dir.string(), fixture.db);
    const std::string base = service.wait_ready();
    if (base.empty()) return state.SkipWithError("the service did not start");
    LoadClient client(base);
    const Live live = bring_up(fixture, client);
    const std::string& credentials = live.credentials;
    const std::string& access = live.user_access;
    const size_t listed = live.listed;

    for (auto _ : state) {
        std::vector<double> list_ms, unknown_ms;
        int list_failures = 0, unknown_failures = 0;
        const double list_rate = client.load("/user-server-list", access, 200, WINDOW_SECONDS, list_ms, list_failures);
        const double unknown_rate = client.load("/unknown", "", 404, WINDOW_SECONDS, unknown_ms, unknown_failures);

        double login_ms = 0;
        const Reply login = timed_login(client, credentials, login_ms);
        char hash[crypto_pwhash_STRBYTES];
        if (crypto_pwhash_str(hash, PASSWORD, std::strlen(PASSWORD), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
            return state.SkipWithError("argon2id hashing");
        const auto verify_start = Clock::now();
        const bool verified = crypto_pwhash_str_verify(hash, PASSWORD, std::strlen(PASSWORD)) == 0;
        const double verify_ms = std::chrono::duration<double, std::milli>(Clock::now() - verify_start).count();

        state.SetIterationTime(WINDOW_SECONDS);
        state.counters["servers_listed"] = static_cast<double>(listed);
        state.counters["list_req_per_s"] = list_rate;
        state.counters["list_p50_ms"] = percentile(list_ms, 0.50);
        state.counters["list_p99_ms"] = percentile(list_ms, 0.99);
        state.counters["list_failures"] = list_failures;
        state.counters["unknown_req_per_s"] = unknown_rate;
        state.counters["unknown_p99_ms"] = percentile(unknown_ms, 0.99);
        state.counters["unknown_failures"] = unknown_failures;
        state.counters["goal_req_per_s"] = 2000;
        state.counters["login_ms"] = login.status == 200 ? login_ms : -1.0;
        state.counters["argon2id_verify_ms"] = verified ? verify_ms : -1.0;
    }
}

void BM_AccountsUnderLoginFlood(benchmark::State& state, bool spread) {
    if (sodium_init() < 0) return state.SkipWithError("libsodium");
    Fixture fixture;
    if (!fixture.make(Backend::sqlite)) return state.SkipWithError("cannot make the database");
    Service service(fixture.dir.string(), fixture.db);
    const std::string base = service.wait_ready();
    if (base.empty()) return state.SkipWithError("the service did not start");
    LoadClient client(base);
    const Live live = bring_up(fixture, client);
    const auto port = static_cast<uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));

    for (auto _ : state) {
        LoginFlood flood(port, spread);
        // Let every flood client have its first login in flight.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::vector<double> list_ms, test_ms;
        int list_failures = 0, test_failures = 0;
        const double list_rate =
            client.load("/user-server-list", live.user_access, 200, WINDOW_SECONDS, list_ms, list_failures);
        const double test_rate = client.load("/user-test", live.user_access, 200, WINDOW_SECONDS, test_ms, test_failures);
        const int keep_alive_failures = client.keep_alives(live.server_access);
        double login_ms = 0;
        const Reply login = timed_login(client, live.credentials, login_ms);
        flood.stop();

        state.SetIterationTime(2 * WINDOW_SECONDS);
        state.counters["list_req_per_s"] = list_rate;
        state.counters["list_p99_ms"] = percentile(list_ms, 0.99);
        state.counters["list_failures"] = list_failures;
        state.counters["test_req_per_s"] = test_rate;
        state.counters["test_p99_ms"] = percentile(test_ms, 0.99);
        state.counters["test_failures"] = test_failures;
        state.counters["goal_p99_ms"] = 250;
        state.counters["keep_alive_failures"] = keep_alive_failures;
        state.counters["user_login_status"] = login.status;
        state.counters["user_login_ms"] = login_ms;
        state.counters["flood_401"] = flood.count(401);
        state.counters["flood_429"] = flood.count(429);
        state.counters["flood_503"] = flood.count(503);
        state.counters["flood_unanswered"] = flood.count(0);
        state.counters["flood_other"] = flood.other();
    }
}

}  // namespace

BENCHMARK_CAPTURE(BM_AccountsLoad, SQLite, Backend::sqlite)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AccountsLoad, PostgreSQL, Backend::postgres)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AccountsUnderLoginFlood, OneAddress, false)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AccountsUnderLoginFlood, AddressEach, true)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
