/*
 * Wraps one process-wide 64-bit Mersenne twister, created on first use and seeded from
 * std::random_device. Every helper draws from it, so kv_random_seed makes all later draws repeat.
 */
#include "kavel/kv_random.h"

#include <random>
#include <utility>

#include "kavel/kv_msg.h"

namespace {

std::mt19937_64& generator() {
    static std::mt19937_64 engine{std::random_device{}()};
    return engine;
}

// Uniform in [0, span] by rejection, so that no value is favoured.
uint64_t draw_up_to(uint64_t span) {
    if (span == UINT64_MAX) return generator()();
    const uint64_t range = span + 1;
    // limit is a multiple of range, so [0, limit) holds each remainder equally often, and draws at
    // or above it are retried.
    const uint64_t limit = UINT64_MAX - UINT64_MAX % range;
    uint64_t v;
    do {
        v = generator()();
    } while (v >= limit);
    return v % range;
}

}  // namespace

void kv_random_seed(uint64_t seed) { generator().seed(seed); }

// Keeps the top 24 bits and scales by 2^-24, so each result is a multiple of 2^-24 that a float
// holds exactly, and the largest is 1 - 2^-24, never 1.
float randf01() { return static_cast<float>(generator()() >> 40) * 0x1.0p-24f; }

float randf(float p_min, float p_max) {
    KV_FAIL_COND_TRUE_V(p_min > p_max, p_max);
    return p_min + randf01() * (p_max - p_min);
}

int32_t randi(int32_t p_min, int32_t p_max) {
    KV_FAIL_COND_TRUE_V(p_min > p_max, p_max);
    // The difference is taken in 64 bits: randi(INT32_MIN, INT32_MAX) gives span 4294967295, which
    // would overflow int32_t.
    const uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(p_max) - static_cast<int64_t>(p_min));
    return static_cast<int32_t>(static_cast<int64_t>(p_min) + static_cast<int64_t>(draw_up_to(span)));
}

int32_t randbit() { return static_cast<int32_t>(generator()() >> 63); }

int32_t randsign() { return randbit() ? 1 : -1; }

std::vector<int32_t> kv_random_permutation(int32_t n) {
    std::vector<int32_t> out;
    if (n <= 0) return out;
    out.reserve(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) out.push_back(i);
    for (int32_t i = 1; i < n; ++i)
        std::swap(out[static_cast<size_t>(i)], out[static_cast<size_t>(draw_up_to(static_cast<uint64_t>(i)))]);
    return out;
}
