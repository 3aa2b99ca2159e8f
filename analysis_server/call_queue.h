#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace recorder {

// The calls waiting to be transcribed. At most atOnce are heard at a time; the
// next one is the earliest arrival among the sellers with the fewest calls
// being heard, so that one seller's many calls never hold back another's.
// The pace is learnt from the calls heard: audio seconds per second of work.
class CallQueue {
public:
    using Clock = std::chrono::steady_clock;

    CallQueue(std::size_t atOnce, std::chrono::seconds longestWait, std::function<Clock::time_point()> now = Clock::now);

    // How long a call arriving now would wait for its turn; nothing until a call has been heard.
    std::optional<std::chrono::seconds> expectedWait() const;
    // When that wait passes the limit: how long to wait before trying again.
    std::optional<std::chrono::seconds> refusal() const;

    // A call's place; leaving it (destruction) ends the call's turn or its wait.
    class Turn {
    public:
        Turn(Turn&& other) noexcept : queue_(other.queue_), id_(other.id_) { other.queue_ = nullptr; }
        Turn& operator=(Turn&&) = delete;
        ~Turn();
        // The call was heard to its end: its audio counts toward the pace. A call
        // that failed, often at once, would make the pace look faster than it is.
        void heardWhole();

    private:
        friend class CallQueue;
        Turn(CallQueue* queue, std::uint64_t id) : queue_(queue), id_(id) {}
        CallQueue* queue_;
        std::uint64_t id_;
    };
    // Blocks until the call's turn comes.
    Turn awaitTurn(const std::string& seller, double audioSeconds);

    std::size_t waiting() const;

private:
    struct Call {
        std::string seller;
        double audioSeconds = 0;
        bool heard = false;  // its turn has come
        bool whole = false;  // heard to its end
        Clock::time_point started{};
    };
    void admit();  // under the lock
    void leave(std::uint64_t id);

    std::size_t atOnce_;
    std::chrono::seconds longestWait_;
    std::function<Clock::time_point()> now_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::uint64_t, Call> calls_;  // in order of arrival
    std::map<std::string, std::size_t> heardBySeller_;
    std::size_t heard_ = 0;
    std::uint64_t next_ = 0;
    // Time with at least one call heard, and the audio of the calls heard whole in it.
    Clock::duration busy_{};
    Clock::time_point busySince_{};
    double audioHeard_ = 0;
};

}  // namespace recorder
