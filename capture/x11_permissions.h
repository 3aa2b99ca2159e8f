#pragma once

#include "capture/permissions.h"

namespace recorder {

// An X11 desktop asks no per-application consent: both answers are yes.
// A portal-based answer can take this one's place.
class X11PermissionAnswers final : public PermissionAnswers {
public:
    bool screenRecordingGranted() override { return true; }
    bool requestScreenRecording() override { return true; }
    Task<bool> requestMicrophone() override { co_return true; }
};

// The permissions of an X11 session: both granted.
class X11Permissions final : public CapturePermissions {
public:
    Task<void> verify() override { return permissions_.verify(); }

private:
    X11PermissionAnswers answers_;
    SystemPermissions permissions_{answers_};
};

}  // namespace recorder
