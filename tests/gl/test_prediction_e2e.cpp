// The player's own character over a link of 150 ms round trip: the project's relay between the
// real client under X and a real headless server, a movement key pressed with xdotool, and the
// client's --trace-own-motion lines telling in which fixed step the key went out and in which
// the character was first drawn elsewhere. With prediction it moves in the step that sent the
// key; without it, only once the server's answer has come back and aged by the render delay.
#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "tests/support/game_process_test.h"
#include "tools/relay/kd_relay.h"

namespace {

using namespace std::chrono_literals;

constexpr int ONE_WAY_MS = 75;

class PredictionE2E : public kd_GameProcessTest {
protected:
    explicit PredictionE2E(bool predict)
        : kd_GameProcessTest(std::string(R"({"videoSettings": {"initFullscreen": false},
                                             "simulatorSettings": {"clientPrediction": )") +
                             (predict ? "true" : "false") + "}}") {}

    void TearDown() override {
        _stop = true;
        if (_relay_thread.joinable()) _relay_thread.join();
        kd_GameProcessTest::TearDown();
    }

    // Fixed steps from the one that sent a key press to the first one whose frame drew the own
    // character elsewhere; -1 when either never came.
    int steps_from_key_to_motion() {
        auto server = start_server(R"({"hostSettings": {"port": 0},
                                       "gameSettings": {"map_VFS": "m_duel01", "computerPlayers": 0}})");
        EXPECT_NE(port, 0) << server->output();
        if (port == 0) return -1;
        KD_RelayConfig config;
        config.target_port = static_cast<uint16_t>(port);
        config.delay_ms = ONE_WAY_MS;
        _relay = std::make_unique<KD_Relay>(config);
        std::string error;
        EXPECT_TRUE(_relay->start(error)) << error;
        _relay_thread = std::thread([this] {
            while (!_stop) _relay->poll(2);
        });

        auto client = start_client({"--connect", "127.0.0.1:" + std::to_string(_relay->port()), "--trace-own-motion"},
                                   "client_prediction");
        EXPECT_TRUE(client->wait_for(std::regex("own motion: tick"), 60s)) << client->output();
        const std::string window = window_of(*client);
        EXPECT_FALSE(window.empty()) << client->output();
        if (window.empty()) return -1;
        focus(window);
        // Standing still: no motion drawn for over half a second.
        for (int i = 0; i < 100; ++i) {
            const size_t seen = client->output().size();
            if (!client->wait_for(std::regex("own motion: tick"), 700ms, seen)) break;
        }

        // A match points into the child's output, which the next wait replaces: read it at once.
        const auto tick_of = [&](const char* pattern, size_t from) {
            const auto m = client->wait_for(std::regex(pattern), 20s, from);
            return m ? std::stoi((*m)[1]) : -1;
        };
        const size_t from = client->output().size();
        tool({"keydown", "--window", window, "d"});
        const int sent = tick_of(R"(own input: tick (\d+) moves ---R)", from);
        const int moved = tick_of(R"(own motion: tick (\d+) )", from);
        tool({"keyup", "--window", window, "d"});
        EXPECT_TRUE(sent >= 0 && moved >= 0) << client->output();
        EXPECT_EQ(client->stop(), 0) << client->output();
        EXPECT_EQ(server->stop(), 0) << server->output();
        return sent >= 0 && moved >= 0 ? moved - sent : -1;
    }

private:
    std::unique_ptr<KD_Relay> _relay;
    std::thread _relay_thread;
    std::atomic<bool> _stop{false};
};

class PredictingClientE2E : public PredictionE2E {
protected:
    PredictingClientE2E() : PredictionE2E(true) {}
};

class PlainClientE2E : public PredictionE2E {
protected:
    PlainClientE2E() : PredictionE2E(false) {}
};

}  // namespace

TEST_F(PredictingClientE2E, TheOwnCharacterMovesWithinTwoStepsOfTheKeyAt150MsRoundTrip) {
    const int steps = steps_from_key_to_motion();
    EXPECT_GE(steps, 0);
    EXPECT_LE(steps, 2);
}

// The same link without prediction: the key's effect comes back a round trip and the render
// delay later (150 + 50 ms, twelve steps), which is what the test above measures away.
TEST_F(PlainClientE2E, WithoutPredictionTheOwnCharacterWaitsForTheRoundTrip) {
    EXPECT_GE(steps_from_key_to_motion(), 9);
}
