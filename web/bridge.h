#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "analysis_client/http_exchange.h"
#include "async/main_loop.h"
#include "controller/file_opener.h"
#include "controller/recorder_model.h"
#include "controller/recorder_updates.h"
#include "model/bundle.h"
#include "web/page.h"
#include "web/state_message.h"

namespace recorder::RecorderWebView {

// The one link between the page and the controller: it sends the page the
// whole state after each burst of changes, and carries out the page's commands.
class Bridge final : public PageClient {
public:
    struct Services {
        MainLoop& loop;
        FileOpener& opener;
        Bundle bundle;
        TransferLimits serverLimits;
    };

    Bridge(std::shared_ptr<RecorderModel> model, std::shared_ptr<RecorderUpdates> updates, Services services);

    // The view the bridge talks to; it is not kept alive by the bridge. Null once it is gone.
    void setView(PageView* view) { view_ = view; }

    // Queues one send for after the work in progress; further calls meanwhile add nothing.
    void schedule();
    // Sends the state now, when the page is ready and shown.
    void send();

    void pageMessage(std::string_view body) override;
    // A page just loaded holds no call yet: it gets every entry in full.
    void pageLoaded() override {
        sendWhole_ = true;
        send();
    }

    bool ready() const { return ready_; }
    const std::string& settingsStatus() const { return settingsStatus_; }

    // The whole state as it would be sent now, every entry in full; valid until the next one is built.
    const std::string& state();

private:
    void configure(const std::string& action, const struct MessageBody& body);
    Task<void> checkConnection(ServerConfig config);
    std::filesystem::path localServerScript() const;
    PageExtras extras() const;

    std::shared_ptr<RecorderModel> model_;
    std::shared_ptr<RecorderUpdates> updates_;
    Services services_;
    Signal::Subscription changes_;
    bool scheduled_ = false;
    bool ready_ = false;
    // The next message carries every entry in full: after "ready", a finished load, or when
    // the page could not restore an entry it was sent as a reference.
    bool sendWhole_ = true;
    std::string settingsStatus_;
    PageView* view_ = nullptr;
    StateMessage message_;
    std::shared_ptr<Bridge*> self_ = std::make_shared<Bridge*>(this);
};

}  // namespace recorder::RecorderWebView
