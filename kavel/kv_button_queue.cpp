/*
 * Bounded per-button change queue: push appends a change and drops the oldest one past
 * MAX_CHANGES, while pass_next skips changes that match the last passed state.
 */
#include "kavel/kv_button_queue.h"

void kv_ButtonQueue::push(bool pressed, double seconds) {
    if (_changes.size() >= MAX_CHANGES) _changes.pop_front();
    _changes.push_back({pressed, seconds});
}

std::optional<kv_ButtonQueue::Change> kv_ButtonQueue::pass_next() {
    while (!_changes.empty() && _changes.front().pressed == _down) _changes.pop_front();
    if (_changes.empty()) return std::nullopt;
    const Change change = _changes.front();
    _changes.pop_front();
    _down = change.pressed;
    return change;
}
