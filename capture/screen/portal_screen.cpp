/*
 * Records a shared window or screen by driving the desktop's ScreenCast portal over D-Bus, then
 * handing the PipeWire stream it yields to a GstMovie. A recording's start() blocks its thread
 * while it opens a session, selects sources, starts the cast and fetches the PipeWire descriptor;
 * each step needs the session left by the first. Each portal request waits on a private main
 * context, so it needs no running main loop. A desktop without a usable portal ends as a failed
 * outcome with start() returning normally, whereas a cancelled, unanswered or refused request
 * throws. The session stays open until the recording is destroyed, so the stream outlives stop().
 */
#include "capture/screen/portal_screen.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>

#include "capture/screen/gst_movie.h"
#include "model/errors.h"

namespace recorder {
namespace {

constexpr const char* portalName = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* screenCast = "org.freedesktop.portal.ScreenCast";
// Bits, not ordinals: the portal announces a mask of what it offers and takes a mask of what may
// be chosen. The same source values come back singly as a stream's source_type.
constexpr std::uint32_t monitorSource = 1, windowSource = 2;
constexpr std::uint32_t hiddenCursor = 1, embeddedCursor = 2;
// The choice is remembered until the seller revokes it.
constexpr std::uint32_t persistUntilRevoked = 2;
// The portal's own steps answer at once; only the seller's choice in the dialog takes time.
constexpr gint callTimeoutMs = 30'000;
// Caps the width alone, the height following in proportion: a 1080x2400 picture keeps its size,
// since its width is already under the limit.
constexpr int widestPicture = 1920;

const char* const cancelledSentence =
    "Autorise le partage d’écran pour Recorder Vantilmore quand le bureau le demande, puis relance l’enregistrement.";
const char* const unansweredSentence =
    "Le bureau n’a pas répondu à la demande de partage d’écran. Relance l’enregistrement.";

// The portal missing or without the screen cast: the video's warning, the sound goes on.
struct PortalMissing {
    // Either the bus's own message or a short French reason; start() puts it in parentheses inside
    // the warning given to the outcome.
    std::string description;
};

// The counter is shared by the whole process, so two tokens made here differ even if the random
// parts coincide. Only letters, digits and underscores appear because the token becomes an element
// of a D-Bus object path.
std::string handleToken() {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    return "recorder" + std::to_string(random()) + "_" + std::to_string(counter++);
}

// Takes ownership of the error and frees it, so a caller must not touch its pointer afterwards.
// Null is accepted and gives the generic text, which covers a failure that set no error.
std::string describeError(GError* error) {
    std::string text = error && error->message ? error->message : "erreur D-Bus";
    g_clear_error(&error);
    return text;
}

// One portal exchange at a time on this thread's own context: a request's answer comes as the
// Response signal of its request object, whose path the caller can tell beforehand.
class Portal {
public:
    explicit Portal(std::chrono::milliseconds patience) : patience_(patience), context_(g_main_context_new()) {}
    // The session bus connection is shared within the process; this releases only our reference
    // and leaves the connection open for other holders.
    ~Portal() {
        if (bus_) g_object_unref(bus_);
        g_main_context_unref(context_);
    }
    Portal(const Portal&) = delete;
    Portal& operator=(const Portal&) = delete;

    void connect() {
        GError* error = nullptr;
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus_) throw PortalMissing{describeError(error)};
    }
    GDBusConnection* bus() const { return bus_; }

    // A property of the screen cast interface; absent: no portal, or one without the screen cast.
    std::uint32_t property(const char* name) {
        // Any failed call, a timeout included, becomes PortalMissing, so the caller decides
        // whether the property was essential. A value of another type reads as 0, which for a mask
        // means that nothing is offered.
        GError* error = nullptr;
        GVariant* reply =
            g_dbus_connection_call_sync(bus_, portalName, portalPath, "org.freedesktop.DBus.Properties", "Get",
                                        g_variant_new("(ss)", screenCast, name), G_VARIANT_TYPE("(v)"),
                                        G_DBUS_CALL_FLAGS_NONE, callTimeoutMs, nullptr, &error);
        if (!reply) throw PortalMissing{describeError(error)};
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        std::uint32_t result = g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(value) : 0;
        g_variant_unref(value);
        g_variant_unref(reply);
        return result;
    }

    struct Response {
        // Starts as a code other than success. In a Response signal 0 means done, 1 that the user
        // cancelled, and anything else that the interaction ended some other way.
        std::uint32_t code = 2;
        GVariant* results = nullptr;  // a{sv}, owned
    };

    // Calls a method whose last argument is its options (handle_token added here) and waits for
    // its Response, as long as the seller takes over the dialog within the patience. Past it the
    // request is closed, which also closes a dialog still shown.
    Response request(const char* method, const std::string& session, GVariantBuilder* options) {
        const std::string token = handleToken();
        g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        // The request's path is built from our unique bus name without its colon and with dots
        // turned into underscores: ":1.42" gives "1_42", hence ".../request/1_42/<token>". It must
        // match the portal's own rule exactly, or the Response would never reach the subscription.
        std::string sender = g_dbus_connection_get_unique_name(bus_) + 1;
        std::replace(sender.begin(), sender.end(), '.', '_');
        const std::string path = std::string(portalPath) + "/request/" + sender + "/" + token;

        Response response;
        bool answered = false, outwaited = false;
        struct Waiter {
            Response* response;
            bool* answered;
        } waiter{&response, &answered};
        // Subscribed before the call: the bus handles the connection's messages in order.
        g_main_context_push_thread_default(context_);
        // The handler runs on the context that is thread-default at this moment, so the push has
        // to come first. It is dispatched only by the iterations below, on this same thread, which
        // is why plain bools without a lock suffice.
        const guint subscription = g_dbus_connection_signal_subscribe(
            bus_, portalName, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               gpointer data) {
                auto* waiter = static_cast<Waiter*>(data);
                // The "@a{sv}" form hands over a new reference to the results, which the caller of
                // request() must release whatever the code says.
                g_variant_get(parameters, "(u@a{sv})", &waiter->response->code, &waiter->response->results);
                *waiter->answered = true;
            },
            &waiter, nullptr);
        GVariant* arguments = nullptr;
        // Ending the builder empties it, so callers initialise theirs again before each request.
        // The resulting floating variant is taken over by the arguments, and those by the call, so
        // nothing here is released by hand.
        GVariant* built = g_variant_builder_end(options);
        // The signature depends on the method: options alone while there is no session, the
        // session's path before them otherwise, and for Start one more string in between.
        if (session.empty()) arguments = g_variant_new("(@a{sv})", built);
        else if (std::string_view(method) == "Start")
            arguments = g_variant_new("(os@a{sv})", session.c_str(), "", built);
        else arguments = g_variant_new("(o@a{sv})", session.c_str(), built);
        GError* error = nullptr;
        // This reply only acknowledges the request. A Response that arrives before it waits queued
        // on the context and is handled by the first iteration.
        GVariant* reply = g_dbus_connection_call_sync(bus_, portalName, portalPath, screenCast, method, arguments,
                                                      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, callTimeoutMs,
                                                      nullptr, &error);
        if (reply) {
            g_variant_unref(reply);
            // The patience counts from the acknowledgement, separately for each request: with
            // three minutes, selecting and starting may each take that long. The timer lives on
            // the private context so that it can wake the blocking iteration.
            GSource* limit = g_timeout_source_new(static_cast<guint>(patience_.count()));
            g_source_set_callback(
                limit,
                [](gpointer data) {
                    *static_cast<bool*>(data) = true;
                    // Removes the source from the context, but our own reference keeps it valid
                    // for the destroy and unref after the loop.
                    return G_SOURCE_REMOVE;
                },
                &outwaited, nullptr);
            g_source_attach(limit, context_);
            while (!answered && !outwaited && !g_dbus_connection_is_closed(bus_))
                g_main_context_iteration(context_, TRUE);
            g_source_destroy(limit);
            g_source_unref(limit);
        }
        // Runs before every throw below: the handler points at locals of this call, and the pushed
        // context has to be popped on the failing paths too.
        g_dbus_connection_signal_unsubscribe(bus_, subscription);
        g_main_context_pop_thread_default(context_);
        if (!reply) throw PlatformError(describeError(error));
        // An answer dispatched together with the timeout wins; the request is closed only when
        // none came.
        if (outwaited && !answered) {
            close(path, "org.freedesktop.portal.Request");
            throw RecorderError(unansweredSentence);
        }
        if (!answered) throw PlatformError("Le portail de partage d’écran a quitté le bus de session");
        return response;
    }

    // Ends the portal's session, without waiting: also from the main loop.
    void closeSession(const std::string& session) { close(session, "org.freedesktop.portal.Session"); }

private:
    // Closes a request or a session of ours without waiting for the answer. The flush keeps the
    // bus alive until the call is written: released with our last reference, it would drop it.
    void close(const std::string& object, const char* interface) {
        g_dbus_connection_call(bus_, portalName, object.c_str(), interface, "Close", nullptr, nullptr,
                               G_DBUS_CALL_FLAGS_NONE, callTimeoutMs, nullptr, nullptr, nullptr);
        g_dbus_connection_flush(bus_, nullptr, nullptr, nullptr);
    }

    const std::chrono::milliseconds patience_;
    GMainContext* context_;
    GDBusConnection* bus_ = nullptr;
};

// Returns a copy because "&s" only borrows from the dictionary, which callers release right
// afterwards. An absent key, another type or null results all give nothing.
std::optional<std::string> stringResult(GVariant* results, const char* key) {
    const gchar* value = nullptr;
    if (results && g_variant_lookup(results, key, "&s", &value) && value) return std::string(value);
    return std::nullopt;
}

class PortalRecording final : public ScreenRecording {
public:
    // Reads the restore token here rather than in start(), since the memory belongs to the main
    // loop; construct on that loop. Later steps use the copy.
    PortalRecording(MainLoop& loop, ScreenShareMemory* memory, std::chrono::milliseconds dialogPatience,
                    std::filesystem::path file, const StreamConfiguration& configuration,
                    std::shared_ptr<MovieRecording> outcome)
        : loop_(loop),
          memory_(memory),
          dialogPatience_(dialogPatience),
          file_(std::move(file)),
          configuration_(configuration),
          outcome_(std::move(outcome)),
          restoreToken_(memory ? memory->restoreToken() : std::nullopt) {}

    ~PortalRecording() override {
        // The movie goes first, while its stream still exists; then our descriptor, and last the
        // session, whose closing ends the cast on the desktop's side.
        movie_.reset();
        if (fd_ >= 0) ::close(fd_);
        closeSession();
    }

    void start() override {
        try {
            cast();
        } catch (const PortalMissing& missing) {
            // Swallowed on purpose: start() returns as if it had succeeded and the outcome carries
            // the warning, so the sound recording continues. With no movie made, a later stop()
            // does nothing.
            closeSession();
            outcome_->didFail("pas de partage d’écran sur ce bureau (" + missing.description +
                              ") : l’appel garde son son.");
        } catch (...) {
            closeSession();
            throw;
        }
    }

    void stop() override {
        // Leaves the session and descriptor alone, because the movie finishes its file after this
        // returns.
        if (movie_) movie_->stop();
    }

private:
    void cast() {
        portal_ = std::make_unique<Portal>(dialogPatience_);
        portal_->connect();
        const std::uint32_t available = portal_->property("AvailableSourceTypes");
        const std::uint32_t version = portal_->property("version");
        std::uint32_t cursors = 0;
        try {
            cursors = portal_->property("AvailableCursorModes");
        } catch (const PortalMissing&) {
            // Before the cursor modes existed the cursor was always shown.
        }
        // Keeps only the kinds handled here: an offer of 7 becomes 3, an offer of 4 becomes 0 and
        // counts as no portal.
        const std::uint32_t types = available & (monitorSource | windowSource);
        if (types == 0) throw PortalMissing{"le portail ne partage ni fenêtre ni écran"};

        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "session_handle_token",
                              g_variant_new_string(handleToken().c_str()));
        auto created = portal_->request("CreateSession", "", &options);
        auto session = stringResult(created.results, "session_handle");
        if (created.results) g_variant_unref(created.results);
        if (created.code != 0 || !session)
            throw PlatformError("Le portail de partage d’écran refuse d’ouvrir une session");
        session_ = *session;

        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(types));
        g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
        // The call's pointer is part of what the seller shows.
        if (cursors & embeddedCursor)
            g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(embeddedCursor));
        else if (cursors & hiddenCursor)
            g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(hiddenCursor));
        // Persistence and restore tokens exist from version 4 of the interface, so older portals
        // are not sent these options.
        if (version >= 4) {
            g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(persistUntilRevoked));
            if (restoreToken_)
                g_variant_builder_add(&options, "{sv}", "restore_token",
                                      g_variant_new_string(restoreToken_->c_str()));
        }
        auto selected = portal_->request("SelectSources", session_, &options);
        if (selected.results) g_variant_unref(selected.results);
        if (selected.code == 1) throw RecorderError(cancelledSentence);
        if (selected.code != 0) throw PlatformError("Le portail de partage d’écran refuse la sélection");

        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        auto started = portal_->request("Start", session_, &options);
        if (started.code == 1) {
            if (started.results) g_variant_unref(started.results);
            throw RecorderError(cancelledSentence);
        }
        // Size and source type stay 0 when the portal omits them: picture() then falls back to the
        // configuration, and the stream is not treated as a window.
        std::optional<std::uint32_t> node;
        std::int32_t width = 0, height = 0;
        std::uint32_t sourceType = 0;
        if (started.code == 0 && started.results) {
            // Kept as soon as the start succeeds, before the stream is examined, so a failure
            // further on does not lose the user's choice.
            if (auto token = stringResult(started.results, "restore_token")) keep(*token);
            GVariant* streams = g_variant_lookup_value(started.results, "streams", G_VARIANT_TYPE("a(ua{sv})"));
            if (streams && g_variant_n_children(streams) > 0) {
                std::uint32_t id = 0;
                GVariant* properties = nullptr;
                g_variant_get_child(streams, 0, "(u@a{sv})", &id, &properties);
                node = id;
                g_variant_lookup(properties, "size", "(ii)", &width, &height);
                g_variant_lookup(properties, "source_type", "u", &sourceType);
                g_variant_unref(properties);
            }
            if (streams) g_variant_unref(streams);
        }
        if (started.results) g_variant_unref(started.results);
        if (started.code != 0 || !node) throw PlatformError("Le partage d’écran n’a pas démarré");

        GVariantBuilder none;
        g_variant_builder_init(&none, G_VARIANT_TYPE_VARDICT);
        GUnixFDList* fds = nullptr;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
            portal_->bus(), portalName, portalPath, screenCast, "OpenPipeWireRemote",
            g_variant_new("(oa{sv})", session_.c_str(), &none), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
            callTimeoutMs, nullptr, &fds, nullptr, &error);
        if (!reply) throw PlatformError(describeError(error));
        gint32 handle = -1;
        g_variant_get(reply, "(h)", &handle);
        g_variant_unref(reply);
        // The reply holds an index into the descriptor list, not a descriptor. The lookup returns
        // a duplicate that this object owns and closes in its destructor, so the list can be
        // released at once.
        fd_ = fds ? g_unix_fd_list_get(fds, handle, &error) : -1;
        if (fds) g_object_unref(fds);
        if (fd_ < 0) throw PlatformError(describeError(error));

        GstMovie::PipeWireStream stream{fd_, *node};
        if (sourceType == windowSource) stream.windowWidth = width, stream.windowHeight = height;
        movie_ = std::make_unique<GstMovie>(file_, picture(width, height), outcome_, stream);
        movie_->start();
    }

    // The stream's size, at most full HD wide, even sides for 4:2:0.
    GstMovie::Picture picture(std::int32_t width, std::int32_t height) const {
        // Both sides are replaced together, even if only one is unknown, before any ratio is
        // computed.
        if (width <= 0 || height <= 0) {
            width = configuration_.width > 0 ? configuration_.width : 1280;
            height = configuration_.height > 0 ? configuration_.height : 720;
        }
        GstMovie::Picture picture;
        picture.outputWidth = std::min(width, widestPicture);
        // Uses the width before it is made even, and 64 bits for the product. 2560x1440 gives 1920
        // and 1080; 1367x769 gives 769 here, then 1366x768 once both sides are rounded down. A
        // very flat picture still gets a height of 2.
        const std::int64_t scaled = std::int64_t{picture.outputWidth} * height / width;
        picture.outputWidth = picture.outputWidth / 2 * 2;
        picture.outputHeight = static_cast<std::int32_t>(std::max<std::int64_t>(2, scaled / 2 * 2));
        const double interval = configuration_.minimumFrameInterval > 0 ? configuration_.minimumFrameInterval : 1.0 / 24;
        // Rounds to the nearest whole rate: an interval of 0.0334 s gives 29.94, hence 30.
        picture.framesPerSecond = static_cast<std::int32_t>(std::lround(1 / interval));
        return picture;
    }

    // The desktop gives a new token at every start; the old one no longer restores anything.
    void keep(const std::string& token) {
        restoreToken_ = token;
        if (!memory_) return;
        ScreenShareMemory* memory = memory_;
        // Posted because the memory may be used on the main loop only. The task captures the
        // pointer and a copy of the token, not this recording, which may be gone by then; the
        // memory itself must still exist.
        loop_.post([memory, token] { memory->keepRestoreToken(token); });
    }

    void closeSession() {
        // Can be called repeatedly: start() uses it on failure and the destructor again, when the
        // missing portal makes it return at once. An empty session means none was opened, so there
        // is nothing to close.
        if (!portal_) return;
        if (!session_.empty() && portal_->bus()) portal_->closeSession(session_);
        session_.clear();
        portal_.reset();
    }

    MainLoop& loop_;
    ScreenShareMemory* memory_;
    const std::chrono::milliseconds dialogPatience_;
    const std::filesystem::path file_;
    const StreamConfiguration configuration_;
    std::shared_ptr<MovieRecording> outcome_;
    std::optional<std::string> restoreToken_;
    std::unique_ptr<Portal> portal_;
    std::string session_;
    int fd_ = -1;
    std::unique_ptr<GstMovie> movie_;
};

}  // namespace

std::unique_ptr<ScreenRecording> PortalScreen::record(const std::filesystem::path& file,
                                                      const StreamConfiguration& configuration,
                                                      std::shared_ptr<MovieRecording> outcome) {
    // Contacts no portal yet; the dialog and every D-Bus call wait for start().
    return std::make_unique<PortalRecording>(loop_, memory_, dialogPatience_, file, configuration, std::move(outcome));
}

}  // namespace recorder
