#pragma once

#include <gtk/gtk.h>

#include "async/main_loop.h"
#include "update/update_dialogs.h"

namespace recorder {

// The updater's questions and news as GTK dialogs, none of them blocking the loop.
class GtkUpdateDialogs final : public UpdateDialogs {
public:
    explicit GtkUpdateDialogs(MainLoop& loop) : loop_(loop) {}
    ~GtkUpdateDialogs() override;
    // The window the dialogs belong to; may be null.
    void setParent(GtkWindow* parent) { parent_ = parent; }

    Task<bool> offer(std::string version) override;
    void beginDownload(std::function<void()> cancel) override;
    void showProgress(std::uint64_t received, std::uint64_t total) override;
    void endDownload() override;
    void inform(const std::string& message) override;

private:
    MainLoop& loop_;
    GtkWindow* parent_ = nullptr;
    GtkWidget* download_ = nullptr;
    GtkWidget* progress_ = nullptr;
    std::function<void()> cancel_;
};

}  // namespace recorder
