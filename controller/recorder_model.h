#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <memory>

#include "analysis_client/http_exchange.h"
#include "async/main_loop.h"
#include "async/signal.h"
#include "async/stop_token.h"
#include "async/task.h"
#include "capture/capture_session.h"
#include "capture/applications/capture_streams.h"
#include "capture/capture_source.h"
#include "capture/inputs.h"
#include "capture/permissions.h"
#include "controller/answer_cards.h"
#include "controller/call_detection.h"
#include "controller/live_captions.h"
#include "controller/call_notifier.h"
#include "controller/file_opener.h"
#include "controller/keyring.h"
#include "controller/preferences.h"
#include "controller/save_panel.h"
#include "model/bundle.h"
#include "model/call_store.h"
#include "model/records.h"

namespace recorder {

// The one controller of the application: it holds everything the interface
// shows, announces each change, and carries out every action. It lives on the
// main loop; nothing else touches its state.
class RecorderModel {
public:
    struct Target {
        std::int32_t id = 0;  // process id
        std::string name;
        bool operator==(const Target&) const = default;
    };

    struct Microphone {
        std::string id;
        std::string name;
        bool operator==(const Microphone&) const = default;
    };

    enum class CapturePhase { idle, starting, recording, stopping };

    struct Levels {
        double closer = 0;
        double client = 0;
        bool operator==(const Levels&) const = default;
    };

    // What the controller needs of the platform.
    struct Services {
        MainLoop& loop;
        Preferences& preferences;
        ApplicationList& applications;
        MicrophoneList& microphones;
        CaptureSource& capture;
        CapturePermissions& permissions;
        FileOpener& opener;
        SavePanel& savePanel;
        // Where the local analysis server leaves its token.
        Bundle bundle;
        // The history's root; the user's data directory when absent.
        std::optional<std::filesystem::path> storeRoot;
        TransferLimits serverLimits;
        std::function<Date()> now = currentDate;
        // Where the server's token is kept; without one (or when it does not answer) the token
        // stays in the private settings file.
        Keyring* keyring = nullptr;
        // Where a detected call is told outside the window; none: the window and the tray alone.
        CallNotifier* notifier = nullptr;
    };

    // Runs the whole startup; never fails: problems end up in notice().
    explicit RecorderModel(Services services);
    ~RecorderModel();
    RecorderModel(const RecorderModel&) = delete;
    RecorderModel& operator=(const RecorderModel&) = delete;

    // Fires just before every change of the state below.
    [[nodiscard]] Signal::Subscription onChange(std::function<void()> handler) {
        return changed_.subscribe(std::move(handler));
    }

    const std::vector<Target>& targets() const { return targets_; }
    const std::vector<Microphone>& microphones() const { return microphones_; }
    std::optional<std::int32_t> targetID() const { return targetID_; }
    const std::string& microphoneID() const { return microphoneID_; }
    bool recordVideo() const { return recordVideo_; }
    const std::vector<Call>& calls() const { return calls_; }
    // Grows with every change of calls(): lets readers keep work done on an unchanged history.
    std::uint64_t callsRevision() const { return callsRevision_; }
    std::optional<Uuid> selected() const { return selected_; }
    CapturePhase phase() const { return phase_; }
    const std::string& notice() const { return notice_; }
    Levels levels() const { return levels_; }
    const ServerConfig& config() const { return config_; }
    // Whether the token is kept in the desktop's keyring rather than in the settings file.
    bool tokenInKeyring() const { return tokenInKeyring_; }
    const std::set<Uuid>& analyzing() const { return analyzing_; }

    // The page's choices; nothing happens besides the change notification.
    void setTargetID(std::optional<std::int32_t> id) { publish(targetID_, id); }
    void setMicrophoneID(std::string id) { publish(microphoneID_, std::move(id)); }
    void setRecordVideo(bool on) { publish(recordVideo_, on); }
    void setSelected(std::optional<Uuid> id) { publish(selected_, id); }
    void setNotice(std::string text) { publish(notice_, std::move(text)); }

    // Lists the recordable applications and the microphones again, and keeps
    // or replaces the chosen application.
    void refreshInputs();

    // Calls found in the listed applications, from who records a microphone (the sound server's
    // capture streams). The offer stands while the call goes on and nothing is recorded.
    void captureStreamsChanged(std::vector<CapturingProcess> processes);
    const std::optional<Target>& detectedCall() const { return detectedCall_; }
    // Answers the offer made for the application `id`; an offer gone meanwhile is left alone.
    Task<void> recordDetectedCall(std::int32_t id);
    void ignoreDetectedCall(std::int32_t id);
    // A detected call is recorded without asking; a recorded call is stopped once it has ended.
    bool autoRecordCalls() const { return autoRecordCalls_; }
    bool stopAtCallEnd() const { return stopAtCallEnd_; }
    void setCallDetection(bool autoRecord, bool stopAtEnd);

    // Captions during a call, and the seller's answer cards the client's words bring up.
    bool liveCaptions() const { return liveCaptions_; }
    void setLiveCaptions(bool on);
    // Why captions are off although asked for (a server without them); empty otherwise.
    const std::string& liveStatus() const { return liveStatus_; }
    // The call's captions while it is recorded with them; nothing otherwise.
    const std::optional<LiveCaptions>& captions() const { return captions_; }
    const std::vector<AnswerCard>& answerCards() const { return answerCards_; }
    void setAnswerCards(std::vector<AnswerCard> cards);
    const std::optional<AnswerCard>& shownCard() const { return shownCard_; }
    void closeAnswerCard();

    // Recording. Both report their failures in notice() or on the call, never to the caller.
    Task<void> start();
    Task<void> stop(std::optional<std::string> reason = std::nullopt);

    // Transcribes and coaches a stored call, saving each stage; every outcome ends up on the call.
    Task<void> analyze(Uuid id);

    // Actions on stored calls; failures go to notice().
    void rename(const Uuid& id, std::string_view value);
    // A call's track (or, without a side, its video) when it exists and is not empty.
    std::optional<std::filesystem::path> file(const Call& call, std::optional<Side> side) const;
    void openFile(const std::optional<std::filesystem::path>& file);
    Task<void> exportCall(Call call);
    void remove(const Uuid& id);
    // Throws RecorderError or the file system's error; config() changes only once saved.
    void saveSettings(const ServerConfig& config);

    bool isRecording(const Call& call) const { return activeCall_ && activeCall_->id == call.id; }
    const std::optional<Call>& activeCall() const { return activeCall_; }

    // Nothing records and nothing is analysed: the application may quit or relaunch.
    bool canRelaunch() const { return phase_ == CapturePhase::idle && analyzing_.empty() && !analysisDue_; }

    const std::optional<CallStore>& store() const { return store_; }

private:
    friend class RecorderModelProbe;

    // Puts the token of config into the keyring (an empty one is taken out); false when no keyring answers.
    bool keepTokenInKeyring(const ServerConfig& config);

    template <class T, class U>
    void publish(T& field, U&& value) {
        changed_.emit();
        field = std::forward<U>(value);
    }

    // Writes the call to disk, then puts it in calls (replacing the entry with
    // its id, or in front). Throws, changing nothing, when it cannot be written.
    void persist(const Call& call);

    void loadHistory();
    // Announces a change of calls_ about to be made.
    void changingCalls() {
        changed_.emit();
        ++callsRevision_;
    }
    void failStart(const Call& call, bool stored, const std::string& message);
    // The recording's offsets, known once both tracks have begun.
    void keepOffsets(const Uuid& id, const CaptureSession::Offsets& offsets);
    // Calls left in phase recording by a process that died: their tracks are made readable and the call saved.
    void recoverInterruptedRecordings();
    Task<void> limitCapture(StopToken cancel);
    void readCallDetectionPreferences();
    void readLivePreferences();
    void liveStretch(Side side, SpeechGate::Stretch stretch);
    Task<void> sendStretch(Side side, LiveCaptions::Stretch stretch);
    // Brings the offer, and the watch on the recorded call's end, up to date.
    void detectCalls();
    std::set<std::int32_t> capturingTargets(std::optional<std::int32_t> recorded, bool& unlisted) const;
    void endDetectedCall();
    // The call's entry in calls, or the given copy when the entry is gone.
    Call current(const Call& copy) const;

    Services services_;
    Signal changed_;

    std::vector<Target> targets_;
    std::vector<Microphone> microphones_;
    std::optional<std::int32_t> targetID_;
    std::string microphoneID_;
    bool recordVideo_ = false;
    std::vector<Call> calls_;
    std::uint64_t callsRevision_ = 0;
    std::optional<Uuid> selected_;
    CapturePhase phase_ = CapturePhase::idle;
    std::string notice_;
    Levels levels_;
    ServerConfig config_;
    bool tokenInKeyring_ = false;
    std::set<Uuid> analyzing_;
    // A call just recorded whose analysis is started but has not begun: the work goes on.
    std::optional<Uuid> analysisDue_;

    std::optional<CallStore> store_;
    std::optional<Call> activeCall_;
    std::unique_ptr<CaptureSession> session_;
    std::optional<StopSource> captureLimit_;
    std::vector<CapturingProcess> capturing_;
    CallDetection detection_;
    std::optional<Target> detectedCall_;
    bool offerNotified_ = false;
    bool autoRecordCalls_ = false;
    bool stopAtCallEnd_ = true;
    std::optional<MainLoop::TimerId> callEnd_;
    bool liveCaptions_ = false;
    std::string liveStatus_;
    std::optional<LiveCaptions> captions_;
    std::vector<AnswerCard> answerCards_;
    std::optional<AnswerCard> shownCard_;
    // Callbacks from other threads hold this weakly and do nothing once the model is gone.
    std::shared_ptr<RecorderModel*> self_ = std::make_shared<RecorderModel*>(this);
};

}  // namespace recorder
