// keldrift-accounts: the reference account service. Serves the HTTP contract from one polled
// networking manager on a SQLite file or a PostgreSQL database, or registers a game server's key and exits.
#include <signal.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "kavel/netio/kv_netio.h"
#include "tools/accounts/kd_accounts_service.h"

namespace {

constexpr int EXIT_USAGE = 2;
constexpr size_t MAX_REQUEST_SIZE = 64 * 1024;

volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int) { stop_requested = 1; }

int usage(const char* problem) {
    std::fprintf(stderr,
                 "keldrift-accounts: %s\n"
                 "usage: keldrift-accounts [--db PATH|URL] [--listen http://127.0.0.1:PORT]\n"
                 "                         [--server-timeout SECONDS] [--access-token-seconds SECONDS]\n"
                 "       keldrift-accounts [--db PATH|URL] register-server --id N --name NAME --host HOST\n"
                 "                         --public-key BASE64 [--tcp-enabled 0|1]\n"
                 "--db takes a SQLite file path (default accounts.db) or a PostgreSQL URL\n"
                 "postgresql://USER@HOST:PORT/DATABASE (the password from PGPASSWORD or ~/.pgpass)\n",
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

int serve(KD_AccountStore& store, const KD_AccountsConfig& config, const kv_str& listen_url) {
    KD_AccountService service(store, config);
    kv_NetManager manager;
    kv_NetLimits limits;
    limits.max_connections = 512;
    limits.max_message_size = MAX_REQUEST_SIZE;
    size_t events = 0;
    kv_NetConn* listener = manager.listen(
        listen_url,
        [&](const kv_NetEvent& event) {
            ++events;
            if (event.type != kv_NetEventType::http_msg) return;
            const std::string_view body(reinterpret_cast<const char*>(event.data), event.size);
            const KD_HttpAnswer answer = service.handle(event.method, event.target, event.header("Authorization"),
                                                       body, static_cast<int64_t>(std::time(nullptr)));
            event.conn->respond_http(answer.status, "application/json", answer.body);
            // The method is printed only when it is one the routes know; the path likewise.
            const std::string_view path = KD_AccountService::loggable_path(event.target);
            const char* method = event.method == "GET" ? "GET" : event.method == "POST" ? "POST" : "-";
            std::printf("%s %.*s %d\n", method, static_cast<int>(path.size()), path.data(), answer.status);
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
    return registering ? register_server(*store, register_args) : serve(*store, config, listen_url);
}
