/*
 * Runs jobs on one thread: async queues a job under the mutex and signals, and run takes them from
 * the front until the destructor sets ending_.
 */
#include "capture/serial_queue.h"

namespace recorder {

SerialQueue::SerialQueue() : thread_([this] { run(); }) {}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void SerialQueue::async(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void SerialQueue::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return ending_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        // Unlocked while the job runs, so the job itself may call async.
        lock.unlock();
        job();
        lock.lock();
    }
}

}  // namespace recorder
