#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <vector>

#include "analysis_server/answer_error.h"
#include "analysis_server/engines.h"

namespace recorder {

// Hands out the engines of one kind: at most atOnce requests run on each, the
// waiting requests are served in order of arrival, each by the least busy
// engine in service. An engine that failed rests for a while: it gets work again
// only when no engine in service is left that the request has not tried.
class EngineScheduler {
public:
    using Clock = std::chrono::steady_clock;

    EngineScheduler(std::size_t engines, std::size_t atOnce, std::chrono::milliseconds rest,
                    std::function<Clock::time_point()> now = Clock::now);

    // Blocks until an engine not marked in `tried` can take one more request, and returns it.
    // first: served before the requests already waiting.
    std::size_t acquire(const std::vector<bool>& tried, bool first = false);
    void release(std::size_t engine, bool failed);

    std::size_t engines() const { return busy_.size(); }
    std::size_t slots() const { return busy_.size() * atOnce_; }
    bool resting(std::size_t engine) const;
    // How many requests wait for an engine now.
    std::size_t waiting() const;

private:
    struct Waiting {
        const std::vector<bool>* tried;
        std::optional<std::size_t> given;
    };
    void dispatch();  // under the lock
    std::optional<std::size_t> engineFor(const std::vector<bool>& tried, Clock::time_point now) const;

    std::size_t atOnce_;
    std::chrono::milliseconds rest_;
    std::function<Clock::time_point()> now_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::size_t> busy_;
    std::vector<Clock::time_point> restingUntil_;
    std::vector<std::uint64_t> lastGiven_;
    std::uint64_t given_ = 0;
    std::list<Waiting*> waiting_;
};

// Runs work(engine) on an engine the scheduler gives; when that engine fails,
// it rests and the work goes to another; the last failure is thrown once every
// engine has failed it.
template <class Work>
auto onEngines(EngineScheduler& scheduler, Work&& work, bool first = false) -> decltype(work(std::size_t{})) {
    std::vector<bool> tried(scheduler.engines(), false);
    for (;;) {
        const std::size_t engine = scheduler.acquire(tried, first);
        try {
            auto result = work(engine);
            scheduler.release(engine, false);
            return result;
        } catch (const EngineFailure&) {
            scheduler.release(engine, true);
            tried[engine] = true;
            if (std::all_of(tried.begin(), tried.end(), [](bool t) { return t; })) throw;
        } catch (...) {
            scheduler.release(engine, false);
            throw;
        }
    }
}

// Several speech-to-text engines seen as one.
class TranscriptionPool final : public TranscriptionEngine {
public:
    TranscriptionPool(std::vector<TranscriptionEngine*> engines, std::size_t atOnce, std::chrono::milliseconds rest)
        : engines_(std::move(engines)), scheduler_(engines_.size(), atOnce, rest) {}

    std::string transcribe(const std::string& wav, double seconds) override;
    std::string transcribeMade(const std::function<std::string()>& wav, double seconds) override;
    std::string transcribeFirst(const std::string& wav, double seconds) override;
    // Whether any engine answers.
    bool answers() override;
    EngineScheduler& scheduler() { return scheduler_; }

private:
    std::vector<TranscriptionEngine*> engines_;
    EngineScheduler scheduler_;
};

// Several language models seen as one.
class ChatPool final : public ChatEngine {
public:
    ChatPool(std::vector<ChatEngine*> engines, std::size_t atOnce, std::chrono::milliseconds rest)
        : engines_(std::move(engines)), scheduler_(engines_.size(), atOnce, rest) {}

    std::string complete(const nlohmann::json& body, std::chrono::seconds work) override;
    bool answers() override;

private:
    std::vector<ChatEngine*> engines_;
    EngineScheduler scheduler_;
};

// Each engine probed at the same time.
std::vector<bool> eachAnswers(const std::vector<TranscriptionEngine*>& engines);
std::vector<bool> eachAnswers(const std::vector<ChatEngine*>& engines);

}  // namespace recorder
