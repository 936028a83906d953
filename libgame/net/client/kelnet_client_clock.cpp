#include "libgame/net/client/kelnet_client_clock.h"

#include <algorithm>
#include <numeric>

namespace {

// Samples per delay update, and the floor below which a sample is never an outlier.
constexpr size_t SAMPLES_PER_UPDATE = 10;
constexpr int64_t OUTLIER_FLOOR_MS = 20;

// Half the round trip; the shift is arithmetic, so a negative trip rounds toward minus infinity.
int64_t half_trip(int64_t now, int64_t echoed_clock) { return (now - echoed_clock) >> 1; }

}  // namespace

void KelNet_ClientClock::on_clock_reply(int64_t now, int64_t server_clock, int64_t echoed_clock) {
    one_way_delay = half_trip(now, echoed_clock);
    server_clock_estimate = server_clock + one_way_delay;
}

void KelNet_ClientClock::on_pong(int64_t now, int64_t echoed_clock) {
    _samples.push_back(half_trip(now, echoed_clock));
    if (_samples.size() < SAMPLES_PER_UPDATE) return;

    std::sort(_samples.begin(), _samples.end());
    const int64_t median = _samples[4];
    // Sorted, so the outliers are a tail: drop from the largest down while they qualify. The
    // median itself never qualifies, so at least five samples stay.
    while (_samples.back() > 2 * median && _samples.back() > OUTLIER_FLOOR_MS)
        _samples.pop_back();
    const int64_t average =
        std::accumulate(_samples.begin(), _samples.end(), int64_t{0}) / static_cast<int64_t>(_samples.size());
    delay_correction = average - one_way_delay;
    one_way_delay = average;
    _samples.clear();
}

void KelNet_ClientClock::reset() {
    server_clock_estimate = 0;
    one_way_delay = 0;
    delay_correction = 0;
    _samples.clear();
}
