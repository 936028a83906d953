// keldrift-relay: a network simulator in front of a match server. It listens for UDP and TCP on
// one port, forwards both to the server with a delay, jitter, loss and reordering, and prints
// what it forwarded when SIGINT or SIGTERM stops it.
#include <signal.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

#include "tools/relay/kd_relay.h"

namespace {

// Bad command lines exit with 2, kept apart from the 1 returned when the relay fails to start.
constexpr int EXIT_USAGE = 2;
// Upper bound for both --delay-ms and --jitter-ms, so each is accepted from 0 to 10000.
constexpr int MAX_DELAY_MS = 10000;
// The main loop rechecks the stop flag after every poll, and each poll waits at most this long for
// sockets.
constexpr int POLL_MS = 100;

// Written only by the signal handler and read by the main loop; volatile sig_atomic_t is the type
// the C standard lets a handler store to.
volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int) { stop_requested = 1; }

// Prints the problem and then the usage text to stderr, and returns EXIT_USAGE so that callers can
// write `return usage(...)`; --help calls it too but then exits with 0.
int usage(const std::string& problem) {
    std::fprintf(stderr,
                 "keldrift-relay: %s\n"
                 "usage: keldrift-relay --to HOST:PORT [--listen [HOST:]PORT] [--delay-ms N] [--jitter-ms N]\n"
                 "                      [--loss PERCENT] [--reorder PERCENT] [--seed N]\n"
                 "Listens for UDP and TCP on one port (default 127.0.0.1:0, the system picks the port) and\n"
                 "forwards both to HOST:PORT, each way after N ms (the round trip takes twice that) plus or\n"
                 "minus the jitter; the loss and reorder percentages apply to UDP datagrams.\n",
                 problem.c_str());
    return EXIT_USAGE;
}

// The whole text must be a number: "10ms" fails because from_chars stops at 'm', and empty text
// fails. Bounds are inclusive, and `out` is left unchanged on any failure.
template <typename T>
bool parse_number(std::string_view text, T min, T max, T& out) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return false;
    // from_chars accepts "inf" and "nan" for floating types, so they are rejected here.
    if constexpr (std::is_floating_point_v<T>)
        if (!std::isfinite(value)) return false;
    if (value < min || value > max) return false;
    out = value;
    return true;
}

// "HOST:PORT", "[V6ADDRESS]:PORT" or, when `host_optional`, a bare "PORT".
bool parse_host_port(std::string_view text, bool host_optional, uint16_t min_port, std::string& host,
                     uint16_t& port) {
    // Splitting at the last colon keeps an IPv6 address whole: "[::1]:9000" gives host "::1" and
    // port 9000 once the brackets are stripped.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        if (!host_optional) return false;
        // With no colon, only the port is set and `host` keeps its default.
        return parse_number<uint16_t>(text, min_port, 65535, port);
    }
    std::string_view host_part = text.substr(0, colon);
    if (host_part.size() >= 2 && host_part.front() == '[' && host_part.back() == ']')
        host_part = host_part.substr(1, host_part.size() - 2);
    // An empty host is rejected, so ":9000" and "[]:9000" both fail.
    if (host_part.empty() || !parse_number<uint16_t>(text.substr(colon + 1), min_port, 65535, port)) return false;
    host = std::string(host_part);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    KD_RelayConfig config;
    bool have_target = false;
    // Every option other than --help and -h takes exactly one value, and a repeated option
    // overwrites the earlier value.
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--help" || option == "-h") {
            usage("a network simulator in front of a match server");
            return 0;
        }
        if (i + 1 >= argc) return usage("option " + std::string(option) + " needs a value");
        const std::string_view value = argv[++i];
        const std::string bad = "bad value \"" + std::string(value) + "\" for " + std::string(option);
        if (option == "--listen") {
            if (!parse_host_port(value, true, 0, config.listen_host, config.listen_port))
                return usage(bad + " (expected [HOST:]PORT, PORT 0 to 65535)");
        } else if (option == "--to") {
            if (!parse_host_port(value, false, 1, config.target_host, config.target_port))
                return usage(bad + " (expected HOST:PORT, PORT 1 to 65535)");
            have_target = true;
        } else if (option == "--delay-ms") {
            // T is deduced as int from 0 and MAX_DELAY_MS, which matches the int field.
            if (!parse_number(value, 0, MAX_DELAY_MS, config.delay_ms))
                return usage(bad + " (expected 0 to " + std::to_string(MAX_DELAY_MS) + ")");
        } else if (option == "--jitter-ms") {
            if (!parse_number(value, 0, MAX_DELAY_MS, config.jitter_ms))
                return usage(bad + " (expected 0 to " + std::to_string(MAX_DELAY_MS) + ")");
        } else if (option == "--loss") {
            if (!parse_number(value, 0.0, 100.0, config.loss_percent)) return usage(bad + " (expected 0 to 100)");
        } else if (option == "--reorder") {
            if (!parse_number(value, 0.0, 100.0, config.reorder_percent)) return usage(bad + " (expected 0 to 100)");
        } else if (option == "--seed") {
            // The explicit type argument is needed: a bare 0 would deduce int and clash with the
            // uint64_t field.
            if (!parse_number<uint64_t>(value, 0, UINT64_MAX, config.seed))
                return usage(bad + " (expected a whole number)");
        } else {
            return usage("unknown option " + std::string(option));
        }
    }
    // The target is the only required option; every other field keeps its KD_RelayConfig default.
    if (!have_target) return usage("--to HOST:PORT is required");

    KD_Relay relay(config);
    std::string error;
    if (!relay.start(error)) {
        std::fprintf(stderr, "keldrift-relay: %s\n", error.c_str());
        return 1;
    }
    // Handlers are installed only after start succeeds, so a signal before that point keeps its
    // default action and ends the program.
    struct sigaction stop {};
    stop.sa_handler = on_stop_signal;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);

    std::printf("relay ready: UDP and TCP port %u -> %s:%u (delay %d ms, jitter %d ms, loss %g %%, reorder %g %%)\n",
                relay.port(), config.target_host.c_str(), config.target_port, config.delay_ms, config.jitter_ms,
                config.loss_percent, config.reorder_percent);
    // When stdout is a pipe it may be fully buffered, so the flush makes the ready line, with the
    // chosen port, reach a reader at once.
    std::fflush(stdout);
    while (!stop_requested) relay.poll(POLL_MS);

    // The counters are printed once, after a signal ends the loop; the up figures come before the
    // down figures, matching index 0 and index 1.
    const KD_RelayCounters& c = relay.counters();
    std::printf("relay stopped: UDP up %llu forwarded, %llu lost, %llu overflowed; down %llu forwarded, %llu lost, "
                "%llu overflowed; %llu client addresses; TCP %llu bytes up, %llu bytes down, %llu connections, "
                "%llu refused, %llu failed\n",
                static_cast<unsigned long long>(c.udp_forwarded[0]), static_cast<unsigned long long>(c.udp_lost[0]),
                static_cast<unsigned long long>(c.udp_overflow[0]), static_cast<unsigned long long>(c.udp_forwarded[1]),
                static_cast<unsigned long long>(c.udp_lost[1]), static_cast<unsigned long long>(c.udp_overflow[1]),
                static_cast<unsigned long long>(c.udp_clients), static_cast<unsigned long long>(c.tcp_bytes[0]),
                static_cast<unsigned long long>(c.tcp_bytes[1]), static_cast<unsigned long long>(c.tcp_connections),
                static_cast<unsigned long long>(c.tcp_refused), static_cast<unsigned long long>(c.tcp_failed));
    std::fflush(stdout);
    // A stop by SIGINT or SIGTERM counts as a normal exit.
    return 0;
}
