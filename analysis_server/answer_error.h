#pragma once

#include <stdexcept>
#include <string>

namespace recorder {

// A request the server answers with an error: the status and the French sentence
// that the application shows to the seller as it stands.
class AnswerError : public std::runtime_error {
public:
    AnswerError(int status, const std::string& message, int retryAfterSeconds = 0)
        : std::runtime_error(message), status_(status), retryAfter_(retryAfterSeconds) {}
    int status() const { return status_; }
    // For a server too busy: when to try again, in seconds; 0 when not said.
    int retryAfter() const { return retryAfter_; }

private:
    int status_;
    int retryAfter_;
};

// An engine that did not do its work; the reason is plain French.
class EngineFailure : public std::runtime_error {
public:
    explicit EngineFailure(const std::string& reason) : std::runtime_error(reason) {}
};

}  // namespace recorder
