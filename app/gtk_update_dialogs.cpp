/*
 * Shows the update dialogs: a question whose answer is awaited, a download window with progress
 * and a cancel button, and plain messages. The question and the messages clean up after themselves
 * once answered. The download window is the one dialog kept between calls: beginDownload() creates
 * it, showProgress() updates it and endDownload() destroys it. Its "destroy" handler clears the
 * stored pointers, so later calls do nothing if it has already gone with its parent.
 */
#include "app/gtk_update_dialogs.h"

#include <cstdio>

#include "async/awaitables.h"

namespace recorder {
namespace {

constexpr const char* title = "Mise à jour de Recorder Vantilmore";

// Counts in decimal megabytes with one digit and a comma: 12345678 bytes give 12.345678, then
// "12,3". The replacement covers locales where printf writes a point; the largest 64-bit count
// still fits the buffer.
std::string megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1e6);
    std::string result(text);
    for (auto& c : result)
        if (c == '.') c = ',';
    return result;
}

}  // namespace

// The download dialog's handlers hold a pointer to this object, so it must not outlive it.
GtkUpdateDialogs::~GtkUpdateDialogs() { endDownload(); }

Task<bool> GtkUpdateDialogs::offer(std::string version) {
    GtkWindow* parent = parent_;
    auto answer = callback<bool>(loop_, [parent, version](Resolver<bool> resolver) {
        GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                                                   GTK_BUTTONS_NONE,
                                                   "Une nouvelle version de Recorder Vantilmore est disponible.");
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog),
                                                 "La version %s peut être installée maintenant. L’application "
                                                 "redémarrera dès qu’aucun enregistrement ni analyse ne sera en cours.",
                                                 version.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), title);
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Plus tard", GTK_RESPONSE_CANCEL, "_Installer",
                               GTK_RESPONSE_ACCEPT, nullptr);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        g_signal_connect_data(
            dialog, "response", G_CALLBACK(+[](GtkDialog* self, int response, gpointer data) {
                // Any response other than the install button, including closing the window, counts
                // as a refusal. The resolver belongs to the signal closure and is freed with it.
                static_cast<Resolver<bool>*>(data)->resolve(response == GTK_RESPONSE_ACCEPT);
                gtk_widget_destroy(GTK_WIDGET(self));
            }),
            new Resolver<bool>(resolver), +[](gpointer data, GClosure*) { delete static_cast<Resolver<bool>*>(data); },
            GConnectFlags(0));
        gtk_widget_show_all(dialog);
    });
    co_return co_await answer;
}

void GtkUpdateDialogs::beginDownload(std::function<void()> cancel) {
    // Ends an earlier download first, so at most one dialog exists. This has to precede the next
    // line, because endDownload() also clears cancel_.
    endDownload();
    cancel_ = std::move(cancel);
    download_ = gtk_dialog_new_with_buttons(title, parent_, GTK_DIALOG_DESTROY_WITH_PARENT, "_Annuler",
                                            GTK_RESPONSE_CANCEL, nullptr);
    gtk_window_set_default_size(GTK_WINDOW(download_), 380, -1);
    GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(download_));
    gtk_container_set_border_width(GTK_CONTAINER(content), 12);
    gtk_box_set_spacing(GTK_BOX(content), 8);
    GtkWidget* label = gtk_label_new("Téléchargement de la mise à jour…");
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    progress_ = gtk_progress_bar_new();
    gtk_progress_bar_set_show_text(GTK_PROGRESS_BAR(progress_), TRUE);
    gtk_box_pack_start(GTK_BOX(content), label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(content), progress_, FALSE, FALSE, 0);
    // Cancelling asks the download to stop; the dialog goes when the updater says it has.
    g_signal_connect(download_, "response", G_CALLBACK(+[](GtkDialog* self, int, gpointer data) {
                         auto* dialogs = static_cast<GtkUpdateDialogs*>(data);
                         // The button is disabled before the callback runs, so a second click
                         // cannot ask again while the download is stopping.
                         gtk_dialog_set_response_sensitive(self, GTK_RESPONSE_CANCEL, FALSE);
                         if (dialogs->cancel_) dialogs->cancel_();
                     }),
                     this);
    // Returning TRUE keeps the window's close button from destroying the dialog while the download
    // is still running.
    g_signal_connect(download_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         return TRUE;
                     }),
                     nullptr);
    // It goes with its parent window too.
    g_signal_connect(download_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* dialogs = static_cast<GtkUpdateDialogs*>(data);
                         // The bar is a child of the dialog and dies with it, so both pointers are
                         // cleared together.
                         dialogs->download_ = nullptr;
                         dialogs->progress_ = nullptr;
                     }),
                     this);
    gtk_widget_show_all(download_);
}

void GtkUpdateDialogs::showProgress(std::uint64_t received, std::uint64_t total) {
    // Progress may still arrive after the dialog has gone, and an unknown total would divide by
    // zero. For 5000000 of 20000000 bytes the bar stands at 0.25 and reads "5,0 Mo sur 20,0 Mo".
    if (!progress_ || total == 0) return;
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progress_), static_cast<double>(received) / static_cast<double>(total));
    const auto text = megabytes(received) + " Mo sur " + megabytes(total) + " Mo";
    gtk_progress_bar_set_text(GTK_PROGRESS_BAR(progress_), text.c_str());
}

void GtkUpdateDialogs::endDownload() {
    // Destroying emits "destroy", whose handler resets download_ and progress_; a second call
    // therefore finds nothing to destroy.
    if (download_) gtk_widget_destroy(download_);
    cancel_ = nullptr;
}

void GtkUpdateDialogs::inform(const std::string& message) {
    // The message goes through "%s" so that a percent sign in it is not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(parent_, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                               GTK_BUTTONS_NONE, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "_Fermer", GTK_RESPONSE_CLOSE);
    // GTK passes the dialog as first argument, which is all gtk_widget_destroy() needs. Nothing
    // here refers to this object, so the message may stay open after it.
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show_all(dialog);
}

}  // namespace recorder
