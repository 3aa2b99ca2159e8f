#pragma once

#include <gio/gio.h>

#include "controller/call_notifier.h"

namespace recorder {

// The desktop's notification through GNotification: GNOME Shell's own service, the freedesktop
// one elsewhere, the portal in a sandbox. Its buttons activate the application's "record-call"
// and "ignore-call" actions with the application's id. No service only costs the notification.
class GioCallNotifier final : public CallNotifier {
public:
    explicit GioCallNotifier(GApplication* application) : application_(application) {}
    void callDetected(std::int32_t id, const std::string& application, bool recording) override;
    void withdraw() override;

private:
    GApplication* application_;
};

}  // namespace recorder
