/*
 * Shares a limited number of transcription places among waiting threads and learns from finished
 * calls how long a new one would wait. awaitTurn files a call and sleeps until admit marks it
 * heard. Destroying the Turn runs leave, which frees the place, updates the pace and admits the
 * next call. Everything shared is read and changed under mutex_.
 */
#include "analysis_server/call_queue.h"

#include <cmath>

namespace recorder {

// Zero is raised to one: with no place at all, admit would let nothing in and awaitTurn would
// block for good.
CallQueue::CallQueue(std::size_t atOnce, std::chrono::seconds longestWait, std::function<Clock::time_point()> now)
    : atOnce_(std::max<std::size_t>(atOnce, 1)), longestWait_(longestWait), now_(std::move(now)) {}

std::optional<std::chrono::seconds> CallQueue::expectedWait() const {
    std::lock_guard lock(mutex_);
    auto busy = busy_;
    // The stretch still running counts too, as busy_ only grows when the last heard call leaves.
    if (heard_ > 0) busy += now_() - busySince_;
    const double seconds = std::chrono::duration<double>(busy).count();
    if (audioHeard_ <= 0 || seconds <= 0) return std::nullopt;
    // With 600 s of audio heard in 60 s of work the pace is 10; a waiting call of 1200 s and a
    // heard one of 600 s then give (1200 + 300) / 10 = 150 s.
    const double pace = audioHeard_ / seconds;
    // Every call waiting goes first; the calls being heard are half done, on average.
    double ahead = 0;
    for (const auto& [id, call] : calls_) ahead += call.heard ? call.audioSeconds / 2 : call.audioSeconds;
    return std::chrono::seconds(static_cast<long long>(std::ceil(ahead / pace)));
}

std::optional<std::chrono::seconds> CallQueue::refusal() const {
    const auto wait = expectedWait();
    if (!wait || *wait <= longestWait_) return std::nullopt;
    // Try again when the wait is back under the limit, never sooner than a minute.
    return std::max(std::chrono::seconds(60), *wait - longestWait_);
}

void CallQueue::admit() {
    while (heard_ < atOnce_) {
        Call* next = nullptr;
        std::size_t fewest = SIZE_MAX;
        for (auto& [id, call] : calls_) {
            if (call.heard) continue;
            const std::size_t running = heardBySeller_[call.seller];
            // The strict comparison keeps the earliest arrival on a tie, because calls_ is walked
            // in order of id.
            if (running < fewest) fewest = running, next = &call;
        }
        if (!next) return;
        next->heard = true;
        next->started = now_();
        if (heard_++ == 0) busySince_ = next->started;
        ++heardBySeller_[next->seller];
        changed_.notify_all();
    }
}

CallQueue::Turn CallQueue::awaitTurn(const std::string& seller, double audioSeconds) {
    std::unique_lock lock(mutex_);
    const std::uint64_t id = next_++;
    calls_[id] = Call{seller, audioSeconds};
    admit();
    // Each waiter tests its own entry, hence notify_all in admit; the entry stays in the map until
    // its Turn is destroyed.
    changed_.wait(lock, [&] { return calls_.at(id).heard; });
    return Turn(this, id);
}

void CallQueue::leave(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    const auto found = calls_.find(id);
    if (found == calls_.end()) return;
    const Call call = found->second;
    calls_.erase(found);
    if (call.heard) {
        if (call.whole) audioHeard_ += call.audioSeconds;
        if (--heardBySeller_[call.seller] == 0) heardBySeller_.erase(call.seller);
        if (--heard_ == 0) busy_ += now_() - busySince_;
    }
    admit();
}

void CallQueue::Turn::heardWhole() {
    if (!queue_) return;
    std::lock_guard lock(queue_->mutex_);
    const auto found = queue_->calls_.find(id_);
    if (found != queue_->calls_.end()) found->second.whole = true;
}

CallQueue::Turn::~Turn() {
    if (queue_) queue_->leave(id_);
}

std::size_t CallQueue::waiting() const {
    std::lock_guard lock(mutex_);
    return calls_.size() - heard_;
}

}  // namespace recorder
