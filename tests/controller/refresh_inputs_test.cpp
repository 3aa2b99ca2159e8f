/*
 * Checks how the controller turns the platform's running applications and microphones into the
 * lists it offers, and which application it chooses by itself. Building the model fills the lists
 * once; later tests change the fake platform and call refreshInputs() to see what is kept,
 * replaced or dropped. The fake inputs therefore have to be set before start() or before the next
 * refresh.
 */
#include "tests/controller/model_fixture.h"

namespace recorder {
namespace {

using testing::FakeApplications;

class RefreshInputs : public testing::ModelTest {
protected:
    // Keeps the model's order, so the tests can check filtering and sorting with one comparison.
    std::vector<std::string> targetNames() {
        std::vector<std::string> names;
        for (const auto& t : model->targets()) names.push_back(t.name);
        return names;
    }
};

// One application for each ground of exclusion: not regular, the recorder itself, terminated, and
// without a name. Only Zoom passes them all.
TEST_F(RefreshInputs, ListsOrdinaryApplicationsOtherThanItself) {
    auto agent = FakeApplications::app(2, "Agent");
    agent.regular = false;
    auto self = FakeApplications::app(3, "Recorder Vantilmore");
    self.isRecorder = true;
    auto gone = FakeApplications::app(4, "Parti");
    gone.terminated = true;
    applications.running = {FakeApplications::app(1, "Zoom"), agent, self, gone, FakeApplications::app(5, std::nullopt)};
    start();
    EXPECT_EQ(targetNames(), std::vector<std::string>{"Zoom"});
}

// Numbers compare by value (9 before 10), É sorts with E, and case is ignored. Plain byte order
// would put "App 10" first and "Écran" last.
TEST_F(RefreshInputs, SortsNamesAsAFileBrowserDoes) {
    applications.running = {FakeApplications::app(1, "App 10"), FakeApplications::app(2, "zoom"),
                            FakeApplications::app(3, "App 9"),  FakeApplications::app(4, "Signal"),
                            FakeApplications::app(5, "ZOOM"),   FakeApplications::app(6, "Écran")};
    start();
    EXPECT_EQ(targetNames(), (std::vector<std::string>{"App 9", "App 10", "Écran", "Signal", "zoom", "ZOOM"}));
    EXPECT_EQ(model->targets()[4].id, 2) << "equal names keep the platform's order";
}

TEST_F(RefreshInputs, KeepsTheChosenApplicationOrFindsWhatsApp) {
    applications.running = {FakeApplications::app(10, "Zoom"), FakeApplications::app(20, "WhatsApp")};
    auto& m = start();
    // Zoom comes first in the list, yet WhatsApp is chosen.
    EXPECT_EQ(m.targetID(), 20);

    m.setTargetID(10);
    m.refreshInputs();
    EXPECT_EQ(m.targetID(), 10) << "a chosen application that still runs stays chosen";

    applications.running = {FakeApplications::app(20, "WhatsApp"), FakeApplications::app(30, "Signal")};
    m.refreshInputs();
    EXPECT_EQ(m.targetID(), 20) << "the chosen application quit: WhatsApp is chosen";

    // Without WhatsApp there is no choice at all; Signal is not taken in its place.
    applications.running = {FakeApplications::app(30, "Signal")};
    m.refreshInputs();
    EXPECT_EQ(m.targetID(), std::nullopt);

    // The match ignores case. The platform lists the longer name first, but "whatsapp" sorts
    // before it, so 40 wins over 41.
    applications.running = {FakeApplications::app(41, "WHATSAPP Business"), FakeApplications::app(40, "whatsapp")};
    m.refreshInputs();
    EXPECT_EQ(m.targetID(), 40) << "the WhatsApp that sorts first by name";

    applications.running.clear();
    m.refreshInputs();
    EXPECT_TRUE(m.targets().empty());
    EXPECT_EQ(m.targetID(), std::nullopt);
}

TEST_F(RefreshInputs, ListsMicrophonesByNameAndLeavesTheChoiceAlone) {
    // Matches neither microphone below. The stored choice must survive, so an unplugged microphone
    // is not forgotten.
    preferences.texts["microphoneID"] = "absent";
    microphones.inputs = {{"alsa_input.usb", "Micro USB"}, {"alsa_input.pci", "Micro interne"}};
    auto& m = start();
    ASSERT_EQ(m.microphones().size(), 2u);
    EXPECT_EQ(m.microphones()[0].name, "Micro interne");
    EXPECT_EQ(m.microphones()[0].id, "alsa_input.pci");
    EXPECT_EQ(m.microphoneID(), "absent");

    microphones.inputs.clear();
    m.refreshInputs();
    EXPECT_TRUE(m.microphones().empty());
    EXPECT_EQ(m.microphoneID(), "absent");
}

TEST_F(RefreshInputs, AnnouncesEveryChangeBeforeItHappens) {
    applications.running = {FakeApplications::app(1, "WhatsApp")};
    auto& m = start();
    std::vector<std::size_t> seen;
    auto watch = m.onChange([&] { seen.push_back(m.targets().size()); });
    applications.running.push_back(FakeApplications::app(2, "Zoom"));
    m.refreshInputs();
    ASSERT_FALSE(seen.empty());
    // Only WhatsApp was listed before the refresh. A size of 2 here would mean that the list had
    // changed before the notification.
    EXPECT_EQ(seen.front(), 1u) << "subscribers are told before the change is made";
}

}  // namespace
}  // namespace recorder
