/*
 * Assembles the application and runs it on GTK's main loop. RecorderApp owns the model, the
 * desktop services and the visible parts; startup() connects them, and the window is created only
 * when asked for. Changes in the model are gathered into one posted refreshShell(), which brings
 * the tray, the menu, the process watch and the logout inhibitor in line with the current state.
 * Quitting comes from the user, from a signal or from an installed update; in the last case main()
 * executes the new program once the loop has returned.
 */
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <clocale>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

#include "app/application_menu.h"
#include "app/application_watch.h"
#include "app/gio_call_notifier.h"
#include "app/gio_file_opener.h"
#include "app/gtk_save_panel.h"
#include "app/gtk_update_dialogs.h"
#include "app/main_window.h"
#include "app/open_address.h"
#include "app/recorder_lifecycle.h"
#include "app/recorder_menu.h"
#include "app/tray_icon.h"
#include "async/glib_main_loop.h"
#include "app/preferences_screen_share.h"
#include "capture/applications/pulse_capture_streams.h"
#include "capture/desktop_adapters.h"
#include "controller/keyfile_preferences.h"
#include "controller/libsecret_keyring.h"
#include "controller/recorder_model.h"
#include "controller/recorder_updates.h"
#include "update/bundle_information.h"
#include "update/bundle_updater.h"

namespace {

using namespace recorder;
using Phase = RecorderModel::CapturePhase;

constexpr const char* callingAppClosed = "L’application d’appel a été fermée.";

// Everything that lives as long as the process.
class RecorderApp {
public:
    RecorderApp(GtkApplication* gtk, bool automation) : gtk_(gtk), automation_(automation) {}

    // Runs once, from the "startup" signal, before a window can be shown. The order counts:
    // refreshShell() uses the model, the tray and the watch, so all three exist before it is
    // called and before the main loop can deliver a change.
    void startup() {
        model_ = std::make_shared<RecorderModel>(RecorderModel::Services{.loop = loop_,
                                                                         .preferences = preferences_,
                                                                         .applications = desktop_.desktop(),
                                                                         .microphones = desktop_.microphones(),
                                                                         .capture = desktop_.capture(),
                                                                         .permissions = desktop_.permissions(),
                                                                         .opener = opener_,
                                                                         .savePanel = savePanel_,
                                                                         .bundle = bundle_,
                                                                         .storeRoot = std::nullopt,
                                                                         .serverLimits = {},
                                                                         .keyring = &keyring_,
                                                                         .notifier = &notifier_});
        const auto information = readBundleInformation(informationFile(bundle_.root));
        // The updates are enabled only when the bundle's information names a feed. The function
        // passed here builds the updater, whose last argument leads to relaunch() below.
        updates_ = std::make_shared<RecorderUpdates>(loop_, information.updateFeed.has_value(), [this] {
            BundleUpdater::Settings settings;
            settings.bundleRoot = bundle_.root;
            return std::make_unique<BundleUpdater>(loop_, updateDialogs_, settings, [this] { relaunch(); });
        });
        // The bundle's own icons, found wherever it is installed.
        gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), bundle_.icons().c_str());
        gtk_window_set_default_icon_name("recorder-vantilmore");
        tray_ = std::make_unique<TrayIcon>(bundle_.icons());
        watch_ = std::make_unique<ApplicationWatch>(desktop_.desktop(), desktop_.kind() == SessionKind::x11,
                                                    [this] { applicationsChanged(); },
                                                    [this](std::int32_t pid) { processEnded(pid); });
        changes_ = model_->onChange([this] { scheduleStateRefresh(); });
        addCallActions();
        captureStreams_.watch([this](std::vector<CapturingProcess> processes) {
            model_->captureStreamsChanged(std::move(processes));
        });
        // The first refresh gives the tray its icon and menu without waiting for a change in the
        // model. menu_ is still null here, which refreshShell() allows for.
        refreshShell();

        // The application lives on in the tray when its window is closed.
        g_application_hold(G_APPLICATION(gtk_));
        addQuitAction();
        menu_ = std::make_unique<ApplicationMenu>(gtk_, information.version, updates_->enabled(),
                                                  [this] { updates_->check(); });
        // GLib delivers these signals from the main loop and not inside a raw signal handler, so
        // onSignal() may use the model and GTK.
        g_unix_signal_add(SIGTERM, &RecorderApp::onSignal, this);
        g_unix_signal_add(SIGINT, &RecorderApp::onSignal, this);
    }

    // Builds the window on first use and again after it was closed; otherwise it only brings the
    // existing one forward.
    void showWindow() {
        if (!window_) {
            window_ = std::make_unique<MainWindow>(
                gtk_, model_, updates_, RecorderWebView::Bridge::Services{loop_, opener_, bundle_, {}},
                RecorderWebView::WebKitHost::Options{bundle_.resources(), automation_},
                [this] {
                    // Posted because this callback comes from the window itself: resetting window_
                    // here would destroy it in the middle of its own call. The parents are cleared
                    // first, so that no later dialog is attached to a destroyed window.
                    loop_.post([this] {
                        savePanel_.setParent(nullptr);
                        updateDialogs_.setParent(nullptr);
                        window_.reset();
                        // A WebDriver session ends by closing the window and waits for the browser to go.
                        if (automation_) requestQuit();
                    });
                });
            savePanel_.setParent(window_->window());
            updateDialogs_.setParent(window_->window());
            lifecycle_.setModel(model_);
            updates_->attach(model_);
        }
        window_->present();
    }

    // recorder-vantilmore://open brings the window forward; any other address is ignored.
    void open(GFile** files, int count) {
        for (int i = 0; i < count; ++i) {
            gchar* uri = g_file_get_uri(files[i]);
            bool opens = uri && opensWindow(uri);
            g_free(uri);
            if (opens) showWindow();
        }
    }

    // An installed update takes over: the process ends and the new release starts in its place.
    bool relaunching() const { return relaunching_; }
    std::filesystem::path program() const { return bundle_.root / "bin" / "recorder-vantilmore"; }

    // The user's way out, which the lifecycle may refuse. Signals and updates call
    // g_application_quit() directly once their own conditions hold.
    void requestQuit() {
        if (lifecycle_.shouldTerminate()) g_application_quit(G_APPLICATION(gtk_));
    }

private:
    void addQuitAction() {
        GSimpleAction* quit = g_simple_action_new("quit", nullptr);
        g_signal_connect(quit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                             static_cast<RecorderApp*>(data)->requestQuit();
                         }),
                         this);
        g_action_map_add_action(G_ACTION_MAP(gtk_), G_ACTION(quit));
        // The action map keeps its own reference, so the local one can go.
        g_object_unref(quit);
        const char* accelerators[] = {"<Control>q", nullptr};
        gtk_application_set_accels_for_action(gtk_, "app.quit", accelerators);
    }

    // The notification's buttons, with the application's id: an offer gone meanwhile is left alone.
    void addCallActions() {
        // The lambdas capture nothing, so they convert to plain function pointers; that is why
        // each takes the application as an argument.
        const struct {
            const char* name;
            void (*answer)(RecorderApp&, std::int32_t);
        } actions[] = {
            {"record-call", [](RecorderApp& app, std::int32_t id) { spawn(app.loop_, app.model_->recordDetectedCall(id)); }},
            {"ignore-call", [](RecorderApp& app, std::int32_t id) { app.model_->ignoreDetectedCall(id); }},
        };
        for (const auto& [name, answer] : actions) {
            // The parameter type must match the "i" target that the notification's buttons send.
            GSimpleAction* action = g_simple_action_new(name, G_VARIANT_TYPE_INT32);
            // Each action carries its own answer function, which lets one handler serve both.
            g_object_set_data(G_OBJECT(action), "answer", reinterpret_cast<gpointer>(answer));
            g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction* action, GVariant* id, gpointer data) {
                                 auto answer = reinterpret_cast<void (*)(RecorderApp&, std::int32_t)>(
                                     g_object_get_data(G_OBJECT(action), "answer"));
                                 if (id) answer(*static_cast<RecorderApp*>(data), g_variant_get_int32(id));
                             }),
                             this);
            g_action_map_add_action(G_ACTION_MAP(gtk_), G_ACTION(action));
            g_object_unref(action);
        }
    }

    // The model announces changes before making them: look once the burst is over.
    void scheduleStateRefresh() {
        // Several changes in one burst post a single refresh. The flag is cleared before
        // refreshShell() runs, so a change announced during the refresh queues another one instead
        // of being lost.
        if (refreshQueued_) return;
        refreshQueued_ = true;
        loop_.post([this] {
            refreshQueued_ = false;
            refreshShell();
        });
    }

    // Can be called at any time after the tray and the watch exist, and repeatedly: each step
    // compares the model with what is already in place and acts only on a difference, or sets the
    // same value again.
    void refreshShell() {
        auto& model = *model_;
        if (menu_) menu_->setCheckEnabled(model.canRelaunch());
        tray_->show(trayIconName(model), recorderMenu(model, {
                                                                 [this] { showWindow(); },
                                                                 [this] { spawn(loop_, model_->stop()); },
                                                                 [this] { spawn(loop_, model_->start()); },
                                                                 [this] { requestQuit(); },
                                                                 [this] {
                                                                     // The call is looked up when the entry is clicked,
                                                                     // not when the menu is built, since it may have
                                                                     // ended in between; then nothing is started.
                                                                     if (auto call = model_->detectedCall())
                                                                         spawn(loop_, model_->recordDetectedCall(call->id));
                                                                 },
                                                             }));
        // Refreshes are frequent, so the watch is set only when the target differs from watched_.
        // With target 4242, the first refresh during the recording opens the watch and later ones
        // skip it.
        if (model.phase() == Phase::recording && model.targetID() && watched_ != *model.targetID()) {
            watched_ = *model.targetID();
            watch_->watchProcess(watched_);
        }
        // While work runs, ask the session not to log out under it.
        if (!model.canRelaunch() && !inhibit_)
            inhibit_ = gtk_application_inhibit(gtk_, window_ ? window_->window() : nullptr, GTK_APPLICATION_INHIBIT_LOGOUT,
                                               "Un enregistrement ou une analyse est en cours.");
        // inhibit_ holds the cookie GTK returned, and 0 means none is held. The two tests thus
        // pair one release with each successful request, and a request that returned 0 is tried
        // again at the next refresh.
        if (model.canRelaunch() && inhibit_) {
            gtk_application_uninhibit(gtk_, inhibit_);
            inhibit_ = 0;
        }
        // A signal asked to end: a running recording is stopped and saved first.
        if (terminating_) {
            // Ending can take several passes: this one stops the recording, and the model's later
            // changes bring refreshShell() back until the phase is idle. In any other phase it
            // simply waits for the next change.
            if (model.phase() == Phase::recording) spawn(loop_, model_->stop());
            if (model.phase() == Phase::idle) g_application_quit(G_APPLICATION(gtk_));
        }
    }

    // Called only when nothing is recorded or analysed: the updates wrapper holds it back until then.
    void relaunch() {
        // Set before quitting because main() reads it once g_application_run() has returned; only
        // then is the new program started.
        relaunching_ = true;
        g_application_quit(G_APPLICATION(gtk_));
    }

    void applicationsChanged() {
        // The inputs are read again only while idle, so a recording in progress keeps the list it
        // started with.
        if (model_->phase() == Phase::idle) model_->refreshInputs();
    }

    void processEnded(std::int32_t pid) {
        // Forgotten first, so that a later recording of a process with the same number is watched
        // again.
        watched_ = 0;
        // The pid may belong to an earlier recording, so the recording is stopped only if it is
        // still the target. An empty target never equals a pid.
        if (model_->targetID() == pid && model_->phase() == Phase::recording) {
            spawn(loop_, model_->stop(callingAppClosed));
            return;
        }
        if (model_->phase() == Phase::idle) model_->refreshInputs();
    }

    static gboolean onSignal(gpointer data) {
        auto* self = static_cast<RecorderApp*>(data);
        self->terminating_ = true;
        self->refreshShell();
        // The source stays installed, so a second signal takes the same path as the first.
        return G_SOURCE_CONTINUE;
    }

    // The order of these members matters. Later ones are built from earlier ones, such as desktop_
    // from loop_ and screenShare_, and notifier_ from gtk_. Destruction runs backwards: the
    // subscription, the window, the watch and the tray go before the model, and the services and
    // the loop go after them.
    GtkApplication* gtk_;
    bool automation_;
    GlibMainLoop loop_;
    Bundle bundle_ = Bundle::current();
    KeyFilePreferences preferences_;
    LibsecretKeyring keyring_;
    PreferencesScreenShare screenShare_{preferences_};
    DesktopAdapters desktop_{currentSessionKind(), loop_, &screenShare_};
    GioFileOpener opener_;
    GioCallNotifier notifier_{G_APPLICATION(gtk_)};
    PulseCaptureStreams captureStreams_;
    GtkSavePanel savePanel_{loop_};
    std::shared_ptr<RecorderModel> model_;
    GtkUpdateDialogs updateDialogs_{loop_};
    std::shared_ptr<RecorderUpdates> updates_;
    std::unique_ptr<ApplicationMenu> menu_;
    RecorderLifecycle lifecycle_;
    std::unique_ptr<TrayIcon> tray_;
    std::unique_ptr<ApplicationWatch> watch_;
    std::unique_ptr<MainWindow> window_;
    Signal::Subscription changes_;
    bool refreshQueued_ = false;
    bool terminating_ = false;
    bool relaunching_ = false;
    // The pid last given to watchProcess(), or 0 once that process has ended.
    std::int32_t watched_ = 0;
    guint inhibit_ = 0;
};

// A process has children at its start only when the previous release exec'd into
// it: its web processes, which end once their connections close. Reap them then.
void reapInheritedChildren() {
    // The main thread's id equals the process id, so this file lists the children that belong to
    // it. If it cannot be opened, the loop does not run.
    std::ifstream children("/proc/self/task/" + std::to_string(::getpid()) + "/children");
    // A file holding "812 815" adds two watches. The callback is empty because GLib's watch
    // already collects the exit status, which is what removes the zombie.
    for (GPid pid; children >> pid;) g_child_watch_add(pid, +[](GPid, gint, gpointer) {}, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    // WebDriver may drive the page only when the application is started for it.
    bool automation = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--automation") == 0) {
            automation = true;
            // Closes the gap so that g_application_run() does not see the option: {program,
            // --automation, address} becomes {program, address} and argc drops from 3 to 2.
            for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
            --argc;
            break;
        }

    // Must come before this process starts children of its own, or they would be taken for
    // inherited ones.
    reapInheritedChildren();
    // With this flag, addresses on the command line arrive through "open" instead of "activate".
    GtkApplication* gtk = gtk_application_new("fr.vantilmore.Recorder", G_APPLICATION_HANDLES_OPEN);
    // Ends before the GtkApplication it uses is released.
    auto owned = std::make_unique<RecorderApp>(gtk, automation);
    RecorderApp& app = *owned;
    // GApplication keeps one primary instance. A second launch passes its request on to that one,
    // and these handlers run there, which is why the real work waits for "startup" and is not in
    // the constructor.
    g_signal_connect(gtk, "startup", G_CALLBACK(+[](GtkApplication*, gpointer data) {
                         static_cast<RecorderApp*>(data)->startup();
                     }),
                     &app);
    g_signal_connect(gtk, "activate", G_CALLBACK(+[](GtkApplication*, gpointer data) {
                         static_cast<RecorderApp*>(data)->showWindow();
                     }),
                     &app);
    g_signal_connect(gtk, "open", G_CALLBACK(+[](GtkApplication*, GFile** files, int count, const char*, gpointer data) {
                         static_cast<RecorderApp*>(data)->open(files, count);
                     }),
                     &app);
    int status = g_application_run(G_APPLICATION(gtk), argc, argv);
    if (app.relaunching()) {
        // The new release replaces this process; its descriptors close on exec, which frees the application's name.
        const auto program = app.program();
        // Only the program's path is passed on, so neither addresses nor the automation option
        // carry over. execv() returns only on failure, and the process then goes through the
        // ordinary cleanup below; on success no destructor runs.
        char* const arguments[] = {const_cast<char*>(program.c_str()), nullptr};
        ::execv(program.c_str(), arguments);
    }
    owned.reset();
    g_object_unref(gtk);
    return status;
}
