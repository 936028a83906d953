// The player's own character over a link of 150 ms round trip, with a little jitter, loss and
// reordering of datagrams: the project's relay between the real client under X and a real
// headless server, a movement key pressed with xdotool, and the client's --trace-own-motion
// lines telling in which fixed step the key went out, in which the character was first drawn
// elsewhere, and how far each server state moved the prediction. With prediction it moves in the
// step that sent the key; without it, only once the server's answer has come back and aged by
// the render delay.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <regex>
#include <string>
#include <thread>
#include <vector>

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

    struct Walk {
        int steps = -1;                 // from the fixed step that sent the key to the first that drew motion
        std::vector<float> corrections;  // the prediction's distance from each server state on the way
        bool stopped = false;            // the character stood (at a wall) before the key came up
    };

    // Holds a movement key for a few seconds, into the wall on the right of the spawn.
    Walk walk_right() {
        Walk walk;
        auto server = start_server(R"({"hostSettings": {"port": 0},
                                       "gameSettings": {"map_VFS": "m_duel01", "computerPlayers": 0}})");
        EXPECT_NE(port, 0) << server->output();
        if (port == 0) return walk;
        KD_RelayConfig config;
        config.target_port = static_cast<uint16_t>(port);
        config.delay_ms = ONE_WAY_MS;
        config.jitter_ms = 5;
        config.loss_percent = 2.0;
        config.reorder_percent = 1.0;
        config.seed = 5;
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
        if (window.empty()) return walk;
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
        std::this_thread::sleep_for(3500ms);
        const std::string held = client->output().substr(from);
        tool({"keyup", "--window", window, "d"});
        EXPECT_TRUE(sent >= 0 && moved >= 0) << client->output();
        if (sent >= 0 && moved >= 0) walk.steps = moved - sent;
        const std::string out = client->output().substr(from);
        const std::regex correction(R"(own correction: tick \d+ ([0-9.]+))");
        for (auto it = std::sregex_iterator(out.begin(), out.end(), correction); it != std::sregex_iterator(); ++it)
            walk.corrections.push_back(std::stof((*it)[1]));
        // Pressed against the wall the drawn character still creeps a little as the contact
        // settles: it stood when it moved under 5 units (walking: 280) in its last 40 steps of
        // motion with the key down.
        std::vector<std::pair<int, float>> places;
        const std::regex motion(R"(own motion: tick (\d+) [0-9.]+ (-?[0-9.]+) )");
        for (auto it = std::sregex_iterator(held.begin(), held.end(), motion); it != std::sregex_iterator(); ++it)
            places.emplace_back(std::stoi((*it)[1]), std::stof((*it)[2]));
        for (auto it = places.rbegin(); !places.empty() && it != places.rend(); ++it)
            if (it->first <= places.back().first - 40) {
                walk.stopped = std::abs(places.back().second - it->second) < 5.0f;
                break;
            }
        EXPECT_EQ(client->stop(), 0) << client->output();
        EXPECT_EQ(server->stop(), 0) << server->output();
        return walk;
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

// The key moves the character at once, and the server's states on the way and against the
// wall agree with the prediction: the client predicts against the same walls as the server.
TEST_F(PredictingClientE2E, TheOwnCharacterMovesWithinTwoStepsOfTheKeyAt150MsRoundTripAndIsNotCorrected) {
    const Walk walk = walk_right();
    EXPECT_GE(walk.steps, 0);
    EXPECT_LE(walk.steps, 2);
    EXPECT_TRUE(walk.stopped) << "the walk did not reach the wall";
    ASSERT_GT(walk.corrections.size(), 40u);
    EXPECT_LT(*std::max_element(walk.corrections.begin(), walk.corrections.end()), 0.01f);
}

// The same link without prediction: the key's effect comes back a round trip and the render
// delay later (150 + 50 ms, twelve steps), which is what the test above measures away.
TEST_F(PlainClientE2E, WithoutPredictionTheOwnCharacterWaitsForTheRoundTrip) {
    EXPECT_GE(walk_right().steps, 9);
}
