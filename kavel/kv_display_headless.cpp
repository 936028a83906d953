#include "kavel/kv_display_headless.h"

#include <time.h>

#include <cerrno>

namespace {

double monotonic_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void sleep_seconds(double seconds) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    // A signal cuts the sleep short; the loop then sees the stop request at once.
    nanosleep(&ts, nullptr);
}

}  // namespace

void kv_Display_Headless::open_window() {
    _epoch = monotonic_seconds();
    _next_frame = FRAME_PERIOD;
}

double kv_Display_Headless::get_time() { return monotonic_seconds() - _epoch; }

void kv_Display_Headless::present() {
    const double now = get_time();
    if (now < _next_frame) {
        sleep_seconds(_next_frame - now);
        _next_frame += FRAME_PERIOD;
    } else {
        // Behind schedule: start counting again from now rather than racing to catch up.
        _next_frame = now + FRAME_PERIOD;
    }
}
