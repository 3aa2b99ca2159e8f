/*
 * Turns the first refused permission into a RecorderError whose text tells the user which system
 * setting to change.
 */
#include "capture/permissions.h"

#include "model/errors.h"

namespace recorder {

Task<void> SystemPermissions::verify() {
    // The request, which may prompt, is skipped when access is already granted.
    if (!answers_.screenRecordingGranted() && !answers_.requestScreenRecording())
        throw RecorderError(
            "Autorise Recorder dans Réglages Système → Confidentialité et sécurité → Enregistrement de l’écran et de "
            "l’audio système, puis rouvre l’app.");
    const bool microphone = co_await answers_.requestMicrophone();
    if (!microphone)
        throw RecorderError("Autorise le microphone pour Recorder dans Réglages Système → Confidentialité et sécurité.");
}

}  // namespace recorder
