#!/usr/bin/env bash
# Runs a command with the services the tests use, each private to this run:
# an X server (Xvfb) and a sound server with a null sink as the speaker and a
# sine source as the microphone. Stops them afterwards.
# A service that cannot start is reported; the tests that need it then skip.
#   with-services.sh [--sound pulseaudio|pipewire] [--wayland] [--record-usage DIR] COMMAND...
# --sound chooses the sound server: the PulseAudio daemon (the default), or PipeWire with
# WirePlumber and its PulseAudio server, as today's desktops run them.
# --wayland (with --sound pipewire) adds a Wayland session beside the X server: headless mutter,
# which casts its screen into PipeWire, and the test ScreenCast portal in front of it. Its
# display is named in RECORDER_TEST_WAYLAND_DISPLAY, not WAYLAND_DISPLAY: the other tests stay on X11.
# --record-usage writes into DIR the GStreamer plugins loaded and the programs run,
# for scripts/check-packages.sh.
set -uo pipefail

# A session bus of this run, for the desktop's keyring below.
if [ -z "${RECORDER_SERVICES_BUS:-}" ] && command -v dbus-run-session >/dev/null 2>&1; then
  # GTK would start the accessibility bus on it; the tests do not use it.
  export RECORDER_SERVICES_BUS=1 NO_AT_BRIDGE=1
  exec dbus-run-session -- "$0" "$@"
fi

usage="" sound=pulseaudio wayland=""
while [ $# -gt 0 ]; do
  case "$1" in
    --record-usage) usage=$2; shift 2; mkdir -p "$usage" ;;
    --sound) sound=$2; shift 2 ;;
    --wayland) wayland=1; shift ;;
    *) break ;;
  esac
done

work=$(mktemp -d /tmp/recorder-services-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# X server on the first free display.
for n in $(seq 90 120); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
  Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  xpid=$!
  # Ready once it answers a client, not merely once its socket exists.
  for _ in $(seq 100); do xdpyinfo -display ":$n" >/dev/null 2>&1 && break; sleep 0.1; done
  # The server that answers must be ours: another run may have taken the display meanwhile.
  if xdpyinfo -display ":$n" >/dev/null 2>&1 && [ "$(tr -d ' \n' <"/tmp/.X$n-lock" 2>/dev/null)" = "$xpid" ]; then
    pids+=("$xpid"); export DISPLAY=":$n"; break
  fi
  kill "$xpid" 2>/dev/null
done
[ -n "${DISPLAY:-}" ] || echo "with-services: Xvfb did not start" >&2
# An X11 session, whatever session the caller runs in.
export XDG_SESSION_TYPE=x11
unset WAYLAND_DISPLAY

# The sound server with its own runtime directory, never the user's.
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -p -m 700 "$XDG_RUNTIME_DIR/pulse"
export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
if [ "$sound" = pipewire ]; then
  # The same devices as PipeWire objects; pipewire-pulse serves them to libpulse clients.
  mkdir -p "$work/pipewire/pipewire/pipewire.conf.d"
  cat >"$work/pipewire/pipewire/pipewire.conf.d/recorder-tests.conf" <<PW
context.objects = [
  { factory = adapter args = { factory.name = support.null-audio-sink node.name = speaker
      node.description = Haut-parleur media.class = Audio/Sink audio.position = [ FL FR ] object.linger = true } }
]
# The microphone reads a sine from a pipe, paced by the graph's driver: PipeWire's own test
# source stops for good once a loaded machine makes it miss its timer.
context.modules = [
  { name = libpipewire-module-pipe-tunnel args = { tunnel.mode = source pipe.filename = "$work/microphone.pipe"
      audio.format = S16 audio.rate = 48000 audio.channels = 1 audio.position = [ MONO ]
      stream.props = { node.name = microphone node.description = Micro-test } } }
]
PW
  # WirePlumber needs a session bus: a private one, for the sound server alone.
  bus=$(dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1 2>/dev/null) && pids+=("${bus##*$'\n'}")
  address=${bus%%$'\n'*}
  XDG_CONFIG_HOME="$work/pipewire" pipewire >"$work/pipewire.log" 2>&1 &
  pids+=("$!")
  # WirePlumber and pipewire-pulse try to connect once and give up: on a loaded machine they
  # could come before PipeWire's socket.
  for _ in $(seq 200); do [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break; sleep 0.1; done
  # Its remembered stream settings stay in this run, not shared with other runs.
  XDG_STATE_HOME="$work/pipewire-state" DBUS_SESSION_BUS_ADDRESS=$address wireplumber >"$work/wireplumber.log" 2>&1 &
  pids+=("$!")
  pipewire-pulse >"$work/pipewire-pulse.log" 2>&1 &
  pids+=("$!")
  for _ in $(seq 200); do [ -p "$work/microphone.pipe" ] && break; sleep 0.1; done
  sox -q -n -r 48000 -c 1 -b 16 -e signed -t raw - synth 86400 sine 440 vol 0.5 >"$work/microphone.pipe" 2>/dev/null &
  pids+=("$!")
  for _ in $(seq 200); do pactl info 2>/dev/null | grep -q "Default Source: microphone" && break; sleep 0.1; done
  if ! pactl info 2>/dev/null | grep -q "Default Source: microphone"; then
    echo "with-services: PipeWire did not start" >&2
    cat "$work"/pipewire*.log "$work/wireplumber.log" >&2 2>/dev/null
    unset PULSE_SERVER
  fi
else
  mkdir -p "$work/pulse-state"
  export PULSE_RUNTIME_PATH="$XDG_RUNTIME_DIR/pulse" PULSE_STATE_PATH="$work/pulse-state"
  cat >"$work/default.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$PULSE_RUNTIME_PATH/native
load-module module-null-sink sink_name=speaker sink_properties=device.description=Haut-parleur
load-module module-sine-source source_name=microphone rate=48000 frequency=440
update-source-proplist microphone device.description=Micro-test
set-default-sink speaker
set-default-source microphone
PA
  pulseaudio -n -F "$work/default.pa" --daemonize=no --exit-idle-time=-1 --disallow-exit \
    --use-pid-file=no --log-target=file:"$work/pulse.log" >/dev/null 2>&1 &
  ppid=$!
  for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  if pactl info >/dev/null 2>&1; then pids+=("$ppid"); else
    echo "with-services: PulseAudio did not start" >&2; cat "$work/pulse.log" >&2 2>/dev/null; kill "$ppid" 2>/dev/null
    unset PULSE_SERVER
  fi
fi

# The desktop's keyring: GNOME Keyring's Secret Service on this run's bus, with its own data
# directory and a login keyring unlocked for the run.
if [ -n "${RECORDER_SERVICES_BUS:-}" ] && command -v gnome-keyring-daemon >/dev/null 2>&1; then
  mkdir -p -m 700 "$work/keyring-data"
  printf 'recorder-tests' | XDG_DATA_HOME="$work/keyring-data" gnome-keyring-daemon --foreground --unlock \
    --components=secrets -C "$XDG_RUNTIME_DIR/keyring" >"$work/keyring.log" 2>&1 &
  kpid=$!
  has_keyring() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
      string:org.freedesktop.secrets 2>/dev/null | grep -q true
  }
  for _ in $(seq 50); do has_keyring && break; sleep 0.1; done
  if has_keyring; then pids+=("$kpid"); export RECORDER_TEST_KEYRING=1; else
    echo "with-services: GNOME Keyring did not start" >&2; cat "$work/keyring.log" >&2; kill "$kpid" 2>/dev/null
  fi
fi

if [ -n "$wayland" ] && [ -n "${RECORDER_SERVICES_BUS:-}" ] && [ -S "$XDG_RUNTIME_DIR/pipewire-0" ]; then
  export RECORDER_TEST_WAYLAND_SIZE=1920x1080
  mutter --headless --wayland --no-x11 --virtual-monitor "$RECORDER_TEST_WAYLAND_SIZE" --wayland-display recorder-wayland \
    >"$work/mutter.log" 2>&1 &
  pids+=("$!")
  has_name() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
      string:"$1" 2>/dev/null | grep -q true
  }
  for _ in $(seq 100); do has_name org.gnome.Mutter.ScreenCast && break; sleep 0.1; done
  export RECORDER_TEST_PORTAL_DIR="$work/portal"
  mkdir -p "$RECORDER_TEST_PORTAL_DIR"
  # Debian's Python, whose GObject bindings python3-gi installs, whatever python3 comes first on PATH.
  /usr/bin/python3 "$(dirname "$0")/../tests/support/screen_cast_portal.py" >"$work/portal.log" 2>&1 &
  pids+=("$!")
  for _ in $(seq 100); do has_name org.freedesktop.portal.Desktop && break; sleep 0.1; done
  if has_name org.gnome.Mutter.ScreenCast && has_name org.freedesktop.portal.Desktop; then
    export RECORDER_TEST_WAYLAND_DISPLAY=recorder-wayland
  else
    echo "with-services: the Wayland session did not start" >&2; cat "$work/mutter.log" "$work/portal.log" >&2
  fi
elif [ -n "$wayland" ]; then
  echo "with-services: a Wayland session needs --sound pipewire" >&2
fi

if [ -n "$usage" ]; then
  # A registry built beforehand, so that the log names only the plugins really loaded,
  # not every plugin a registry scan opens.
  export GST_REGISTRY="$work/gst-registry.bin"
  gst-inspect-1.0 >/dev/null 2>&1
  GST_DEBUG=GST_PLUGIN_LOADING:4 GST_DEBUG_NO_COLOR=1 GST_DEBUG_FILE="$usage/gst-%p.log" \
    strace -f -qq --seccomp-bpf -e trace=execve -e signal=none -o "$usage/exec-$$.log" "$@"
else
  "$@"
fi
