/*
 * Climbs from one process to the topmost one that still belongs to the same application, and
 * recognises the names of session programs, shells and sound tools. The walk moves up one parent
 * at a time, and before each step isSessions decides whether that parent is off limits. That check
 * may read further up by itself, because a shell is judged by what runs it. Everything known of a
 * process comes from the caller's lookup, and each call reads it afresh, so a process can vanish
 * between two steps.
 */
#include "capture/applications/application_process.h"

#include <algorithm>
#include <iterator>

namespace recorder {
namespace {

// Bounded walks: process trees are shallow, and ids reused mid-walk cannot loop us.
constexpr int deepestTree = 128;

// Names are compared whole and case-sensitively with the executable's file name: "Hyprland"
// matches, "hyprland" does not.
constexpr std::string_view sessionPrograms[] = {
    // service managers and the bus
    "systemd", "init", "runit", "runsv", "s6-svscan", "s6-supervise", "dinit", "supervisord",
    "dbus-daemon", "dbus-broker", "dbus-broker-launch", "dbus-run-session", "dbus-launch",
    // compositors, desktop shells and window managers
    "gnome-shell", "mutter", "kwin_wayland", "kwin_wayland_wrapper", "kwin_x11", "plasmashell", "sway",
    "weston", "Hyprland", "labwc", "wayfire", "river", "niri", "cage", "cosmic-comp", "gamescope",
    "Xwayland", "Xorg", "Xvfb", "xfwm4", "xfce4-panel", "openbox", "i3", "awesome", "marco", "muffin",
    "cinnamon", "budgie-wm", "budgie-panel", "mate-panel", "lxpanel", "lxqt-panel", "waybar",
    // session managers and logins
    "gnome-session-binary", "gnome-session-ctl", "gnome-session-service", "ksmserver", "startplasma-wayland",
    "startplasma-x11", "plasma_session", "xfce4-session", "lxsession", "lxqt-session", "mate-session",
    "cinnamon-session", "xinit", "gdm-wayland-session", "gdm-x-session", "sddm-helper", "lightdm", "login",
    "sshd", "su", "sudo", "runuser", "ssh-agent", "systemd-run",
    // terminals and multiplexers
    "gnome-terminal-server", "gnome-terminal", "kgx", "ptyxis", "ptyxis-agent", "konsole", "xterm", "uxterm",
    "urxvt", "urxvtd", "rxvt", "kitty", "alacritty", "foot", "footclient", "wezterm-gui", "wezterm-mux-server",
    "tilix", "terminator", "xfce4-terminal", "lxterminal", "mate-terminal", "qterminal", "st", "sakura",
    "terminology", "guake", "tilda", "yakuake", "blackbox", "contour", "tmux", "screen", "zellij", "script",
    // launchers
    "rofi", "dmenu", "wofi", "fuzzel", "bemenu", "krunner", "albert", "ulauncher", "gtk-launch", "kioclient",
    "kioclient5", "kde-open", "kde-open5", "gio",
};

constexpr std::string_view shellPrograms[] = {
    "sh", "bash", "dash", "zsh", "fish", "ksh", "ksh93", "mksh", "oksh", "yash", "tcsh", "csh", "nu", "elvish",
    "busybox",
};

// Tools that play or record sound for whoever runs them.
constexpr std::string_view soundTools[] = {
    "paplay", "pacat", "parec", "parecord", "pamon", "pw-play", "pw-cat", "pw-record", "pw-cli", "aplay",
    "arecord", "speaker-test", "ffplay", "sox", "play", "rec", "gst-launch-1.0", "mpg123",
};

bool among(std::string_view program, const auto& programs) {
    return std::find(std::begin(programs), std::end(programs), program) != std::end(programs);
}

// Whether the walk must not go into this process: the session's, another user's, gone, or
// hidden. A shell is the session's when what runs it is.
bool isSessions(std::int32_t pid, std::uint32_t user, const std::set<std::int32_t>& session,
                const ProcessLookup& lookup) {
    // Only a shell leads to another turn. For kitty > bash > player, bash is asked about, then
    // kitty, which is the session's, so the player stays the top. For editor > sh > player, the
    // editor is neither session nor shell, so the walk may pass through sh.
    for (int depth = 0; depth < deepestTree; ++depth) {
        // The set is tested before the lookup, so what started the recorder stops the walk
        // whatever its name is.
        if (pid <= 1 || session.count(pid)) return true;
        auto facts = lookup(pid);
        if (!facts || facts->user != user || isSessionProgram(facts->program)) return true;
        if (!isShellProgram(facts->program)) return false;
        pid = facts->parent;
    }
    // Nothing but shells up to the bound: counted as the session's, which ends the caller's walk.
    return true;
}

}  // namespace

bool isSessionProgram(std::string_view program) { return among(program, sessionPrograms); }

bool isShellProgram(std::string_view program) { return among(program, shellPrograms); }

std::int32_t applicationProcess(std::int32_t pid, std::uint32_t user, const std::set<std::int32_t>& session,
                                const ProcessLookup& lookup) {
    auto facts = lookup(pid);
    if (!facts) return 0;
    // Here facts describes pid, and the two move up together.
    for (int depth = 0; depth < deepestTree; ++depth) {
        if (isSessions(facts->parent, user, session, lookup)) return pid;
        auto parent = lookup(facts->parent);
        if (!parent) return pid;  // ended between two reads
        // pid must take the parent's id before facts is overwritten with the parent's own facts.
        pid = facts->parent;
        facts = std::move(parent);
    }
    return pid;
}

// A name equal to the binary adds nothing to it, so it counts as generic too. The two ALSA names
// are matched by their beginning because the bracket holds text that varies.
bool isGenericSoundName(std::string_view name, std::string_view binary) {
    return name.empty() || name == binary || among(name, soundTools) || name.starts_with("ALSA plug-in [") ||
           name.starts_with("PipeWire ALSA [") || name == "GStreamer";
}

}  // namespace recorder
