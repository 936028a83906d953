/*
 * Replays the clock script: open_time on the first read, then one frame time per read.
 */
#include "tests/support/scripted_display.h"

bool kd_ScriptedDisplay::should_close() { return _next_frame >= frame_times.size(); }

double kd_ScriptedDisplay::get_time() {
    if (!_opened) {
        _opened = true;
        return open_time;
    }
    return frame_times[_next_frame++];
}
