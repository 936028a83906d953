// The soak clients that scripts/soak.sh runs against a match server: players with random input
// join, play and leave in waves (some say goodbye, some vanish and leave the server to time
// them out), then come back, for a set time. Beside them, SLOW players stay for the whole run
// but touch their connection only every few seconds, acknowledging late; when the server lets
// one go it joins again a second later. Prints one line per wave; exits with 1 when the server
// served nobody in a wave.
//
// soak_clients PORT [CLIENTS=32] [SECONDS=600] [WAVE_SECONDS=15] [SEED=1] [SLOW=0]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "bench/match_players.h"
#include "libgame/net/kelnet_msg.h"

namespace {

struct Seat {
    kd_MatchPlayer player;
    bool slow = false;         // stays all run, acknowledges late, never leaves in a wave
    uint64_t rejoin_tick = 0;  // when to join again while away
};

// How often a slow player services its connection: past an honest client's worst moments, well
// inside the server's time-out.
constexpr uint32_t SLOW_SERVICE_STEPS = 180;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT [CLIENTS] [SECONDS] [WAVE_SECONDS] [SEED] [SLOW]\n", argv[0]);
        return 2;
    }
    const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
    const int clients = argc > 2 ? std::atoi(argv[2]) : 32;
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 600;
    const int wave_seconds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 15;
    const auto seed = static_cast<uint32_t>(argc > 5 ? std::atoi(argv[5]) : 1);
    const int slow = argc > 6 ? std::atoi(argv[6]) : 0;
    if (port == 0 || clients <= 0 || seconds <= 0 || slow < 0) {
        std::fprintf(stderr, "soak_clients: bad arguments\n");
        return 2;
    }
    if (!kelnet_enet_initialize()) return 1;
    pkt_registry_init();

    constexpr uint64_t STEPS_PER_SECOND = 60;
    std::mt19937 rng(seed);
    std::vector<Seat> seats;
    for (int i = 0; i < clients + slow; ++i) {
        seats.push_back({kd_MatchPlayer(static_cast<uint32_t>(i), kd_InputStyle::random, seed), i >= clients, 0});
        if (seats.back().slow) seats.back().player.service_interval = SLOW_SERVICE_STEPS;
    }

    uint64_t joins = 0, leaves = 0, vanishes = 0, drops = 0, slow_drops = 0;
    bool served_every_wave = true;
    const uint64_t wave_steps = static_cast<uint64_t>(wave_seconds) * STEPS_PER_SECOND;
    const uint64_t total_steps = static_cast<uint64_t>(seconds) * STEPS_PER_SECOND;
    const auto step_time = std::chrono::microseconds(1000000 / STEPS_PER_SECOND);
    auto next = std::chrono::steady_clock::now();
    for (uint64_t tick = 0; tick < total_steps; ++tick) {
        for (Seat& seat : seats) {
            if (seat.player.dropped()) {
                seat.player.leave(true);
                seat.rejoin_tick = tick + STEPS_PER_SECOND;
                ++(seat.slow ? slow_drops : drops);
            }
            if (!seat.player.joined() && tick >= seat.rejoin_tick && seat.player.join(port)) ++joins;
            seat.player.step(tick);
        }

        if ((tick + 1) % wave_steps == 0) {
            int connected = 0, slow_connected = 0;
            uint64_t bytes = 0;
            for (Seat& seat : seats) {
                (seat.slow ? slow_connected : connected) += seat.player.connected() ? 1 : 0;
                bytes += seat.player.bytes_received;
                seat.player.reset_counters();
            }
            std::printf("[soak] t=%llus connected=%d/%d joins=%llu leaves=%llu vanished=%llu dropped=%llu "
                        "received=%llu bytes slow connected=%d/%d slow let go=%llu\n",
                        static_cast<unsigned long long>((tick + 1) / STEPS_PER_SECOND), connected, clients,
                        static_cast<unsigned long long>(joins), static_cast<unsigned long long>(leaves),
                        static_cast<unsigned long long>(vanishes), static_cast<unsigned long long>(drops),
                        static_cast<unsigned long long>(bytes), slow_connected, slow,
                        static_cast<unsigned long long>(slow_drops));
            std::fflush(stdout);
            if (connected == 0 || bytes == 0) served_every_wave = false;

            // A third of the seats go away for one to three seconds; half of those vanish.
            std::uniform_int_distribution<uint64_t> away(STEPS_PER_SECOND, 3 * STEPS_PER_SECOND);
            for (Seat& seat : seats) {
                if (seat.slow || !seat.player.joined() || rng() % 3 != 0) continue;
                const bool vanish = rng() % 2 == 0;
                seat.player.leave(vanish);
                ++(vanish ? vanishes : leaves);
                seat.rejoin_tick = tick + away(rng);
            }
        }
        next += step_time;
        std::this_thread::sleep_until(next);
    }
    for (Seat& seat : seats) seat.player.leave(false);
    pkt_registry_shutdown();
    kelnet_enet_deinitialize();
    if (!served_every_wave) std::printf("[soak] the server served nobody in at least one wave\n");
    return served_every_wave ? 0 : 1;
}
