/*
 * start reloads remaining from duration; advance subtracts steps while running and latches
 * timed_out at zero or below.
 */
#include "kavel/gm_timer.h"

#include "kavel/kv_wtree.h"

gm_Timer::gm_Timer() {
    name = "gm_Timer";
    is_timer = true;
    not_drawn = true;
    no_own_transform = true;
}

gm_Timer::~gm_Timer() { _wtree_remove_timer(this); }

void gm_Timer::start(float t) {
    if (t >= 0.0f) duration = t;
    remaining = duration;
    running = true;
}

void gm_Timer::stop() {
    running = false;
    remaining = 0.0f;
}

void gm_Timer::advance(float step) {
    if (!running) return;
    remaining -= step;
    // Overshoot counts too: 0.3 left minus a 0.5 step gives -0.2 and times out.
    if (remaining <= 0.0f) {
        running = false;
        timed_out = true;
    }
}
