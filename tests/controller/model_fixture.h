#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "async/manual_loop.h"
#include "controller/recorder_model.h"
#include "model/call_store.h"
#include "tests/support/fake_platform.h"
#include "tests/support/temp_dir.h"

namespace recorder {

// Reaches the controller's private write-back step.
class RecorderModelProbe {
public:
    static void persist(RecorderModel& model, const Call& call) { model.persist(call); }
};

namespace testing {

// A controller on a temporary store with fake inputs; start() builds it so a
// test can prepare the disk and the platform first.
class ModelTest : public ::testing::Test, protected FakePlatform {
protected:
    ~ModelTest() override {
        if (model) end(model);
    }

    RecorderModel& start() {
        model = std::make_shared<RecorderModel>(services());
        changes = 0;
        subscription = model->onChange([this] { ++changes; });
        return *model;
    }

    std::filesystem::path root() const { return dir / "history"; }

    // WhatsApp running with a window on the display, ready to be recorded.
    void offerWhatsApp() {
        applications.running = {FakeApplications::app(7, "WhatsApp")};
        capture.addApplication(7, "WhatsApp");
    }

    // Records WhatsApp through the controller, which is built first if need be, until the recording runs.
    void recordWhatsApp() {
        offerWhatsApp();
        if (!model) start();
        model->refreshInputs();
        spawn(loop, model->start());
        ASSERT_TRUE(loop.runUntil([&] { return model->phase() == RecorderModel::CapturePhase::recording; }));
    }

    // A call already in the history on disk, as a previous run left it.
    Call stored(double seconds, const std::string& contact = "", Call::Phase phase = Call::Phase::recording) {
        CallStore store(root());
        Call call = Call::create("WhatsApp");
        call.startedAt = dateFromReferenceSeconds(seconds);
        call.contact = contact;
        call.phase = phase;
        store.save(call);
        return call;
    }

    RecorderModel::Services services() {
        auto services = FakePlatform::services(dir / "bundle", root());
        services.now = [this] { return clock; };
        services.keyring = keyring;
        return services;
    }

    TempDir dir;
    std::shared_ptr<RecorderModel> model;
    Date clock = dateFromReferenceSeconds(780000000);
    Keyring* keyring = nullptr;
    int changes = 0;
    Signal::Subscription subscription;
};

}  // namespace testing
}  // namespace recorder
