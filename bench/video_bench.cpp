// CPU cost of a recording, as a fraction of one core: the sound alone, then the sound with the
// screen at 1920 × 1080, 24 frames a second, on X11 and on Wayland. Needs the services of
// scripts/with-services.sh --sound pipewire --wayland (the X11 rows run with the X server alone).
// Usage: video_bench [--seconds=N] [benchmark flags]; a recording lasts 60 s unless told otherwise.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "async/awaitables.h"
#include "async/manual_loop.h"
#include "capture/capture_session.h"
#include "capture/desktop_adapters.h"
#include "model/call_store.h"

namespace {

using namespace recorder;
using namespace std::chrono_literals;

int recordingSeconds = 60;

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// No choice remembered: the test portal's dialog accepts at once.
class NoMemory final : public ScreenShareMemory {
public:
    std::optional<std::string> restoreToken() const override { return std::nullopt; }
    void keepRestoreToken(const std::string&) override {}
};

// The real platform on a desktop of one 1920 × 1080 display showing the application's window:
// the X server's, or the Wayland session's through its ScreenCast portal.
class FullHdDesktop final : public CaptureSource {
public:
    FullHdDesktop(MainLoop& loop, SessionKind kind) : platform_(kind, loop, &memory_) {}
    Task<ShareableContent> shareableContent() override {
        ShareableContent content;
        content.applications.push_back({42, "Visio"});
        content.windows.push_back({42, true, {0, 0, 800, 600}});
        content.displays.push_back({{0, 0, 1920, 1080}, 1920, 1080});
        co_return content;
    }
    std::unique_ptr<CaptureStream> openStream(const StreamConfiguration& c, StreamHandlers h) override {
        return platform_.capture().openStream(c, std::move(h));
    }

private:
    NoMemory memory_;
    DesktopAdapters platform_;
};

template <class T>
T run(ManualLoop& loop, Task<T> task) {
    std::optional<T> value;
    std::exception_ptr error;
    spawn(loop, [](Task<T> t, std::optional<T>& v, std::exception_ptr& e) -> Task<void> {
        try {
            v = co_await std::move(t);
        } catch (...) {
            e = std::current_exception();
        }
    }(std::move(task), value, error));
    while (!value && !error) {
        loop.runUntil([&] { return value || error; }, 100ms);
        loop.advance(100ms);
    }
    if (error) std::rethrow_exception(error);
    return std::move(*value);
}

void record(benchmark::State& state, bool video, SessionKind kind = SessionKind::x11) {
    if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER")) {
        state.SkipWithError("needs the X and PulseAudio servers of scripts/with-services.sh");
        return;
    }
    if (kind == SessionKind::wayland && !std::getenv("RECORDER_TEST_WAYLAND_DISPLAY")) {
        state.SkipWithError("needs the Wayland session of scripts/with-services.sh --sound pipewire --wayland");
        return;
    }
    const auto root = std::filesystem::temp_directory_path() / ("video_bench_" + std::to_string(::getpid()));
    for (auto _ : state) {
        ManualLoop loop;
        CallStore store(root);
        Call call = Call::create("Visio");
        store.save(call);
        FullHdDesktop desktop(loop, kind);
        CaptureSession session(loop, desktop, call, store, {}, {});
        std::optional<std::filesystem::path> movie;
        if (video) movie = store.directory(call.id) / "visio.mp4";
        run(loop, [](CaptureSession& s, std::optional<std::filesystem::path> m) -> Task<bool> {
            co_await s.start(42, "", std::move(m));
            co_return true;
        }(session, movie));

        const double cpuBefore = cpuSeconds();
        const auto began = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(recordingSeconds));
        const double cpu = cpuSeconds() - cpuBefore;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        state.SetIterationTime(wall);
        state.counters["core_fraction"] = cpu / wall;
        run(loop, session.stop());
    }
    std::filesystem::remove_all(root);
}

void BM_AudioOnly(benchmark::State& state) { record(state, false); }
void BM_AudioAndVideo1080p24(benchmark::State& state) { record(state, true); }
// The screen through the ScreenCast portal's PipeWire stream; the compositor's own share of the
// cast is its own process's, not counted here.
void BM_AudioAndVideo1080p24Wayland(benchmark::State& state) { record(state, true, SessionKind::wayland); }

BENCHMARK(BM_AudioOnly)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_AudioAndVideo1080p24)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_AudioAndVideo1080p24Wayland)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
            recordingSeconds = std::max(1, std::atoi(argv[i] + 10));
            for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
            --argc;
            --i;
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
