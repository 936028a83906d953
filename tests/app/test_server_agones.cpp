// The match server under Agones, as a process: a fake SDK in the test's process (HTTP on
// loopback) records the calls. Ready comes once the server listens, Health on its beat and
// Shutdown after the one game only when the launch configuration asks for it; with no SDK
// answering, the server reports that once per call and plays on, and takes up a gateway that
// starts listening later.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <regex>

#include <gtest/gtest.h>

#include "libgame/net/kelnet_msg.h"
#include "libgame/server/server_agones.h"
#include "tests/support/child_process.h"
#include "tests/support/enet_client.h"
#include "tests/support/fake_account_service.h"
#include "tests/support/kelnet_packets.h"
#include "tests/support/net_clients.h"
#include "tests/support/test_env.h"

namespace {

using Clock = std::chrono::steady_clock;

struct SdkCall {
    std::string request;   // "POST /ready"
    size_t output_before;  // how much the server had printed when the test saw the call
    Clock::time_point at;
};

std::string sdk_port_of(const kd_FakeAccountService& sdk) {
    const std::string url = sdk.base_url();
    return url.substr(url.rfind(':') + 1);
}

size_t count_calls(const std::vector<SdkCall>& calls, const std::string& request) {
    return static_cast<size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const SdkCall& c) { return c.request == request; }));
}

class AgonesServer : public kd_KelNetTest {};

}  // namespace

TEST(AgonesEnvironment, TheSdkPortComesFromTheEnvironmentOrNotAtAll) {
    struct Case {
        const char* value;  // null: unset
        std::optional<uint16_t> port;
        bool reported;
    };
    const Case cases[] = {
        {nullptr, std::nullopt, false}, {"9358", 9358, false}, {"65535", 65535, false}, {"", std::nullopt, true},
        {"0", std::nullopt, true},      {"65536", std::nullopt, true}, {"93a", std::nullopt, true},
        {"-1", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            setenv(Server_Agones::PORT_VARIABLE, c.value, 1);
        else
            unsetenv(Server_Agones::PORT_VARIABLE);
        std::optional<uint16_t> port;
        const std::string out = kd_capture([&] { port = Server_Agones::port_from_environment(); });
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(out.find("is not a port; the Agones SDK is not used") != std::string::npos, c.reported) << out;
    }
    unsetenv(Server_Agones::PORT_VARIABLE);
}

TEST_F(AgonesServer, ReadyOnceListeningHealthOnItsBeatAndShutdownOnlyAfterTheOneGameItWasAskedFor) {
    const struct {
        const char* name;
        bool one_game_per_server;
    } cases[] = {{"one game per server", true}, {"games until stopped", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kd_TempDir dir;
        const std::string config = dir.path() + "/launch.xcf";
        std::ofstream(config) << R"({"hostSettings": {"port": 0, "oneGamePerServer": )"
                              << (c.one_game_per_server ? "true" : "false") << R"(},
            "gameSettings": {"map_VFS": "m_duel01", "computerPlayers": 2, "computerPlayerLevel": 3, "roundTimeLimit": 10}})";
        kd_FakeAccountService sdk([](const kd_AccountRequest&) { return std::pair<int, std::string>{200, "{}"}; });
        std::vector<SdkCall> calls;
        size_t seen = 0;
        auto step = [&](const std::string& output) {
            sdk.poll();
            for (; seen < sdk.requests().size(); ++seen) {
                const kd_AccountRequest& r = sdk.requests()[seen];
                EXPECT_EQ(r.body, "{}") << r.target;
                calls.push_back({r.method + " " + r.target, output.size(), Clock::now()});
            }
            if (c.one_game_per_server) return count_calls(calls, "POST /shutdown") > 0;
            // Without it the server plays on: two more beats after the game's results, and no Shutdown.
            const size_t results = output.find("\"win_count\"");
            return results != std::string::npos &&
                   std::count_if(calls.begin(), calls.end(), [&](const SdkCall& call) {
                       return call.request == "POST /health" && call.output_before > results;
                   }) >= 2;
        };
        const kd_ProcessResult r = kd_run_process_driven(
            {KD_KELDRIFT_BIN, "--server", "--headless", "--launch-config", config},
            {"XDG_DATA_HOME=" + dir.path(), "AGONES_SDK_HTTP_PORT=" + sdk_port_of(sdk)}, step, SIGTERM, 240000);
        EXPECT_EQ(r.exit_status, 0) << r.output;

        // Ready once, after the server said it listens.
        ASSERT_EQ(count_calls(calls, "POST /ready"), 1u) << r.output;
        const auto ready =
            std::find_if(calls.begin(), calls.end(), [](const SdkCall& call) { return call.request == "POST /ready"; });
        const size_t listening = r.output.find("match server ready");
        ASSERT_NE(listening, std::string::npos);
        EXPECT_LT(listening, ready->output_before);
        EXPECT_NE(r.output.find("[SERVER]: Agones SDK took Ready\n"), std::string::npos);

        // Health on a beat of two seconds, all through the game: never much sooner, and never so
        // late that the orchestrator's check (every two beats) could miss one.
        std::vector<Clock::time_point> beats;
        for (const SdkCall& call : calls)
            if (call.request == "POST /health") beats.push_back(call.at);
        ASSERT_GE(beats.size(), 5u) << r.output;
        for (size_t i = 1; i < beats.size(); ++i) {
            const double gap = std::chrono::duration<double>(beats[i] - beats[i - 1]).count();
            EXPECT_GE(gap, 1.5) << "beat " << i;
            EXPECT_LT(gap, Server_Agones::HEALTH_INTERVAL + 1.0) << "beat " << i;
        }

        const size_t results = r.output.find("\"win_count\"");
        ASSERT_NE(results, std::string::npos) << r.output;
        if (!c.one_game_per_server) {
            EXPECT_EQ(count_calls(calls, "POST /shutdown"), 0u) << r.output;
            EXPECT_EQ(r.output.find("Agones SDK took Shutdown"), std::string::npos);
            continue;
        }
        // Shutdown once, after the game's results.
        ASSERT_EQ(count_calls(calls, "POST /shutdown"), 1u);
        EXPECT_LT(results, calls.back().output_before);
        EXPECT_EQ(calls.back().request, "POST /shutdown");
    }
}

// The usual start-up order in a pod: the game server runs before the SDK's gateway listens.
TEST_F(AgonesServer, AGatewayThatComesUpLateTakesReadyAndTheHealthBeat) {
    // A port where nobody listens yet: a listener's, closed again, opened later on the same port.
    std::string port;
    {
        kd_FakeAccountService gone([](const kd_AccountRequest&) { return std::pair<int, std::string>{200, "{}"}; });
        port = sdk_port_of(gone);
    }
    kd_TempDir dir;
    const std::string config = dir.path() + "/launch.xcf";
    std::ofstream(config) << R"({"hostSettings": {"port": 0}, "gameSettings": {"map_VFS": "m_duel01"}})";
    size_t health_answered = 0;
    std::optional<kd_FakeAccountService> sdk;
    auto step = [&](const std::string& output) {
        if (!sdk) {
            // Up once the server has found both calls refused.
            if (output.find("Agones SDK call Ready failed") == std::string::npos ||
                output.find("Agones SDK call Health failed") == std::string::npos)
                return false;
            sdk.emplace([&](const kd_AccountRequest& request) {
                health_answered += request.target == "/health";
                return std::pair<int, std::string>{200, "{}"};
            }, "http://127.0.0.1:" + port);
        }
        sdk->poll();
        return output.find("Agones SDK took Ready\n") != std::string::npos && health_answered >= 2;
    };
    const kd_ProcessResult r = kd_run_process_driven(
        {KD_KELDRIFT_BIN, "--server", "--headless", "--launch-config", config},
        {"XDG_DATA_HOME=" + dir.path(), "AGONES_SDK_HTTP_PORT=" + port}, step, SIGTERM, 90000);
    EXPECT_EQ(r.exit_status, 0) << r.output;
    ASSERT_TRUE(sdk.has_value()) << r.output;
    EXPECT_NE(r.output.find("[SERVER]: Agones SDK took Ready\n"), std::string::npos) << r.output;
    EXPECT_GE(health_answered, 2u) << r.output;
    // Refused calls are reported once each, and their end once.
    for (const char* call : {"Ready", "Health"}) {
        SCOPED_TRACE(call);
        EXPECT_EQ(kd_count_of(r.output, std::string("[SERVER]: Agones SDK call ") + call + " failed"), 1u) << r.output;
    }
    EXPECT_EQ(kd_count_of(r.output, "[SERVER]: Agones SDK call Health answered again\n"), 1u) << r.output;
    const std::vector<std::string> targets = sdk->targets();
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "/ready"), 1);
}

// A server the machine stalls (here: stopped with SIGSTOP, as a loaded node can hold it) beats
// again as soon as it runs, instead of counting the stall as one short frame.
TEST_F(AgonesServer, AStalledServerBeatsAgainAsSoonAsItRuns) {
    kd_TempDir dir;
    const std::string config = dir.path() + "/launch.xcf";
    std::ofstream(config) << R"({"hostSettings": {"port": 0}, "gameSettings": {"map_VFS": "m_duel01"}})";
    kd_FakeAccountService sdk([](const kd_AccountRequest&) { return std::pair<int, std::string>{200, "{}"}; });
    kd_Child server({KD_KELDRIFT_BIN, "--server", "--headless", "--launch-config", config},
                    {"XDG_DATA_HOME=" + dir.path(), "AGONES_SDK_HTTP_PORT=" + sdk_port_of(sdk)},
                    dir.path() + "/server.log");
    std::vector<Clock::time_point> beats;
    size_t seen = 0;
    auto poll_sdk = [&] {
        sdk.poll();
        for (; seen < sdk.requests().size(); ++seen)
            if (sdk.requests()[seen].target == "/health") beats.push_back(Clock::now());
    };
    ASSERT_TRUE(kd_pump_until([&] { return beats.size() >= 2; }, poll_sdk, 60000)) << server.output();
    // Stopped for as long as one beat, right after a beat.
    const auto stall = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<float>(Server_Agones::HEALTH_INTERVAL));
    ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
    const Clock::time_point stopped = Clock::now();
    kd_pump_until([&] { return Clock::now() - stopped >= stall; }, poll_sdk, 60000);
    ASSERT_EQ(kill(server.pid(), SIGCONT), 0);
    ASSERT_TRUE(kd_pump_until([&] { return beats.size() >= 4; }, poll_sdk, 60000)) << server.output();
    EXPECT_EQ(server.stop(), 0) << server.output();
    // The beat across the stall: due while the server was stopped, so sent when it resumed.
    const double across = std::chrono::duration<double>(beats[2] - beats[1]).count();
    EXPECT_LT(across, Server_Agones::HEALTH_INTERVAL + 1.0) << server.output();
}

TEST_F(AgonesServer, WithoutAnSdkAnsweringTheServerReportsOnceAndPlaysOn) {
    // A port where nobody listens: a listener's, closed again.
    std::string port;
    {
        kd_FakeAccountService gone([](const kd_AccountRequest&) { return std::pair<int, std::string>{200, "{}"}; });
        port = sdk_port_of(gone);
    }
    kd_TempDir dir;
    const std::string config = dir.path() + "/launch.xcf";
    std::ofstream(config) << R"({"hostSettings": {"port": 0}, "gameSettings": {"map_VFS": "m_duel01"}})";
    const std::regex ready("match server ready: map m_duel01, UDP port ([0-9]+)");
    kd_ENetClient client;
    bool joined = false, version_sent = false;
    size_t world_states = 0;
    Clock::time_point since;
    auto step = [&](const std::string& output) {
        if (!joined) {
            std::smatch m;
            if (!std::regex_search(output, m, ready)) return false;
            joined = client.connect(static_cast<uint16_t>(std::stoi(m[1])));
            since = Clock::now();
            if (!joined) return true;
        }
        client.service();
        if (client.connected && !version_sent) {
            client.send(kelnet_version_message());
            version_sent = true;
        }
        for (const PKTByteVector& p : client.packets) world_states += !p.empty() && p[0] == MSG_WORLD_STATE;
        client.packets.clear();
        return Clock::now() - since > std::chrono::seconds(5);
    };
    const kd_ProcessResult r = kd_run_process_driven(
        {KD_KELDRIFT_BIN, "--server", "--headless", "--launch-config", config},
        {"XDG_DATA_HOME=" + dir.path(), "AGONES_SDK_HTTP_PORT=" + port}, step, SIGTERM, 90000);
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_GT(world_states, 120u) << "the server played on";
    // Tried again and again, reported once per call.
    EXPECT_EQ(kd_count_of(r.output, "[SERVER]: Agones SDK call Ready failed (no answer); trying again every 1 s\n"), 1u)
        << r.output;
    EXPECT_EQ(kd_count_of(r.output, "[SERVER]: Agones SDK call Health failed (no answer)"), 1u) << r.output;
    EXPECT_EQ(r.output.find("Agones SDK took"), std::string::npos);
}
