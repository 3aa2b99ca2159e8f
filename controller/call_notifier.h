#pragma once

#include <cstdint>
#include <string>

namespace recorder {

// Tells the user, outside the window, of a call found in an application: the desktop's
// notifications.
class CallNotifier {
public:
    virtual ~CallNotifier() = default;
    // The offer to record the call of the listed application `id`; or, recording, the news that
    // it is being recorded already.
    virtual void callDetected(std::int32_t id, const std::string& application, bool recording) = 0;
    // The offer stands no more.
    virtual void withdraw() = 0;
};

}  // namespace recorder
