// keldrift-accounts: the reference account service. Serves the HTTP contract from one polled
// networking manager on a SQLite file or a PostgreSQL database, or registers a game server's key and exits.
// Password hashes run on a few worker threads meanwhile; storage stays on the loop's thread.
#include <signal.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <ctime>
#include <thread>
#include <unordered_map>

#include "kavel/netio/kv_netio.h"
#include "tools/accounts/kd_accounts_service.h"
#include "tools/accounts/kd_password_pool.h"

namespace {

constexpr int EXIT_USAGE = 2;
constexpr size_t MAX_REQUEST_SIZE = 64 * 1024;
// Logins and registrations waiting for a hashing thread; at about 0.2 s a hash, a full queue
// is a few seconds of work, well inside a client's time-out.
constexpr size_t MAX_QUEUED_HASHES = 32;

volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int) { stop_requested = 1; }

int usage(const char* problem) {
    std::fprintf(stderr,
                 "keldrift-accounts: %s\n"
                 "usage: keldrift-accounts [--db PATH|URL] [--listen http://127.0.0.1:PORT]\n"
                 "                         [--server-timeout SECONDS] [--access-token-seconds SECONDS]\n"
                 "                         [--allow-origin http://HOST:PORT ...]\n"
                 "       keldrift-accounts [--db PATH|URL] register-server --id N --name NAME --host HOST\n"
                 "                         --public-key BASE64 [--tcp-enabled 0|1]\n"
                 "--db takes a SQLite file path (default accounts.db) or a PostgreSQL URL\n"
                 "postgresql://USER@HOST:PORT/DATABASE (the password from PGPASSWORD or ~/.pgpass)\n"
                 "--allow-origin lets pages from that origin (a match server's web client) call the service;\n"
                 "it may be given several times\n",
                 problem);
    return EXIT_USAGE;
}

bool parse_seconds(const kv_str& text, int64_t& out) {
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < 1 || v > 100LL * 365 * 24 * 3600) return false;
    out = v;
    return true;
}

bool printable_field(const kv_str& text, size_t max) {
    if (text.empty() || text.size() > max) return false;
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    return true;
}

int register_server(KD_AccountStore& store, const std::vector<kv_str>& args) {
    KD_ServerRecord server;
    kv_str key_text;
    bool have_id = false;
    for (size_t i = 0; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) return usage("an option lacks its value");
        const kv_str& name = args[i];
        const kv_str& value = args[i + 1];
        if (name == "--id") {
            char* end = nullptr;
            const long long id = std::strtoll(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || id < 1 || id > INT32_MAX) return usage("--id takes 1 to 2147483647");
            server.id = id;
            have_id = true;
        } else if (name == "--name") {
            server.name = value;
        } else if (name == "--host") {
            server.host = value;
        } else if (name == "--public-key") {
            key_text = value;
        } else if (name == "--tcp-enabled") {
            if (value != "0" && value != "1") return usage("--tcp-enabled takes 0 or 1");
            server.tcp_enabled = value == "1";
        } else {
            return usage("unknown register-server option");
        }
    }
    if (!have_id) return usage("register-server needs --id");
    if (!printable_field(server.name, 64)) return usage("--name takes 1 to 64 printable characters");
    if (!printable_field(server.host, 253)) return usage("--host takes 1 to 253 printable characters");
    if (!kd_base64_decode_exact(key_text, server.public_key.data(), server.public_key.size()))
        return usage("--public-key takes an Ed25519 public key: 32 bytes in base64");
    try {
        store.put_server(server);
    } catch (const KD_StoreError& e) {
        std::fprintf(stderr, "keldrift-accounts: cannot register the server: %s\n", e.what());
        return EXIT_USAGE;
    }
    std::printf("keldrift-accounts: registered server %lld (%s)\n", static_cast<long long>(server.id),
                server.name.c_str());
    return 0;
}

// A browser lets a page read the service's answers only when the service names the page's
// origin; the operator lists the origins of the match servers that hand out the web client.
// An origin off the list gets answers without the names, which its browser then withholds.
kv_str allowed_origin(const kv_NetEvent& event, const std::vector<kv_str>& allowed) {
    const kv_str origin = event.header("Origin");
    return std::find(allowed.begin(), allowed.end(), origin) != allowed.end() ? origin : kv_str();
}

kv_NetHeaders origin_headers(const kv_str& origin) {
    if (origin.empty()) return {};
    return {{"Access-Control-Allow-Origin", origin}, {"Vary", "Origin"}};
}

// The browser's question before a request with a bearer token or a JSON body.
void send_preflight_answer(kv_NetConn& conn, const kv_str& origin) {
    kv_NetHeaders headers = origin_headers(origin);
    headers.emplace_back("Access-Control-Allow-Methods", "GET, POST");
    headers.emplace_back("Access-Control-Allow-Headers", "Authorization, Content-Type");
    headers.emplace_back("Access-Control-Max-Age", "600");
    conn.respond_http(204, "text/plain", "", headers);
    std::printf("OPTIONS - 204\n");
}

// Sends the answer and logs it. The method is printed only when it is one the routes know; the
// path likewise.
void send_answer(kv_NetConn& conn, std::string_view method, std::string_view path, const KD_HttpAnswer& answer,
                 const kv_str& origin) {
    kv_NetHeaders headers = origin_headers(origin);
    if (answer.retry_after_seconds > 0) headers.emplace_back("Retry-After", std::to_string(answer.retry_after_seconds));
    conn.respond_http(answer.status, "application/json", answer.body, headers);
    const char* shown = method == "GET" ? "GET" : method == "POST" ? "POST" : "-";
    std::printf("%s %.*s %d\n", shown, static_cast<int>(path.size()), path.data(), answer.status);
}

int serve(KD_AccountStore& store, const KD_AccountsConfig& config, const kv_str& listen_url,
          const std::vector<kv_str>& allowed_origins) {
    KD_AccountService service(store, config);
    KD_PasswordPool hashing(std::clamp(std::thread::hardware_concurrency(), 1u, 4u), MAX_QUEUED_HASHES);
    // Requests whose answer waits for a hash, by job and by connection (its close drops the job).
    struct Waiting {
        kv_NetConn* conn;
        std::string_view path;
        kv_str origin;
    };
    std::unordered_map<uint64_t, Waiting> waiting;
    std::unordered_map<kv_NetConn*, uint64_t> job_of;
    uint64_t next_job = 1;
    kv_NetManager manager;
    kv_NetLimits limits;
    // One address may hold a quarter of the connections; a connection that sends nothing goes
    // after two seconds, so that idle sockets cannot keep others out.
    limits.max_connections = 512;
    limits.max_connections_per_address = 128;
    limits.silent_timeout_ms = 2000;
    limits.max_message_size = MAX_REQUEST_SIZE;
    size_t events = 0;
    kv_NetConn* listener = manager.listen(
        listen_url,
        [&](const kv_NetEvent& event) {
            ++events;
            if (event.type == kv_NetEventType::close) {
                const auto it = job_of.find(event.conn);
                if (it == job_of.end()) return;
                hashing.cancel(it->second);
                waiting.erase(it->second);
                job_of.erase(it);
                return;
            }
            if (event.type != kv_NetEventType::http_msg) return;
            const kv_str origin = allowed_origin(event, allowed_origins);
            if (event.method == "OPTIONS" && !origin.empty()) return send_preflight_answer(*event.conn, origin);
            const std::string_view body(reinterpret_cast<const char*>(event.data), event.size);
            KD_Handled handled = service.handle(event.method, event.target, event.header("Authorization"), body,
                                                event.remote_address, static_cast<int64_t>(std::time(nullptr)));
            const std::string_view path = KD_AccountService::loggable_path(event.target);
            if (handled.work) {
                const uint64_t job = next_job++;
                if (hashing.submit(job, std::move(*handled.work))) {
                    event.conn->answer_later();
                    waiting.emplace(job, Waiting{event.conn, path, origin});
                    job_of.emplace(event.conn, job);
                    return;
                }
                handled.answer = KD_AccountService::busy();
            }
            send_answer(*event.conn, event.method, path, handled.answer, origin);
        },
        limits);
    if (!listener) {
        std::fprintf(stderr, "keldrift-accounts: cannot listen on %s (address taken or not valid)\n",
                     listen_url.c_str());
        return EXIT_USAGE;
    }
    const kv_str host = listen_url.substr(0, listen_url.rfind(':'));
    std::printf("keldrift-accounts: listening on %s:%u\n", host.c_str(), listener->local_port());

    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    while (!stop_requested) {
        events = 0;
        manager.poll();
        for (const auto& [job, work] : hashing.take_done()) {
            ++events;
            const auto it = waiting.find(job);
            // The client went away meanwhile: nobody takes the answer.
            if (it == waiting.end()) continue;
            send_answer(*it->second.conn, "POST", it->second.path,
                        service.finish(work, static_cast<int64_t>(std::time(nullptr))), it->second.origin);
            job_of.erase(it->second.conn);
            waiting.erase(it);
        }
        service.tick(static_cast<int64_t>(std::time(nullptr)));
        if (events == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::printf("keldrift-accounts: stopped\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Every line reaches a log file as it is written.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (sodium_init() < 0) {
        std::fprintf(stderr, "keldrift-accounts: libsodium cannot start\n");
        return EXIT_USAGE;
    }
    kv_str db = "accounts.db";
    kv_str listen_url = "http://127.0.0.1:5000";
    KD_AccountsConfig config;
    std::vector<kv_str> register_args;
    std::vector<kv_str> allowed_origins;
    bool registering = false;
    for (int i = 1; i < argc; ++i) {
        const kv_str arg = argv[i];
        if (registering) {
            register_args.push_back(arg);
            continue;
        }
        if (arg == "register-server") {
            registering = true;
            continue;
        }
        if (i + 1 >= argc) return usage("an option lacks its value");
        const kv_str value = argv[++i];
        if (arg == "--db") {
            db = value;
        } else if (arg == "--listen") {
            listen_url = value;
        } else if (arg == "--server-timeout") {
            if (!parse_seconds(value, config.server_timeout_seconds)) return usage("--server-timeout takes seconds");
        } else if (arg == "--access-token-seconds") {
            if (!parse_seconds(value, config.access_token_seconds))
                return usage("--access-token-seconds takes seconds");
        } else if (arg == "--allow-origin") {
            // Compared with the browser's Origin header as it is: scheme, host and port.
            if (!printable_field(value, 256) || value.find("://") == kv_str::npos || value.back() == '/')
                return usage("--allow-origin takes an origin such as http://play.example.org:8000");
            allowed_origins.push_back(value);
        } else {
            return usage("unknown option");
        }
    }
    kv_str error;
    const std::unique_ptr<KD_AccountStore> store = kd_open_store(db, error);
    if (!store) {
        std::fprintf(stderr, "keldrift-accounts: cannot open the database %s: %s\n", kd_store_name(db).c_str(),
                     error.c_str());
        return EXIT_USAGE;
    }
    return registering ? register_server(*store, register_args) : serve(*store, config, listen_url, allowed_origins);
}
