// Password work off the service's loop: a few worker threads run argon2id hashes and checks
// from a bounded queue, and the loop collects the finished ones at each turn. A job touches no
// storage; the loop keeps the store to itself.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "tools/accounts/kd_accounts_service.h"

class KD_PasswordPool {
public:
    // `threads` workers beside the service's loop, which answers requests without a hash
    // meanwhile; at most `max_queued` jobs wait for a worker.
    KD_PasswordPool(size_t threads, size_t max_queued);
    KD_PasswordPool(const KD_PasswordPool&) = delete;
    KD_PasswordPool& operator=(const KD_PasswordPool&) = delete;
    // Drops the jobs still waiting, lets the running ones end and joins the workers.
    ~KD_PasswordPool();

    // False when the queue is full (the work is dropped).
    bool submit(uint64_t id, KD_PasswordWork work);
    // Drops a job that has not started; one that runs still comes back from take_done.
    void cancel(uint64_t id);
    // The jobs finished since the last call.
    std::vector<std::pair<uint64_t, KD_PasswordWork>> take_done();

private:
    void _work();

    size_t _max_queued;
    std::mutex _mutex;
    std::condition_variable _wake;
    bool _stopping = false;
    std::deque<std::pair<uint64_t, KD_PasswordWork>> _queue;
    std::vector<std::pair<uint64_t, KD_PasswordWork>> _done;
    std::vector<std::thread> _threads;
};
