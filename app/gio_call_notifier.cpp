/*
 * Posts and withdraws a single desktop notification about a detected call, either announcing that
 * recording has started or offering buttons that carry the id back to the application's actions.
 */
#include "app/gio_call_notifier.h"

namespace recorder {

namespace {
// Sending again under the same id replaces the notification on display, and withdraw() needs no
// other record of it.
constexpr const char* notificationID = "appel-detecte";
}

void GioCallNotifier::callDetected(std::int32_t id, const std::string& application, bool recording) {
    GNotification* notification = g_notification_new(("Appel détecté dans " + application).c_str());
    g_notification_set_priority(notification, G_NOTIFICATION_PRIORITY_HIGH);
    if (recording) {
        g_notification_set_body(notification, "L’enregistrement a démarré automatiquement.");
    } else {
        g_notification_add_button_with_target(notification, "Enregistrer", "app.record-call", "i", id);
        g_notification_add_button_with_target(notification, "Ignorer", "app.ignore-call", "i", id);
    }
    g_application_send_notification(application_, notificationID, notification);
    g_object_unref(notification);
}

void GioCallNotifier::withdraw() { g_application_withdraw_notification(application_, notificationID); }

}  // namespace recorder
