// Token buckets that bound password attempts per key (a client address, a user name): each key
// may spend `burst` attempts at once and earns one back every `refill_seconds`. The service asks
// before every login or registration that would run a password hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>

#include "kavel/kv_types.h"

class KD_AttemptLimiter {
public:
    // At most `max_keys` keys are kept: beyond, the least recently used one is forgotten (it
    // starts full again if it comes back, no better than a key never seen).
    KD_AttemptLimiter(int64_t burst, int64_t refill_seconds, size_t max_keys);

    // Seconds until `key` may make an attempt at `now` (Unix seconds); 0 when it may now.
    int64_t wait_seconds(const kv_str& key, int64_t now) const;
    // Spends one attempt of `key` (a key without one left stays empty).
    void spend(const kv_str& key, int64_t now);

    size_t size() const { return _buckets.size(); }

private:
    struct Bucket {
        int64_t tokens = 0;
        int64_t refilled_at = 0;  // the time the last earned token was counted from
        std::list<kv_str>::iterator order;
    };

    // The bucket's tokens at `now`, as `tokens` and `refilled_at` would read after earning them.
    void _refill(Bucket& bucket, int64_t now) const;

    int64_t _burst;
    int64_t _refill_seconds;
    size_t _max_keys;
    std::unordered_map<kv_str, Bucket> _buckets;
    std::list<kv_str> _use_order;  // least recently used first
};
