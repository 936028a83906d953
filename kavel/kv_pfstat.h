// Named timing statistics grouped in classes, marked in and out around the engine's own work.
#pragma once

#include <cstdint>
#include <vector>

#include "kavel/kv_types.h"

struct pfstat_t {
    bool named = false;
    int64_t start[2] = {0, 0};     // seconds, nanoseconds
    int64_t end[2] = {0, 0};
    int64_t duration[2] = {0, 0};  // end - start, lane by lane
};

void kv_pfstat_class_mark_in(const kv_str& p_class, const kv_str& p_stat);
void kv_pfstat_class_mark_out(const kv_str& p_class, const kv_str& p_stat);
pfstat_t kv_pfstat_class_get(const kv_str& p_class, const kv_str& p_stat);
void kv_pfstat_class_statistic(const kv_str& p_class, const kv_str& p_stat, bool p_named);
std::vector<kv_str> kv_pfstat_class_stat_list(const kv_str& p_class);
pfstat_t kv_pfstat_get(const kv_str& p_stat);

std::vector<kv_str> kv_pfstat_class_names();
std::vector<kv_str> kv_pfstat_global_names();

// The performance window's text: every global statistic, then each class with its statistics.
kv_str kv_pfstat_format_report();

// The performance window's text for one draw: rebuilt on every 60th draw (the first time on
// the 60th), the cached text otherwise, so the figures stay readable and cheap.
kv_str kv_pfstat_window_text();

// The frame-rate line's label and value, set by the game ("<null>" and 0 until then).
void kv_pfstat_set_fps_label(const kv_str& label);
void kv_pfstat_set_fps_value(int32_t value);
kv_str kv_pfstat_get_fps_label();
int32_t kv_pfstat_get_fps_value();
