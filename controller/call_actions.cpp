#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>

#include "controller/recorder_model.h"
#include "controller/user_text.h"
#include "model/atomic_file.h"
#include "model/errors.h"
#include "model/records_json.h"
#include "model/text.h"

namespace recorder {

namespace {
constexpr std::size_t contactLength = 160;

// The export is the user's own file: it gets the permissions their umask gives new files.
// Read without umask(2), which would change it for every thread for a moment.
mode_t processUmask() {
    std::string status;
    try {
        status = readFile("/proc/self/status");
    } catch (const std::exception&) {
        return 022;
    }
    auto at = status.find("Umask:");
    if (at == std::string::npos) return 022;
    return static_cast<mode_t>(std::stoul(status.substr(at + 6), nullptr, 8));
}
}  // namespace

void RecorderModel::rename(const Uuid& id, std::string_view value) {
    auto entry = std::find_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.id == id; });
    if (entry == calls_.end()) return;
    Call call = *entry;
    call.contact = firstCharacters(trimWhitespace(value), contactLength);
    try {
        persist(call);
    } catch (const std::exception& error) {
        setNotice(describe(error));
    }
}

std::optional<std::filesystem::path> RecorderModel::file(const Call& call, std::optional<Side> side) const {
    if (!store_) return std::nullopt;
    auto path = store_->directory(call.id) / (side ? std::string(text(*side)) + ".wav" : std::string("visio.mp4"));
    if (!CallStore::hasFile(path)) return std::nullopt;
    return path;
}

void RecorderModel::openFile(const std::optional<std::filesystem::path>& file) {
    if (file) services_.opener.open(*file);
}

Task<void> RecorderModel::exportCall(Call call) {
    auto name = "appel-" + call.id.text().substr(0, 8) + ".json";
    auto target = co_await services_.savePanel.choose(name);
    if (!target) co_return;
    try {
        // Pretty-printed, keys sorted at every level, dates as ISO 8601 text, "/" left as is.
        auto document = toJson(call, DateForm::iso8601).dump(2);
        writeAtomically(*target, document + "\n", 0666 & ~processUmask());
    } catch (const std::exception& error) {
        setNotice(describe(error));
    }
}

void RecorderModel::remove(const Uuid& id) {
    if (activeCall_ && activeCall_->id == id) return;
    if (analyzing_.contains(id) || !store_) return;
    try {
        store_->remove(id);
    } catch (const std::exception& error) {
        setNotice(describe(error));
        return;
    }
    changingCalls();
    std::erase_if(calls_, [&](const Call& c) { return c.id == id; });
    if (selected_ == id) setSelected(calls_.empty() ? std::nullopt : std::optional(calls_.front().id));
}

void RecorderModel::saveSettings(const ServerConfig& config) {
    if (!store_) throw RecorderError("Réglages locaux indisponibles.");
    config.address();
    // The file keeps its form; its token stays empty while the keyring holds the token.
    bool inKeyring = keepTokenInKeyring(config);
    store_->saveConfig(inKeyring ? ServerConfig{config.endpoint, ""} : config);
    publish(tokenInKeyring_, inKeyring);
    publish(config_, config);
}

}  // namespace recorder
