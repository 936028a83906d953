#include "libgame/server/server_agones.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "kavel/kv_msg.h"

namespace {

// Names and paths of the calls, by their tag (1 Ready, 2 Health, 3 Shutdown).
constexpr const char* CALL_NAMES[] = {"", "Ready", "Health", "Shutdown"};
constexpr const char* CALL_PATHS[] = {"", "/ready", "/health", "/shutdown"};

std::chrono::steady_clock::duration after_seconds(float seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<float>(seconds));
}

}  // namespace

std::optional<uint16_t> Server_Agones::port_from_environment() {
    const char* text = std::getenv(PORT_VARIABLE);
    if (!text) return std::nullopt;
    const size_t length = std::strlen(text);
    uint32_t port = 0;
    const auto [end, error] = std::from_chars(text, text + length, port);
    if (length == 0 || error != std::errc() || end != text + length || port == 0 || port > 65535) {
        kv_print("[SERVER]: ERROR: %s=\"%s\" is not a port; the Agones SDK is not used\n", PORT_VARIABLE,
                 kv_printable_text(text).c_str());
        return std::nullopt;
    }
    return static_cast<uint16_t>(port);
}

Server_Agones::Server_Agones(uint16_t sdk_port)
    : _port(sdk_port), _http([this](const KelNet_HttpResponse& response) { _on_answer(response); }) {
    // Health beats from the start: the SDK counts a server that never pings as unhealthy.
    _calls[HEALTH].wanted = true;
    kv_print("[SERVER]: running under Agones: SDK at 127.0.0.1:%u\n", static_cast<unsigned>(_port));
}

void Server_Agones::ready() { _calls[READY].wanted = true; }

void Server_Agones::shutdown() { _calls[SHUTDOWN].wanted = true; }

void Server_Agones::frame_step() {
    _http.poll();
    const Clock::time_point now = Clock::now();
    for (const Call call : {READY, HEALTH, SHUTDOWN}) _drive(call, now);
}

// Times are kept on the wall clock, not summed from frame deltas: the loop clamps a long frame's
// delta, and a stalled server must still beat as soon as it runs again. The beat counts from
// when a Health call went out, so a slow answer does not stretch it.
void Server_Agones::_drive(Call call, Clock::time_point now) {
    CallState& state = _calls[call];
    if (!state.wanted || state.in_flight || (state.taken && call != HEALTH)) return;
    if (now < state.due) return;
    const kv_str url = "http://127.0.0.1:" + std::to_string(_port) + CALL_PATHS[call];
    state.in_flight = _http.request(call, url, true, "{}");
    state.due = now + after_seconds(state.in_flight && call == HEALTH ? HEALTH_INTERVAL : RETRY_INTERVAL);
}

void Server_Agones::_on_answer(const KelNet_HttpResponse& response) {
    if (response.tag < READY || response.tag > SHUTDOWN) return;
    const Call call = static_cast<Call>(response.tag);
    CallState& state = _calls[call];
    state.in_flight = false;
    const bool ok = response.status >= 200 && response.status < 300;
    if (!ok) {
        const kv_str why = response.status == 0 ? kv_str("no answer") : "status " + std::to_string(response.status);
        if (!state.failing)
            kv_print("[SERVER]: Agones SDK call %s failed (%s); trying again every %.0f s\n", CALL_NAMES[call],
                     why.c_str(), static_cast<double>(RETRY_INTERVAL));
        state.failing = true;
        state.due = Clock::now() + after_seconds(RETRY_INTERVAL);
        return;
    }
    if (state.failing) kv_print("[SERVER]: Agones SDK call %s answered again\n", CALL_NAMES[call]);
    state.failing = false;
    if (call == HEALTH) return;
    state.taken = true;
    kv_print("[SERVER]: Agones SDK took %s\n", CALL_NAMES[call]);
}
