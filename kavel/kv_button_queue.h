// One key's or mouse button's changes from the window's events, passed on one per frame, so that
// a press and its release that arrive between two frames are both seen, each in a frame of its
// own. The UI keeps one per mouse button and the input state one per key and button.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>

class kv_ButtonQueue {
public:
    struct Change {
        bool pressed;
        double seconds;  // when the event was read, on any steady clock
    };
    // A window that floods events without drawing frames cannot grow the queue beyond this: the
    // oldest changes go first.
    static constexpr size_t MAX_CHANGES = 64;

    void push(bool pressed, double seconds);
    // The oldest change to the other state than the one passed last, now passed; none when
    // there is none (changes to the state already passed are dropped on the way).
    std::optional<Change> pass_next();
    // As last passed.
    bool down() const { return _down; }

private:
    std::deque<Change> _changes;
    bool _down = false;
};
