#include "web/bridge.h"

#include "model/text.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "analysis_client/backend.h"
#include "model/errors.h"

namespace recorder::RecorderWebView {

// A page message: a JSON object whose members are read by type; a member of
// another type counts as absent.
struct MessageBody {
    nlohmann::json json;

    std::optional<std::string> text(const char* key) const {
        auto it = json.find(key);
        if (it == json.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    }
    std::optional<bool> flag(const char* key) const {
        auto it = json.find(key);
        if (it == json.end() || !it->is_boolean()) return std::nullopt;
        return it->get<bool>();
    }
};

namespace {

constexpr const char* localServerScriptName = "Demarrer-le-serveur.command";

// "+12", "-3" or "42": a 32-bit decimal number, nothing else.
std::optional<std::int32_t> processID(const std::string& text) {
    std::string_view digits = text;
    // from_chars reads a minus sign but no plus, so a leading plus is removed first.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '+' || (digits.front() == '-' && digits.size() == 1)) return std::nullopt;
    std::int32_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace

Bridge::Bridge(std::shared_ptr<RecorderModel> model, std::shared_ptr<RecorderUpdates> updates, Services services)
    : model_(std::move(model)), updates_(std::move(updates)), services_(std::move(services)) {
    // self_ is declared last and so destroyed first: once the bridge is going away the lock fails
    // and a late change does nothing.
    std::weak_ptr<Bridge*> self = self_;
    changes_ = model_->onChange([self] {
        if (auto bridge = self.lock()) (*bridge)->schedule();
    });
}

void Bridge::schedule() {
    // The flag stays up until the posted task runs and comes down before send(), so a change made
    // during the send queues another message.
    if (scheduled_) return;
    scheduled_ = true;
    std::weak_ptr<Bridge*> self = self_;
    services_.loop.post([self] {
        auto bridge = self.lock();
        if (!bridge) return;
        (*bridge)->scheduled_ = false;
        (*bridge)->send();
    });
}

std::filesystem::path Bridge::localServerScript() const { return services_.bundle.beside() / localServerScriptName; }

PageExtras Bridge::extras() const {
    // A lookup that fails counts as no script instead of throwing. Without an updates object,
    // updates read as disabled.
    std::error_code ignored;
    return {settingsStatus_, std::filesystem::exists(localServerScript(), ignored), updates_ && updates_->enabled()};
}

// Uses build(), which leaves the record of what the page holds alone, so calling this does not
// turn a later full entry into a reference.
const std::string& Bridge::state() { return message_.build(*model_, extras()); }

void Bridge::send() {
    if (!ready_ || !view_ || !view_->showsPage()) return;
    const auto& wire = message_.buildWire(*model_, extras(), sendWhole_);
    if (message_.levelsOnly()) view_->receiveLevels(wire, model_->levels().closer, model_->levels().client);
    else view_->receive(wire);
    sendWhole_ = false;
    message_.release();
}

void Bridge::pageMessage(std::string_view text) {
    MessageBody body;
    try {
        body.json = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
        return;
    }
    if (!body.json.is_object()) return;
    auto action = body.text("action");
    if (!action) return;

    std::optional<Call> call;
    // An id that is missing, malformed or unknown leaves call empty, and the commands that need
    // one then do nothing. It is a copy, so a command that changes the model's list cannot leave
    // it dangling.
    if (auto id = body.text("id"); id)
        if (auto uuid = Uuid::parse(*id); uuid)
            for (const auto& c : model_->calls())
                if (c.id == *uuid) {
                    call = c;
                    break;
                }
    auto& model = *model_;
    const bool idle = model.phase() == RecorderModel::CapturePhase::idle;
    MainLoop& loop = services_.loop;

    if (*action == "ready") {
        ready_ = true;
        sendWhole_ = true;
        send();
    } else if (*action == "resend") {
        // The page lacks an entry it was sent as a reference (a missed message, a reload).
        sendWhole_ = true;
        send();
    } else if (*action == "refresh") {
        if (idle) model.refreshInputs();
    } else if (*action == "choose") {
        // Through this command the sources change only while idle, not under a capture that is
        // starting, running or stopping.
        if (!idle) return;
        // Stays empty unless the id is in the current list, and an empty target replaces the old
        // choice: "42" counts only while 42 is still listed.
        std::optional<std::int32_t> target;
        if (auto text = body.text("target"))
            if (auto pid = processID(*text))
                for (const auto& t : model.targets())
                    if (t.id == *pid) target = *pid;
        model.setTargetID(target);
        auto microphone = body.text("microphone").value_or("");
        bool listed = false;
        for (const auto& m : model.microphones()) listed = listed || m.id == microphone;
        model.setMicrophoneID(listed ? microphone : "");
        model.setRecordVideo(body.flag("video").value_or(false));
    } else if (*action == "recordDetected" || *action == "ignoreDetected") {
        auto text = body.text("target");
        auto pid = text ? processID(*text) : std::nullopt;
        if (!pid) return;
        if (*action == "recordDetected") spawn(loop, model.recordDetectedCall(*pid));
        else model.ignoreDetectedCall(*pid);
    } else if (*action == "callDetection") {
        // A flag left out keeps the model's present value, so the page can change one of the two
        // alone.
        model.setCallDetection(body.flag("autoRecord").value_or(model.autoRecordCalls()),
                               body.flag("stopAtEnd").value_or(model.stopAtCallEnd()));
    } else if (*action == "liveCaptions") {
        if (auto on = body.flag("on")) model.setLiveCaptions(*on);
    } else if (*action == "closeCard") {
        model.closeAnswerCard();
    } else if (*action == "answerCards") {
        const auto found = body.json.find("cards");
        if (found == body.json.end() || !found->is_array()) return;
        // Cards are gathered first and handed over at the end: one malformed entry returns early
        // and leaves the model's cards as they were. An empty array replaces them with none.
        std::vector<AnswerCard> cards;
        for (const auto& entry : *found) {
            if (!entry.is_object()) return;
            const auto triggers = entry.find("triggers"), said = entry.find("text");
            if (triggers == entry.end() || !triggers->is_string() || said == entry.end() || !said->is_string()) return;
            AnswerCard card{triggersFrom(triggers->get<std::string>()), std::string(trimWhitespace(said->get<std::string>()))};
            // A card without a trigger or a text is one left half-written: not kept.
            if (!card.triggers.empty() && !card.text.empty()) cards.push_back(std::move(card));
        }
        model.setAnswerCards(std::move(cards));
    } else if (*action == "start") {
        spawn(loop, model.start());
    } else if (*action == "stop") {
        spawn(loop, model.stop());
    } else if (*action == "select") {
        if (call) model.setSelected(call->id);
    } else if (*action == "rename") {
        auto contact = body.text("contact");
        if (call && !model.isRecording(*call) && contact) model.rename(call->id, *contact);
    } else if (*action == "analyze") {
        if (call) spawn(loop, model.analyze(call->id));
    } else if (*action == "export") {
        if (call && call->transcript && !model.isRecording(*call)) spawn(loop, model.exportCall(*call));
    } else if (*action == "trash") {
        if (call) model.remove(call->id);
    } else if (*action == "openFile") {
        auto file = body.text("file");
        if (!call || model.isRecording(*call) || !file) return;
        if (*file == "closer") model.openFile(model.file(*call, Side::closer));
        else if (*file == "client") model.openFile(model.file(*call, Side::client));
        else if (*file == "video") model.openFile(model.file(*call, std::nullopt));
    } else if (*action == "saveSettings" || *action == "checkConnection") {
        configure(*action, body);
    } else if (*action == "localServer") {
        std::error_code ignored;
        // Looked up again at the click, since the script may have gone after the last state
        // message offered it.
        if (std::filesystem::exists(localServerScript(), ignored)) services_.opener.run(localServerScript());
    } else if (*action == "update") {
        if (updates_) updates_->check();
    }
}

void Bridge::configure(const std::string& action, const MessageBody& body) {
    auto endpoint = body.text("endpoint");
    if (!endpoint) return;
    auto typed = body.text("token").value_or("");
    // An empty field keeps the token already configured; clearing is explicit.
    std::string token = body.flag("clearToken") == true ? "" : typed.empty() ? model_->config().token : typed;
    ServerConfig config{*endpoint, token};

    if (action == "saveSettings") {
        try {
            model_->saveSettings(config);
            settingsStatus_ = "Réglages enregistrés.";
        } catch (const std::exception& error) {
            settingsStatus_ = describe(error);
        }
        // The status belongs to the bridge, not the model, so it has to ask for the send itself.
        schedule();
        return;
    }
    settingsStatus_ = "Connexion…";
    schedule();
    // The check runs with the values just typed, which this path does not save.
    spawn(services_.loop, checkConnection(config));
}

// The configuration is taken by value, so the coroutine owns it after configure() has returned.
// The outcome is kept in a local until the bridge is known to be alive.
Task<void> Bridge::checkConnection(ServerConfig config) {
    std::weak_ptr<Bridge*> self = self_;
    Backend backend(services_.loop, std::move(config), services_.bundle, services_.serverLimits);
    std::string status;
    try {
        co_await backend.check();
        status = "Serveur connecté.";
    } catch (const std::exception& error) {
        status = describe(error);
    }
    // The window may have closed during the check.
    if (auto bridge = self.lock()) {
        (*bridge)->settingsStatus_ = status;
        (*bridge)->schedule();
    }
}

}  // namespace recorder::RecorderWebView
