/*
 * Asks where to save a file by turning the chooser's "response" signal into a value that a
 * coroutine can await. choose() shows the dialog and hands a heap copy of the resolver to
 * onResponse(), which resolves the answer and releases both. An empty answer means that no path
 * was chosen.
 */
#include "app/gtk_save_panel.h"

#include "async/awaitables.h"

namespace recorder {

namespace {
using Answer = std::optional<std::filesystem::path>;

void onResponse(GtkNativeDialog* dialog, int response, gpointer data) {
    auto* resolver = static_cast<Resolver<Answer>*>(data);
    Answer answer;
    if (response == GTK_RESPONSE_ACCEPT) {
        // The name is null when the choice has no local path; the answer then stays empty, as
        // after a cancel.
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            answer = std::filesystem::path(name);
            g_free(name);
        }
    }
    resolver->resolve(answer);
    // The handler owns the resolver and the reference returned by gtk_file_chooser_native_new(),
    // so it must run once per dialog.
    delete resolver;
    g_object_unref(dialog);
}
}  // namespace

Task<std::optional<std::filesystem::path>> GtkSavePanel::choose(std::string suggestedName) {
    // Copied so that the lambda captures the pointer itself and not this object.
    GtkWindow* parent = parent_;
    // Named, not a temporary of the co_await expression: GCC 12 destroys such temporaries twice.
    auto answer = callback<Answer>(loop_, [parent, suggestedName](Resolver<Answer> resolver) {
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new("Exporter l’appel", parent,
                                                                   GTK_FILE_CHOOSER_ACTION_SAVE, "_Enregistrer",
                                                                   "_Annuler");
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_current_name(chooser, suggestedName.c_str());
        GtkFileFilter* json = gtk_file_filter_new();
        gtk_file_filter_set_name(json, "JSON");
        gtk_file_filter_add_mime_type(json, "application/json");
        gtk_file_filter_add_pattern(json, "*.json");
        gtk_file_chooser_add_filter(chooser, json);
        g_signal_connect(dialog, "response", G_CALLBACK(onResponse), new Resolver<Answer>(resolver));
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
    co_return co_await answer;
}

}  // namespace recorder
