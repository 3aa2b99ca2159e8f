#include <gtk/gtk.h>

#include <fstream>

#include "app/application_menu.h"
#include "app/open_address.h"
#include "app/recorder_lifecycle.h"
#include "app/recorder_menu.h"
#include "controller/recorder_updates.h"
#include "tests/controller/model_fixture.h"

namespace recorder {
namespace {

using Phase = RecorderModel::CapturePhase;

class Shell : public testing::ModelTest {
protected:
    void stopRecording() {
        spawn(loop, model->stop());
        ASSERT_TRUE(loop.runUntil([&] { return model->phase() == Phase::idle; }));
        ASSERT_TRUE(loop.runUntil([&] { return model->analyzing().empty(); }));
    }
    std::vector<std::string> titles() {
        std::vector<std::string> result;
        for (const auto& item : recorderMenu(*model, {})) result.push_back(item.title);
        return result;
    }
};

TEST_F(Shell, TheMenuOffersWhatTheStateAllows) {
    start();
    EXPECT_EQ(titles(), (std::vector<std::string>{"Ouvrir Recorder Vantilmore", "", "Quitter"}));
    recordWhatsApp();
    EXPECT_EQ(titles(), (std::vector<std::string>{"Ouvrir Recorder Vantilmore", "Arrêter et transcrire", "", "Quitter"}));
    EXPECT_FALSE(recorderMenu(*model, {}).back().enabled) << "no quitting while recording";
    EXPECT_EQ(trayIconName(*model), "recorder-vantilmore-recording");
    stopRecording();
    EXPECT_EQ(titles(), (std::vector<std::string>{"Ouvrir Recorder Vantilmore", "Enregistrer l’application sélectionnée",
                                                  "", "Quitter"}));
    EXPECT_TRUE(recorderMenu(*model, {}).back().enabled);
    EXPECT_EQ(trayIconName(*model), "recorder-vantilmore-idle");
}

TEST_F(Shell, TheMenuOffersACallFoundInTheListedApplicationWhileNothingRecords) {
    offerWhatsApp();
    start();
    model->captureStreamsChanged({{{71, 7, 1}}});  // WhatsApp's helper opens the microphone
    bool answered = false;
    const auto items = recorderMenu(*model, {.recordDetected = [&] { answered = true; }});
    ASSERT_GE(items.size(), 2u);
    EXPECT_EQ(items[1].title, "Appel détecté dans WhatsApp · Enregistrer");
    items[1].action();
    EXPECT_TRUE(answered);
    model->ignoreDetectedCall(7);
    EXPECT_EQ(titles(), (std::vector<std::string>{"Ouvrir Recorder Vantilmore", "Enregistrer l’application sélectionnée",
                                                  "", "Quitter"}));
}

// The desktop entry's icon and the tray's are found in the bundle's icons the way the window,
// the desktop and the panel look them up: by name, in an icon theme searched there too.
TEST_F(Shell, TheIconsComeWithTheBundle) {
    std::ifstream entry(DESKTOP_ENTRY);
    std::vector<std::string> names;
    for (std::string line; std::getline(entry, line);)
        if (line.starts_with("Icon=")) names.push_back(line.substr(5));
    ASSERT_EQ(names.size(), 1u) << "the desktop entry names one icon";
    start();
    names.push_back(trayIconName(*model));
    recordWhatsApp();
    names.push_back(trayIconName(*model));
    stopRecording();

    GtkIconTheme* theme = gtk_icon_theme_new();
    gtk_icon_theme_append_search_path(theme, RECORDER_BUNDLE_ICONS);
    for (const auto& name : names)
        for (int size : {22, 128}) {
            SCOPED_TRACE(name + " at " + std::to_string(size));
            GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, name.c_str(), size, GTK_ICON_LOOKUP_FORCE_SIZE);
            ASSERT_NE(info, nullptr);
            EXPECT_TRUE(std::string(gtk_icon_info_get_filename(info)).starts_with(RECORDER_BUNDLE_ICONS "/hicolor/"));
            GError* error = nullptr;
            GdkPixbuf* pixbuf = gtk_icon_info_load_icon(info, &error);
            EXPECT_TRUE(pixbuf) << (error ? error->message : "");
            if (pixbuf) {
                EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), size);
                g_object_unref(pixbuf);
            }
            if (error) g_error_free(error);
            g_object_unref(info);
        }
    g_object_unref(theme);
}

TEST_F(Shell, QuittingIsRefusedWhileWorkRuns) {
    RecorderLifecycle lifecycle;
    EXPECT_TRUE(lifecycle.shouldTerminate()) << "before the window was ever shown";
    start();
    lifecycle.setModel(model);
    EXPECT_TRUE(lifecycle.shouldTerminate());
    EXPECT_EQ(model->notice(), "");
    recordWhatsApp();
    EXPECT_FALSE(lifecycle.shouldTerminate());
    EXPECT_EQ(model->notice(), "Attends la fin de l’enregistrement ou de l’analyse avant de quitter.");
    stopRecording();
    EXPECT_TRUE(lifecycle.shouldTerminate());
}

class FakeUpdater : public Updater {
public:
    int started = 0, checks = 0;
    UpdaterDelegate* delegate = nullptr;
    void start(UpdaterDelegate& d) override {
        ++started;
        delegate = &d;
    }
    void checkNow() override { ++checks; }
};

TEST_F(Shell, UpdatesWaitForTheWorkToEnd) {
    FakeUpdater* updater = nullptr;
    RecorderUpdates updates(loop, true, [&] {
        auto made = std::make_unique<FakeUpdater>();
        updater = made.get();
        return made;
    });
    start();
    updates.attach(model);
    updates.attach(model);
    ASSERT_TRUE(updater);
    EXPECT_EQ(updater->started, 1) << "a second attach creates nothing";

    int relaunches = 0;
    EXPECT_FALSE(updates.postponeRelaunch([&] { ++relaunches; })) << "idle: relaunch now";

    recordWhatsApp();
    updates.check();
    EXPECT_EQ(updater->checks, 0) << "no check during a recording";
    EXPECT_TRUE(updates.postponeRelaunch([&] { ++relaunches; }));
    loop.runPending();
    EXPECT_EQ(relaunches, 0);
    spawn(loop, model->stop());
    ASSERT_TRUE(loop.runUntil([&] { return relaunches == 1; })) << "relaunched once the work has ended";
    ASSERT_TRUE(loop.runUntil([&] { return model->analyzing().empty(); }));
    loop.runPending();
    EXPECT_EQ(relaunches, 1);
    updates.check();
    EXPECT_EQ(updater->checks, 1);
}

TEST_F(Shell, WithoutAFeedUpdatesStayInert) {
    bool made = false;
    RecorderUpdates updates(loop, false, [&] {
        made = true;
        return std::make_unique<FakeUpdater>();
    });
    start();
    updates.attach(model);
    updates.check();
    EXPECT_FALSE(made);
    EXPECT_FALSE(updates.enabled());
}

// Every label of a menu, depth first, sections and submenus included.
void collectLabels(GMenuModel* menu, std::vector<std::string>& labels) {
    for (int i = 0; i < g_menu_model_get_n_items(menu); ++i) {
        gchar* label = nullptr;
        if (g_menu_model_get_item_attribute(menu, i, G_MENU_ATTRIBUTE_LABEL, "s", &label)) {
            labels.emplace_back(label);
            g_free(label);
        }
        for (const char* link : {G_MENU_LINK_SECTION, G_MENU_LINK_SUBMENU})
            if (GMenuModel* inner = g_menu_model_get_item_link(menu, i, link)) {
                collectLabels(inner, labels);
                g_object_unref(inner);
            }
    }
}

TEST(OpenAddress, OnlyTheOpenHostAloneBringsTheWindow) {
    const std::pair<std::string, bool> cases[] = {
        {"recorder-vantilmore://open", true},
        {"recorder-vantilmore://open/", true},
        {"Recorder-Vantilmore://open?from=mail", true},
        {"recorder-vantilmore://close", false},
        {"recorder-vantilmore://OPEN", false},
        {"recorder-vantilmore://user:secret@open", false},
        {"recorder-vantilmore://user@open", false},
        {"recorder-vantilmore://open:8080", false},
        {"recorder-vantilmore://open#fragment", false},
        {"recorder-vantilmore://open/#", false},
        {"recorder-vantilmore://open/elsewhere", false},
        {"recorder-vantilmore://open.example.fr", false},
        {"recorder-vantilmore://evil.fr/open", false},
        {"recorder-vantilmore:open", false},
        {"recorder-vantilmore:///open", false},
        {std::string("recorder-vantilmore://open\0x", 28), false},
        {"https://open", false},
        {"recorder-vantilmore", false},
        {"", false},
    };
    for (const auto& [address, opens] : cases) EXPECT_EQ(opensWindow(address), opens) << address;
}

TEST(ApplicationMenu, OffersTheUpdateCheckOnlyWithAFeedAndWhenAllowed) {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "needs an X display";
    GtkApplication* application = gtk_application_new("fr.vantilmore.RecorderMenuTest", G_APPLICATION_NON_UNIQUE);
    ASSERT_TRUE(g_application_register(G_APPLICATION(application), nullptr, nullptr));
    auto labels = [&] {
        std::vector<std::string> all;
        collectLabels(gtk_application_get_menubar(application), all);
        return all;
    };
    int checks = 0;
    {
        ApplicationMenu menu(application, "0.1.0", false, [&] { ++checks; });
        EXPECT_EQ(labels(), (std::vector<std::string>{"Recorder Vantilmore", "À propos de Recorder Vantilmore", "Quitter"}));
        EXPECT_FALSE(g_action_map_lookup_action(G_ACTION_MAP(application), "check-updates"));
    }
    {
        ApplicationMenu menu(application, "0.1.0", true, [&] { ++checks; });
        EXPECT_EQ(labels(), (std::vector<std::string>{"Recorder Vantilmore", "À propos de Recorder Vantilmore",
                                                      "Rechercher une mise à jour…", "Quitter"}));
        GAction* check = g_action_map_lookup_action(G_ACTION_MAP(application), "check-updates");
        ASSERT_TRUE(check);
        menu.setCheckEnabled(false);  // a recording or an analysis runs
        EXPECT_FALSE(g_action_get_enabled(check));
        g_action_activate(check, nullptr);
        EXPECT_EQ(checks, 0);
        menu.setCheckEnabled(true);
        g_action_activate(check, nullptr);
        EXPECT_EQ(checks, 1);
    }
    EXPECT_FALSE(g_action_map_lookup_action(G_ACTION_MAP(application), "check-updates")) << "gone with the menu";
    g_object_unref(application);
}

}  // namespace
}  // namespace recorder
