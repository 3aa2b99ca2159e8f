/*
 * Turns the model's state into tray entries and an icon name without changing the model; the
 * entries carry copies of the callbacks in MenuActions.
 */
#include "app/recorder_menu.h"

namespace recorder {

std::vector<MenuItem> recorderMenu(const RecorderModel& model, const MenuActions& actions) {
    using Phase = RecorderModel::CapturePhase;
    std::vector<MenuItem> items;
    items.push_back({"Ouvrir Recorder Vantilmore", true, actions.openWindow});
    // This entry and the one for the selected application can appear together, since both need
    // only the idle phase and their own value.
    if (model.phase() == Phase::idle && model.detectedCall())
        items.push_back({"Appel détecté dans " + model.detectedCall()->name + " · Enregistrer", true,
                         actions.recordDetected});
    if (model.phase() == Phase::recording) items.push_back({"Arrêter et transcrire", true, actions.stop});
    if (model.phase() == Phase::idle && model.targetID())
        items.push_back({"Enregistrer l’application sélectionnée", true, actions.start});
    items.push_back({"", true, nullptr});
    // Quit stays listed but disabled under the same canRelaunch() test that RecorderLifecycle
    // applies.
    items.push_back({"Quitter", model.canRelaunch(), actions.quit});
    return items;
}

std::string trayIconName(const RecorderModel& model) {
    return model.phase() == RecorderModel::CapturePhase::recording ? "recorder-vantilmore-recording"
                                                                   : "recorder-vantilmore-idle";
}

}  // namespace recorder
