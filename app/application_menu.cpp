/*
 * Builds the application's menu bar and the actions behind its entries, and shows the about
 * window. Menu entries and actions meet only through their names: an "app." entry triggers the
 * action of that name on the application. The actions hold a plain pointer to the ApplicationMenu,
 * so it must stay at the same address, and its destructor removes them.
 */
#include "app/application_menu.h"

namespace recorder {
namespace {

using Activate = void (*)(GSimpleAction*, GVariant*, gpointer);

// The caller owns the returned reference and must release it; the application's action map holds
// another.
GSimpleAction* addAction(GtkApplication* application, const char* name, Activate activate, gpointer data) {
    GSimpleAction* action = g_simple_action_new(name, nullptr);
    g_signal_connect(action, "activate", G_CALLBACK(activate), data);
    g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(action));
    return action;
}

}  // namespace

ApplicationMenu::ApplicationMenu(GtkApplication* application, std::string version, bool updatesEnabled,
                                 std::function<void()> checkForUpdates)
    : application_(GTK_APPLICATION(g_object_ref(application))),
      version_(std::move(version)),
      checkForUpdates_(std::move(checkForUpdates)) {
    // The map's reference is enough to keep this action, which is not needed again, so ours is
    // released at once.
    g_object_unref(addAction(
        application_, "about",
        +[](GSimpleAction*, GVariant*, gpointer data) { static_cast<ApplicationMenu*>(data)->showAbout(); }, this));

    GMenu* first = g_menu_new();
    g_menu_append(first, "À propos de Recorder Vantilmore", "app.about");
    // Without an update feed the command does not exist at all.
    if (updatesEnabled) {
        // This reference is kept, unlike the one for "about", because setCheckEnabled needs the
        // action later.
        check_ = addAction(
            application_, "check-updates",
            +[](GSimpleAction*, GVariant*, gpointer data) { static_cast<ApplicationMenu*>(data)->checkForUpdates_(); },
            this);
        g_menu_append(first, "Rechercher une mise à jour…", "app.check-updates");
    }
    GMenu* last = g_menu_new();
    // Only names the quit action; this class neither adds nor removes it.
    g_menu_append(last, "Quitter", "app.quit");
    GMenu* applicationMenu = g_menu_new();
    g_menu_append_section(applicationMenu, nullptr, G_MENU_MODEL(first));
    g_menu_append_section(applicationMenu, nullptr, G_MENU_MODEL(last));
    GMenu* bar = g_menu_new();
    g_menu_append_submenu(bar, "Recorder Vantilmore", G_MENU_MODEL(applicationMenu));
    gtk_application_set_menubar(application_, G_MENU_MODEL(bar));
    // Each menu is now held by its parent, and the bar by the application, so the creation
    // references can go.
    for (GMenu* menu : {first, last, applicationMenu, bar}) g_object_unref(menu);
}

ApplicationMenu::~ApplicationMenu() {
    // The application may outlive this object; an action left behind would call into freed memory.
    g_action_map_remove_action(G_ACTION_MAP(application_), "about");
    if (check_) {
        g_action_map_remove_action(G_ACTION_MAP(application_), "check-updates");
        g_object_unref(check_);
    }
    g_object_unref(application_);
}

void ApplicationMenu::setCheckEnabled(bool enabled) {
    // Without updates there is no action to enable, and the call does nothing.
    if (check_) g_simple_action_set_enabled(check_, enabled);
}

void ApplicationMenu::showAbout() {
    // May be null when no window is active; the dialog then simply has no parent.
    GtkWindow* parent = gtk_application_get_active_window(application_);
    GtkWidget* about = gtk_about_dialog_new();
    g_object_set(about, "program-name", "Recorder Vantilmore", "version", version_.c_str(), "comments",
                 "Enregistre tes appels de vente, puis les fait transcrire et analyser pour t’aider à progresser.",
                 "logo-icon-name", "recorder-vantilmore", "title", "À propos de Recorder Vantilmore", nullptr);
    // GTK words its button in the desktop's language; the application speaks French everywhere.
    if (GtkWidget* close = gtk_dialog_get_widget_for_response(GTK_DIALOG(about), GTK_RESPONSE_DELETE_EVENT))
        gtk_button_set_label(GTK_BUTTON(close), "_Fermer");
    gtk_window_set_transient_for(GTK_WINDOW(about), parent);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(about), TRUE);
    // Any response, closing included, destroys the dialog. Presenting it does not block, so
    // showAbout returns while it is still open.
    g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_window_present(GTK_WINDOW(about));
}

}  // namespace recorder
