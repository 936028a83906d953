// Countdown timer object. It counts only while attached to the tree: fixed-mode timers
// by FIXED_STEP per fixed step, frame-mode timers by the frame delta.
#pragma once

#include "kavel/gm_object.h"

class gm_Timer : public gm_Object {
public:
    enum Mode : int32_t { MODE_FRAME = 0, MODE_FIXED = 1 };

    gm_Timer();

    float duration = 1.0f;
    bool user_flag = false;  // free for owners; the timer never reads it
    int32_t mode = MODE_FRAME;
    float remaining = 0.0f;
    bool running = false;
    bool timed_out = false;

    // t >= 0 sets the duration; a negative t restarts with the old one.
    void start(float t);
    void stop();
    bool is_running() const { return running; }
    bool is_timed_out() const { return timed_out; }

    // Called by the tree with the step of the timer's mode.
    void advance(float step);

    ~gm_Timer() override;
};
