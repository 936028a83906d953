/*
 * Keeps one lazily refilled bucket per key, with a list of keys in use order so the least recently
 * spent key can be evicted in constant time. No timer runs: whenever a bucket is read or spent,
 * _refill counts the whole intervals passed since refilled_at.
 */
#include "tools/accounts/kd_attempt_limiter.h"

#include <algorithm>

KD_AttemptLimiter::KD_AttemptLimiter(int64_t burst, int64_t refill_seconds, size_t max_keys)
    : _burst(std::max<int64_t>(burst, 1)), _refill_seconds(std::max<int64_t>(refill_seconds, 1)),
      _max_keys(std::max<size_t>(max_keys, 1)) {}

void KD_AttemptLimiter::_refill(Bucket& bucket, int64_t now) const {
    // A clock set back earns nothing, and the wait does not grow.
    if (now < bucket.refilled_at) bucket.refilled_at = now;
    const int64_t earned = (now - bucket.refilled_at) / _refill_seconds;
    if (earned <= 0) return;
    bucket.tokens = std::min(_burst, bucket.tokens + earned);
    // A full bucket restarts its clock at now; otherwise the clock advances by whole intervals
    // only, keeping the remainder. E.g. refill 10, refilled_at 100, now 125: it earns 2 and
    // refilled_at becomes 120, so the next token comes at 130.
    bucket.refilled_at = bucket.tokens == _burst ? now : bucket.refilled_at + earned * _refill_seconds;
}

int64_t KD_AttemptLimiter::wait_seconds(const kv_str& key, int64_t now) const {
    const auto it = _buckets.find(key);
    if (it == _buckets.end()) return 0;
    Bucket bucket = it->second;
    _refill(bucket, now);
    return bucket.tokens > 0 ? 0 : bucket.refilled_at + _refill_seconds - now;
}

void KD_AttemptLimiter::spend(const kv_str& key, int64_t now) {
    auto it = _buckets.find(key);
    if (it == _buckets.end()) {
        if (_buckets.size() >= _max_keys) {
            _buckets.erase(_use_order.front());
            _use_order.pop_front();
        }
        it = _buckets.emplace(key, Bucket{_burst, now, _use_order.insert(_use_order.end(), key)}).first;
    } else {
        _use_order.splice(_use_order.end(), _use_order, it->second.order);
    }
    Bucket& bucket = it->second;
    _refill(bucket, now);
    // A full bucket's clock starts at the spend, so idle time before it cannot make the first
    // token come back early.
    if (bucket.tokens == _burst) bucket.refilled_at = now;
    if (bucket.tokens > 0) --bucket.tokens;
}
