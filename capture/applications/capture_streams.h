#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace recorder {

// A program that records from a microphone now: the process that owns the capture stream,
// then each of its parents, up to the first process.
struct CapturingProcess {
    std::vector<std::int32_t> lineage;
    bool operator==(const CapturingProcess&) const = default;
};

// Tells who records from a microphone, as the sound server announces its capture streams:
// once when it starts, then after each change, on the main loop. The recorder's own streams
// and those that record what plays (a monitor) are left out.
class CaptureStreamWatch {
public:
    virtual ~CaptureStreamWatch() = default;
    virtual void watch(std::function<void(std::vector<CapturingProcess>)> onChange) = 0;
};

}  // namespace recorder
