/*
 * Workers share one mutex over the queue, the finished list and the stop flag. Each worker sleeps
 * on the condition variable until a job or the stop arrives, runs the job unlocked, then moves it
 * to _done for take_done. A job keeps the caller's id so that cancel can find it while it waits.
 */
#include "tools/accounts/kd_password_pool.h"

#include <algorithm>

KD_PasswordPool::KD_PasswordPool(size_t threads, size_t max_queued) : _max_queued(max_queued) {
    for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) _threads.emplace_back([this] { _work(); });
}

KD_PasswordPool::~KD_PasswordPool() {
    {
        const std::lock_guard lock(_mutex);
        _stopping = true;
        _queue.clear();
    }
    _wake.notify_all();
    for (std::thread& t : _threads) t.join();
}

bool KD_PasswordPool::submit(uint64_t id, KD_PasswordWork work) {
    {
        const std::lock_guard lock(_mutex);
        if (_queue.size() >= _max_queued) return false;
        _queue.emplace_back(id, std::move(work));
    }
    _wake.notify_one();
    return true;
}

void KD_PasswordPool::cancel(uint64_t id) {
    const std::lock_guard lock(_mutex);
    std::erase_if(_queue, [id](const auto& job) { return job.first == id; });
}

std::vector<std::pair<uint64_t, KD_PasswordWork>> KD_PasswordPool::take_done() {
    const std::lock_guard lock(_mutex);
    return std::exchange(_done, {});
}

void KD_PasswordPool::_work() {
    std::unique_lock lock(_mutex);
    for (;;) {
        _wake.wait(lock, [this] { return _stopping || !_queue.empty(); });
        // Stopping is checked before the queue, so jobs still queued when the flag is set never
        // start.
        if (_stopping) return;
        auto job = std::move(_queue.front());
        _queue.pop_front();
        // The hash runs unlocked so that submit, cancel and take_done are not held up by it.
        lock.unlock();
        job.second.run();
        lock.lock();
        _done.push_back(std::move(job));
    }
}
