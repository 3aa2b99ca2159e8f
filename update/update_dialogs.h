#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "async/task.h"

namespace recorder {

// What the updater shows the user, in the desktop's own dialogs.
class UpdateDialogs {
public:
    virtual ~UpdateDialogs() = default;

    // Asks whether to install the release now; true to install.
    virtual Task<bool> offer(std::string version) = 0;

    // A download under way, with the means to cancel it; then its progress,
    // and its end (done or failed).
    virtual void beginDownload(std::function<void()> cancel) = 0;
    virtual void showProgress(std::uint64_t received, std::uint64_t total) = 0;
    virtual void endDownload() = 0;

    // A message for the user: already current, installed, or why it failed.
    virtual void inform(const std::string& message) = 0;
};

}  // namespace recorder
