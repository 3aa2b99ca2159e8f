#pragma once

#include "async/task.h"

namespace recorder {

// The screen-recording and microphone permissions a recording needs.
class CapturePermissions {
public:
    virtual ~CapturePermissions() = default;
    // Returns when both are granted, asking the user where it can; otherwise
    // throws RecorderError telling where to grant the missing one.
    virtual Task<void> verify() = 0;
};

// The desktop's answers about the two permissions.
class PermissionAnswers {
public:
    virtual ~PermissionAnswers() = default;
    virtual bool screenRecordingGranted() = 0;      // no prompt
    virtual bool requestScreenRecording() = 0;      // may prompt; granted now?
    virtual Task<bool> requestMicrophone() = 0;     // may prompt the first time
};

// Screen recording first; the microphone is asked only once the screen is granted.
class SystemPermissions final : public CapturePermissions {
public:
    explicit SystemPermissions(PermissionAnswers& answers) : answers_(answers) {}
    Task<void> verify() override;

private:
    PermissionAnswers& answers_;
};

}  // namespace recorder
