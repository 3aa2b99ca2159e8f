#pragma once

#include <gtk/gtk.h>

#include "async/main_loop.h"
#include "controller/save_panel.h"

namespace recorder {

// GTK's native file chooser (the desktop portal's where there is one), shown
// without a nested loop: the export waits for its answer on the main loop.
class GtkSavePanel final : public SavePanel {
public:
    explicit GtkSavePanel(MainLoop& loop) : loop_(loop) {}
    // The window the panel belongs to; may be null.
    void setParent(GtkWindow* parent) { parent_ = parent; }
    Task<std::optional<std::filesystem::path>> choose(std::string suggestedName) override;

private:
    MainLoop& loop_;
    GtkWindow* parent_ = nullptr;
};

}  // namespace recorder
