/*
 * Turns the X server's top-level windows into a list of applications and of capturable content.
 * windows() asks the server about each client window, runningApplications() folds the result into
 * one entry per pid, and shareableContent() joins that list with the windows and the displays. All
 * of them use connection_ and root_, which the constructor sets once; when the connection fails or
 * the screen does not exist, root_ stays 0 and every listing comes back empty. Requests are sent
 * and awaited one by one, and a missing reply is treated as a window or feature that is not there.
 */
#include "capture/applications/x11_desktop.h"

#include <glib.h>
#include <xcb/randr.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "capture/applications/gio_desktop_entries.h"
#include "capture/applications/proc_processes.h"

namespace recorder {
namespace {

// XCB hands over each reply as malloc'ed memory, or null on an error, and the caller has to free
// it. Keep an Owned in the scope that made it: a copy would free the same reply again.
template <class Reply>
struct Owned {
    Reply* reply;
    explicit Owned(Reply* r) : reply(r) {}
    ~Owned() { std::free(reply); }
    Reply* operator->() const { return reply; }
    explicit operator bool() const { return reply != nullptr; }
};

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 can be as plain char.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::optional<std::string> desktopEntryName(const std::string& id) {
    if (auto entry = desktopEntry(id)) return entry->name;
    return std::nullopt;
}

// Signal 0 delivers nothing and only checks the pid. EPERM also makes kill fail but means the
// process exists under another user, so only ESRCH counts as gone.
bool processGone(std::int32_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// WM_CLASS is Latin-1 by the X conventions; most clients write ASCII, some UTF-8.
std::string textOf(const std::string& bytes) {
    // ASCII is valid UTF-8 and returns here unchanged. A lone Latin-1 byte such as 0xE9 is not,
    // and is converted below to the two bytes C3 A9.
    if (g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr)) return bytes;
    gchar* converted = g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8", "ISO-8859-1", nullptr,
                                 nullptr, nullptr);
    std::string text = converted ? converted : "";
    g_free(converted);
    return text;
}

}  // namespace

std::optional<std::string> applicationName(const std::string& wmClass, const std::string& wmInstance) {
    // The class is tried before the instance, each as written and then in lower case: class
    // "Firefox" with instance "Navigator" looks up Firefox, firefox, Navigator, navigator, and the
    // first entry found wins.
    for (const auto& id : {wmClass, lower(wmClass), wmInstance, lower(wmInstance)})
        if (auto name = desktopEntryName(id)) return name;
    // An empty class gives no name rather than an empty one, so runningApplications() can still
    // take the name from a later window of the same process.
    if (auto name = textOf(wmClass); !name.empty()) return name;
    return std::nullopt;
}

X11Desktop::X11Desktop(const char* display) {
    int screenNumber = 0;
    // xcb_connect returns an object even when it fails, and that object must be disconnected too,
    // which the destructor does.
    connection_ = xcb_connect(display, &screenNumber);
    if (xcb_connection_has_error(connection_)) return;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    // The screen number comes from the display string: ":0.1" gives 1, so the iterator moves on
    // once. If it runs out of screens, rem is 0 and root_ is left unset.
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (it.rem) root_ = it.data->root;
}

X11Desktop::~X11Desktop() {
    if (connection_) xcb_disconnect(connection_);
}

xcb_atom_t X11Desktop::atom(const char* name) {
    // The 0 asks the server to create the atom if it does not exist yet, so XCB_ATOM_NONE comes
    // back only when the request itself fails.
    auto cookie = xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    Owned reply(xcb_intern_atom_reply(connection_, cookie, nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

std::optional<std::vector<std::uint32_t>> X11Desktop::cardinals(std::uint32_t window, xcb_atom_t property,
                                                                 xcb_atom_t type) {
    // The length is in 32-bit units, so at most 4096 values are read and a longer property is cut
    // there.
    auto cookie = xcb_get_property(connection_, 0, window, property, type, 0, 4096);
    Owned reply(xcb_get_property_reply(connection_, cookie, nullptr));
    // An absent property has type NONE and yields nullopt. One stored under another type comes
    // back without its value, which can give an empty vector, so callers check for both.
    if (!reply || reply->format != 32 || reply->type == XCB_ATOM_NONE) return std::nullopt;
    auto* values = static_cast<std::uint32_t*>(xcb_get_property_value(reply.reply));
    int count = xcb_get_property_value_length(reply.reply) / 4;
    return std::vector<std::uint32_t>(values, values + count);
}

std::string X11Desktop::wmClassOf(std::uint32_t window, std::string* instance) {
    auto cookie = xcb_get_property(connection_, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 1024);
    Owned reply(xcb_get_property_reply(connection_, cookie, nullptr));
    if (!reply || reply->format != 8) return {};
    const char* data = static_cast<const char*>(xcb_get_property_value(reply.reply));
    std::string both(data, static_cast<std::size_t>(xcb_get_property_value_length(reply.reply)));
    // "instance\0Class\0"
    auto split = both.find('\0');
    // "navigator\0Firefox\0" gives instance "navigator" and class "Firefox". Without a zero byte,
    // split is npos and the whole text becomes the instance, with no class.
    if (instance) *instance = both.substr(0, split);
    if (split == std::string::npos) return {};
    auto rest = both.substr(split + 1);
    return rest.substr(0, rest.find('\0'));
}

std::vector<X11Desktop::Window> X11Desktop::windows() {
    std::vector<Window> result;
    if (!connection_ || xcb_connection_has_error(connection_) || !root_) return result;

    xcb_atom_t pidAtom = atom("_NET_WM_PID");
    xcb_atom_t typeAtom = atom("_NET_WM_WINDOW_TYPE");
    xcb_atom_t normal = atom("_NET_WM_WINDOW_TYPE_NORMAL");
    xcb_atom_t dialog = atom("_NET_WM_WINDOW_TYPE_DIALOG");

    std::vector<std::uint32_t> ids;
    // A client list that is present but empty is taken at its word; only an unreadable or missing
    // one leads to the root's children.
    if (auto clients = cardinals(root_, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW)) {
        ids = *clients;
    } else {
        // No window manager: the clients are the root's own children.
        Owned tree(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr));
        if (tree) {
            auto* children = xcb_query_tree_children(tree.reply);
            ids.assign(children, children + xcb_query_tree_children_length(tree.reply));
        }
    }

    for (std::uint32_t id : ids) {
        Owned attributes(
            xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, id), nullptr));
        // Override-redirect windows, such as menus and tooltips, bypass the window manager. No
        // attributes means that the window vanished after it was listed.
        if (!attributes || attributes->override_redirect) continue;
        auto pid = cardinals(id, pidAtom, XCB_ATOM_CARDINAL);
        // Applications are keyed by pid, so a window that does not state one cannot be assigned
        // and is dropped.
        if (!pid || pid->empty()) continue;

        Window window;
        window.id = id;
        window.pid = static_cast<std::int32_t>(pid->front());
        // VIEWABLE requires the window and all its ancestors to be mapped, so a minimised window
        // that is unmapped is listed but not on screen.
        window.onScreen = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        // A window that states no type keeps the default and counts as regular.
        if (auto types = cardinals(id, typeAtom, XCB_ATOM_ATOM); types && !types->empty())
            window.regular = std::any_of(types->begin(), types->end(),
                                         [&](std::uint32_t t) { return t == normal || t == dialog; });
        window.wmClass = wmClassOf(id, &window.wmInstance);

        Owned geometry(xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, id), nullptr));
        if (!geometry) continue;
        // Geometry is relative to the parent, often the window manager's frame. Translating the
        // window's origin to the root gives screen coordinates: at (4, 24) inside a frame at (100,
        // 200) it becomes (104, 224), borders aside.
        Owned position(xcb_translate_coordinates_reply(
            connection_, xcb_translate_coordinates(connection_, id, root_, 0, 0), nullptr));
        window.x = position ? position->dst_x : geometry->x;
        window.y = position ? position->dst_y : geometry->y;
        window.width = geometry->width;
        window.height = geometry->height;
        result.push_back(std::move(window));
    }
    return result;
}

std::vector<X11Desktop::Display> X11Desktop::displays() {
    std::vector<Display> result;
    if (!connection_ || xcb_connection_has_error(connection_) || !root_) return result;
    // This data belongs to the connection's cache and must not be freed, hence no Owned.
    const auto* randr = xcb_get_extension_data(connection_, &xcb_randr_id);
    if (randr && randr->present) {
        // Monitors arrived with RandR 1.5; an older server answers with an error, hence no reply.
        Owned monitors(xcb_randr_get_monitors_reply(connection_, xcb_randr_get_monitors(connection_, root_, 1), nullptr));
        if (monitors) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.reply); it.rem;
                 xcb_randr_monitor_info_next(&it))
                if (it.data->width > 0 && it.data->height > 0)
                    result.push_back({it.data->x, it.data->y, it.data->width, it.data->height});
        }
    }
    // Reached when RandR is absent, gives no reply or lists only monitors of zero size.
    if (result.empty()) {
        for (auto it = xcb_setup_roots_iterator(xcb_get_setup(connection_)); it.rem; xcb_screen_next(&it))
            if (it.data->root == root_) result.push_back({0, 0, it.data->width_in_pixels, it.data->height_in_pixels});
    }
    return result;
}

std::vector<RunningApplication> X11Desktop::runningApplications() {
    std::vector<RunningApplication> apps;
    std::map<std::int32_t, std::size_t> index;
    for (const auto& window : windows()) {
        // apps.size() is the slot a new pid is about to take. For a pid already seen, emplace
        // changes nothing and returns the stored slot, which stays valid as the vector grows.
        auto [it, added] = index.emplace(window.pid, apps.size());
        if (added) {
            RunningApplication app;
            app.pid = window.pid;
            app.name = applicationName(window.wmClass, window.wmInstance);
            app.regular = window.regular;
            app.isRecorder = isRecorderProcess(window.pid);
            app.terminated = processGone(window.pid);
            apps.push_back(std::move(app));
        } else {
            // One ordinary window is enough for the application to count as ordinary, and one
            // window with a class to name it: GTK's first window is a class-less leader.
            auto& app = apps[it->second];
            app.regular = app.regular || window.regular;
            if (!app.name) app.name = applicationName(window.wmClass, window.wmInstance);
        }
    }
    return apps;
}

ShareableContent X11Desktop::shareableContent() {
    ShareableContent content;
    for (const auto& app : runningApplications())
        if (!app.terminated && !app.isRecorder) content.applications.push_back({app.pid, app.name.value_or("")});
    // This is a second listing, after the one inside runningApplications(), so a window opened in
    // between may have an owner missing from the applications. Unlike those, windows are not
    // filtered: the recorder's own are included.
    for (const auto& window : windows()) {
        Rect frame{double(window.x), double(window.y), double(window.width), double(window.height)};
        content.windows.push_back({window.pid, window.onScreen, frame});
    }
    for (const auto& display : displays())
        content.displays.push_back(
            {{double(display.x), double(display.y), double(display.width), double(display.height)},
             static_cast<std::int32_t>(display.width),
             static_cast<std::int32_t>(display.height)});
    return content;
}

}  // namespace recorder
