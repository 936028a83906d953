// The match server under Agones, the game-server orchestrator: the calls of its local SDK (the
// REST gateway on 127.0.0.1, port $AGONES_SDK_HTTP_PORT), made from the frame loop through the
// polled HTTP client so that no call ever holds up a tick. Ready once the server listens, Health
// on a steady beat, Shutdown when the launch configuration asks for one game per server. A
// failed call is reported once and tried again; the server plays on whatever the SDK does.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "libgame/net/kelnet_http_client.h"

class Server_Agones {
public:
    static constexpr const char* PORT_VARIABLE = "AGONES_SDK_HTTP_PORT";
    static constexpr float HEALTH_INTERVAL = 2.0f;  // seconds between Health calls
    static constexpr float RETRY_INTERVAL = 1.0f;   // seconds before a failed call is tried again

    // The SDK's port: none when the variable is unset (the server does not run under Agones),
    // and none, reported, when it holds no port.
    static std::optional<uint16_t> port_from_environment();

    explicit Server_Agones(uint16_t sdk_port);
    // The server listens: Ready goes out, and again until the SDK takes it.
    void ready();
    // The server's one game ended: Shutdown goes out, and again until the SDK takes it.
    void shutdown();
    // Every frame: the SDK's answers, the health beat and the retries. Never waits.
    void frame_step();

private:
    using Clock = std::chrono::steady_clock;
    enum Call : int32_t { READY = 1, HEALTH = 2, SHUTDOWN = 3 };
    struct CallState {
        bool wanted = false;
        bool taken = false;
        bool in_flight = false;
        bool failing = false;  // the last answer was a failure (reported once per streak)
        Clock::time_point due;  // the next attempt, on the wall clock
    };

    void _drive(Call call, Clock::time_point now);
    void _on_answer(const KelNet_HttpResponse& response);

    uint16_t _port;
    KelNet_HttpClient _http;
    CallState _calls[4];
};
