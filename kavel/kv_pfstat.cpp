/*
 * Keeps timing statistics in hash maps keyed by class name and statistic name. It stamps a
 * monotonic clock on mark-in and mark-out and turns the stored durations into the performance
 * window's text. mark_in creates the class and the statistic on first use. mark_out, get,
 * statistic and stat_list instead report a failure for a class or statistic not yet seen. The
 * maps' iteration order is unspecified, so names and report lines come in no fixed order.
 */
#include "kavel/kv_pfstat.h"

#include <chrono>
#include <cstdio>
#include <unordered_map>

#include "kavel/kv_msg.h"

namespace {

struct fnv1a_hash {
    size_t operator()(const kv_str& s) const noexcept {
        uint64_t h = 14695981039346656037ull;
        // 64-bit FNV-1a: each byte is xored in, then the hash is multiplied by the prime.
        for (unsigned char c : s) {
            h ^= c;
            h *= 1099511628211ull;
        }
        return static_cast<size_t>(h);
    }
};

using stat_map_t = std::unordered_map<kv_str, pfstat_t, fnv1a_hash>;

struct pfstat_class_t {
    stat_map_t stat_map;
};

std::unordered_map<kv_str, pfstat_class_t, fnv1a_hash> _pfstat_class_map;
stat_map_t _pfstat_global_stat_map;

kv_str g_fps_label = "<null>";
uint32_t g_window_draw_count = 0;
kv_str g_window_text;
int32_t g_fps_value = 0;

// A monotonic clock, so that a duration is never negative; both lanes come from one reading.
void stamp(int64_t out[2]) {
    const int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    out[0] = ns / 1000000000;
    // The second lane is the whole reading in nanoseconds, not what remains after the seconds.
    out[1] = ns;
}

void append_line(kv_str& text, const kv_str& name, const pfstat_t& st) {
    char ms[64];
    // Milliseconds come from the nanosecond lane: a duration of 2500000 ns prints as
    // "2.500000/ms".
    std::snprintf(ms, sizeof(ms), "%f", static_cast<double>(st.duration[1]) / 1000000.0);
    // Named statistics print as "name(): ", others as ".name: ".
    text += st.named ? name + "(): " : "." + name + ": ";
    text += ms;
    text += "/ms\n";
}

}  // namespace

void kv_pfstat_class_mark_in(const kv_str& p_class, const kv_str& p_stat) {
    // operator[] inserts the class and a default statistic when they are missing, so a first
    // mark_in creates an unnamed entry.
    stamp(_pfstat_class_map[p_class].stat_map[p_stat].start);
}

void kv_pfstat_class_mark_out(const kv_str& p_class, const kv_str& p_stat) {
    KV_FAIL_COND_NULL(_pfstat_class_map.count(p_class));
    KV_FAIL_COND_NULL(_pfstat_class_map[p_class].stat_map.count(p_stat));
    pfstat_t& st = _pfstat_class_map[p_class].stat_map[p_stat];
    stamp(st.end);
    // Without a matching mark_in the start lanes stay 0, and the duration is the raw clock
    // reading.
    st.duration[0] = st.end[0] - st.start[0];
    st.duration[1] = st.end[1] - st.start[1];
}

pfstat_t kv_pfstat_class_get(const kv_str& p_class, const kv_str& p_stat) {
    KV_FAIL_COND_NULL_V(_pfstat_class_map.count(p_class), pfstat_t());
    KV_FAIL_COND_NULL_V(_pfstat_class_map[p_class].stat_map.count(p_stat), pfstat_t());
    return _pfstat_class_map[p_class].stat_map[p_stat];
}

void kv_pfstat_class_statistic(const kv_str& p_class, const kv_str& p_stat, bool p_named) {
    KV_FAIL_COND_NULL(_pfstat_class_map.count(p_class));
    pfstat_t fresh;
    fresh.named = p_named;
    // This replaces any existing entry, so its stamps and duration are reset to zero.
    _pfstat_class_map[p_class].stat_map[p_stat] = fresh;
}

std::vector<kv_str> kv_pfstat_class_stat_list(const kv_str& p_class) {
    std::vector<kv_str> ret;
    KV_FAIL_COND_NULL_V(_pfstat_class_map.count(p_class), ret);
    for (const auto& [name, st] : _pfstat_class_map[p_class].stat_map) ret.push_back(name);
    return ret;
}

pfstat_t kv_pfstat_get(const kv_str& p_stat) {
    KV_FAIL_COND_NULL_V(_pfstat_global_stat_map.count(p_stat), pfstat_t());
    return _pfstat_global_stat_map[p_stat];
}

std::vector<kv_str> kv_pfstat_class_names() {
    std::vector<kv_str> names;
    for (const auto& [name, cls] : _pfstat_class_map) names.push_back(name);
    return names;
}

std::vector<kv_str> kv_pfstat_global_names() {
    std::vector<kv_str> names;
    for (const auto& [name, st] : _pfstat_global_stat_map) names.push_back(name);
    return names;
}

kv_str kv_pfstat_format_report() {
    kv_str text;
    for (const auto& [name, st] : _pfstat_global_stat_map) append_line(text, name, st);
    for (const auto& [class_name, cls] : _pfstat_class_map) {
        text += "class " + class_name + ":\n";
        for (const auto& [name, st] : cls.stat_map) append_line(text, name, st);
    }
    return text;
}

kv_str kv_pfstat_window_text() {
    // Post-increment: draws 1 to 59 see old counts 0 to 58 and get the cached text, which is empty
    // at first; the 60th draw sees 59, resets the count and rebuilds.
    if (g_window_draw_count++ >= 59) {
        g_window_draw_count = 0;
        g_window_text = kv_pfstat_format_report();
    }
    return g_window_text;
}

void kv_pfstat_set_fps_label(const kv_str& label) { g_fps_label = label; }
void kv_pfstat_set_fps_value(int32_t value) { g_fps_value = value; }
kv_str kv_pfstat_get_fps_label() { return g_fps_label; }
int32_t kv_pfstat_get_fps_value() { return g_fps_value; }
