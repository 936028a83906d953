// The client's estimate of the server clock: set from every clock reply, corrected from the
// median of ten ping samples. The network client owns one; the world renderer reads the
// estimate, advances it every frame and consumes the pending correction.
#pragma once

#include <cstdint>
#include <vector>

struct KelNet_ClientClock {
    int64_t server_clock_estimate = 0;  // 0 until the first clock reply
    int64_t one_way_delay = 0;
    int64_t delay_correction = 0;  // added once by the renderer, then zeroed

    // A clock reply: the server's clock and our echoed request clock, received at `now`.
    void on_clock_reply(int64_t now, int64_t server_clock, int64_t echoed_clock);
    // A pong: our echoed ping clock, received at `now`. Every tenth sample updates the delay.
    void on_pong(int64_t now, int64_t echoed_clock);

    // Forgets the estimate and the samples (a new connection).
    void reset();

    const std::vector<int64_t>& pending_samples() const { return _samples; }

private:
    std::vector<int64_t> _samples;
};
