/*
 * Shares a few engines among requests that arrive on several threads. The pools wrap their calls
 * in onEngines, which acquires an engine, runs the work, releases the engine and starts over on
 * another after an EngineFailure. In the scheduler, acquire queues a pointer to its own record and
 * sleeps; dispatch, run by whichever thread holds the mutex, writes the engine into that record
 * and wakes the sleepers. Probes go straight to the engines and take no slot.
 */
#include "analysis_server/engine_pool.h"

#include <future>

namespace recorder {

// At least one slot per engine, for with none acquire would wait for ever. The earliest time point
// as end of rest puts the engines in service from the start.
EngineScheduler::EngineScheduler(std::size_t engines, std::size_t atOnce, std::chrono::milliseconds rest,
                                 std::function<Clock::time_point()> now)
    : atOnce_(std::max<std::size_t>(atOnce, 1)),
      rest_(rest),
      now_(std::move(now)),
      busy_(engines, 0),
      restingUntil_(engines, Clock::time_point::min()),
      lastGiven_(engines, 0) {}

bool EngineScheduler::resting(std::size_t engine) const {
    std::lock_guard lock(mutex_);
    return restingUntil_[engine] > now_();
}

// An untried engine in service rules out the resting ones even while it is full: with engine 0
// full and engine 1 resting, the request waits for 0. Once 0 is marked as tried, it gets 1 despite
// the rest.
std::optional<std::size_t> EngineScheduler::engineFor(const std::vector<bool>& tried, Clock::time_point now) const {
    bool untriedInService = false;
    for (std::size_t e = 0; e < busy_.size(); ++e) untriedInService = untriedInService || (!tried[e] && restingUntil_[e] <= now);
    std::optional<std::size_t> best;
    for (std::size_t e = 0; e < busy_.size(); ++e) {
        if (tried[e] || busy_[e] >= atOnce_) continue;
        if (untriedInService && restingUntil_[e] > now) continue;
        // The least busy; between equals, the one given work longest ago, so that work spreads.
        if (!best || busy_[e] < busy_[*best] || (busy_[e] == busy_[*best] && lastGiven_[e] < lastGiven_[*best])) best = e;
    }
    return best;
}

void EngineScheduler::dispatch() {
    const auto now = now_();
    bool gave = false;
    // A request that cannot be served does not hold up those behind it, which may accept other
    // engines. One already given an engine stays listed until its thread wakes, and must not be
    // counted into busy_ twice.
    for (Waiting* waiting : waiting_) {
        if (waiting->given) continue;
        if (auto engine = engineFor(*waiting->tried, now)) {
            waiting->given = engine;
            ++busy_[*engine];
            lastGiven_[*engine] = ++given_;
            gave = true;
        }
    }
    if (gave) changed_.notify_all();
}

std::size_t EngineScheduler::waiting() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(waiting_.begin(), waiting_.end(), [](const Waiting* w) { return !w->given; }));
}

// The caller must leave at least one engine untried, or this never returns. The record lives on
// this stack, so its pointer has to leave the list before the return.
std::size_t EngineScheduler::acquire(const std::vector<bool>& tried, bool first) {
    std::unique_lock lock(mutex_);
    Waiting waiting{&tried, std::nullopt};
    if (first) waiting_.push_front(&waiting);
    else waiting_.push_back(&waiting);
    dispatch();
    while (!waiting.given) {
        // A rest that ends may free an engine nobody releases: look again then.
        auto wake = Clock::time_point::max();
        for (auto until : restingUntil_)
            if (until > now_()) wake = std::min(wake, until);
        if (wake == Clock::time_point::max()) changed_.wait(lock);
        else changed_.wait_for(lock, wake - now_());
        dispatch();
    }
    waiting_.remove(&waiting);
    return *waiting.given;
}

void EngineScheduler::release(std::size_t engine, bool failed) {
    std::lock_guard lock(mutex_);
    --busy_[engine];
    if (failed) restingUntil_[engine] = now_() + rest_;
    dispatch();
    // Wakes even those who got nothing: a new rest changes the time at which they must look again.
    changed_.notify_all();
}

std::string TranscriptionPool::transcribe(const std::string& wav, double seconds) {
    return onEngines(scheduler_, [&](std::size_t engine) { return engines_[engine]->transcribe(wav, seconds); });
}

std::string TranscriptionPool::transcribeMade(const std::function<std::string()>& wav, double seconds) {
    // Made once an engine is free, and kept for a retry on another.
    std::optional<std::string> made;
    return onEngines(scheduler_, [&](std::size_t engine) {
        if (!made) made = wav();
        return engines_[engine]->transcribe(*made, seconds);
    });
}

std::string TranscriptionPool::transcribeFirst(const std::string& wav, double seconds) {
    return onEngines(scheduler_, [&](std::size_t engine) { return engines_[engine]->transcribe(wav, seconds); }, true);
}

bool TranscriptionPool::answers() {
    const auto each = eachAnswers(engines_);
    return std::find(each.begin(), each.end(), true) != each.end();
}

std::string ChatPool::complete(const nlohmann::json& body, std::chrono::seconds work) {
    return onEngines(scheduler_, [&](std::size_t engine) { return engines_[engine]->complete(body, work); });
}

bool ChatPool::answers() {
    const auto each = eachAnswers(engines_);
    return std::find(each.begin(), each.end(), true) != each.end();
}

namespace {

template <class Engine>
std::vector<bool> probeAll(const std::vector<Engine*>& engines) {
    std::vector<std::future<bool>> probes;
    // Each probe gets its own thread; reading the futures in the order of the engines keeps answer
    // e with engine e, and the whole takes about as long as the slowest.
    for (Engine* engine : engines) probes.push_back(std::async(std::launch::async, [engine] { return engine->answers(); }));
    std::vector<bool> answers;
    for (auto& probe : probes) answers.push_back(probe.get());
    return answers;
}

}  // namespace

std::vector<bool> eachAnswers(const std::vector<TranscriptionEngine*>& engines) { return probeAll(engines); }
std::vector<bool> eachAnswers(const std::vector<ChatEngine*>& engines) { return probeAll(engines); }

}  // namespace recorder
