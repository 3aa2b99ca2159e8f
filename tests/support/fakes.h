/*
 * Replaces the desktop services with plain public fields held in memory. A test sets what a
 * service will answer before the controller asks, then reads back what the controller stored,
 * opened, ran or suggested. Nothing here reaches the real desktop, and the objects share no state,
 * so each can be set up alone.
 */
#pragma once

// Stand-ins for the platform, for tests that drive the controller's rules.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "capture/inputs.h"
#include "capture/permissions.h"
#include "controller/file_opener.h"
#include "controller/preferences.h"
#include "controller/save_panel.h"
#include "model/errors.h"

namespace recorder::testing {

class FakePreferences : public Preferences {
public:
    std::map<std::string, std::string> texts;
    std::map<std::string, bool> booleans;

    std::optional<std::string> text(const std::string& key) const override {
        // A missing key gives nothing, which stays distinct from a stored empty text; find also
        // avoids the entry that operator[] would add.
        auto it = texts.find(key);
        return it == texts.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<bool> boolean(const std::string& key) const override {
        // Here too a stored false differs from a key never set.
        auto it = booleans.find(key);
        return it == booleans.end() ? std::nullopt : std::optional(it->second);
    }
    void setText(const std::string& key, const std::string& value) override { texts[key] = value; }
    void setBoolean(const std::string& key, bool value) override { booleans[key] = value; }
};

class FakeApplications : public ApplicationList {
public:
    std::vector<RunningApplication> running;
    std::vector<RunningApplication> runningApplications() override { return running; }

    // Passing nullopt as the name makes an application without one; fields other than pid and name
    // keep their defaults.
    static RunningApplication app(std::int32_t pid, std::optional<std::string> name) {
        RunningApplication a;
        a.pid = pid;
        a.name = std::move(name);
        return a;
    }
};

class FakeMicrophones : public MicrophoneList {
public:
    std::vector<AudioInput> inputs;
    std::vector<AudioInput> microphones() override { return inputs; }
};

class FakePermissions : public CapturePermissions {
public:
    std::optional<std::string> refusal;  // a RecorderError message
    Task<void> verify() override {
        if (refusal) throw RecorderError(*refusal);
        co_return;
    }
};

class FakeOpener : public FileOpener {
public:
    std::vector<std::filesystem::path> opened;
    std::vector<std::filesystem::path> ran;
    // Only records the path, in call order, so the file need not exist.
    void open(const std::filesystem::path& file) override { opened.push_back(file); }
    void run(const std::filesystem::path& program) override { ran.push_back(program); }
};

class FakeSavePanel : public SavePanel {
public:
    std::optional<std::filesystem::path> answer;  // nothing: the user cancels
    std::vector<std::string> suggested;
    Task<std::optional<std::filesystem::path>> choose(std::string name) override {
        // Noted before the answer, so a cancelled choice still leaves its suggested name.
        suggested.push_back(name);
        co_return answer;
    }
};

}  // namespace recorder::testing
