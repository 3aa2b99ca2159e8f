// A stand-in calling application for the capture tests: one X11 window named
// like a real one, and a tone played by a child `pacat` process, as browsers
// and Electron apps play their sound from helper processes.
//
//   test_calling_app --name whatsapp-test --tone 1000   (--tone 0: a window and no sound)
//   test_calling_app --name whatsapp-test --tone 0 --run PROGRAM ARGS...   (PROGRAM as its sound helper)
//   --x 1100 --y 200 --colour 00c000: where the window is and its colour (before --run)
//   --play FILE --played REPORT: instead of the tone, silence, and FILE (a 16 kHz mono 16-bit WAV) played
//   once at each SIGUSR1; after each, a line in REPORT with the steady clock's time (ns) at which its
//   last sample went to the player (heard a little later, never earlier)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t ending = 0;
volatile sig_atomic_t playsAsked = 0;

void onTerm(int) { ending = 1; }
void onPlay(int) { playsAsked = playsAsked + 1; }

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    auto reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    xcb_atom_t a = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return a;
}

// "whatsapp-test" → "WhatsApp Test"-like class: capitalised words.
std::string classOf(const std::string& instance) {
    std::string result;
    bool start = true;
    for (char c : instance) {
        if (c == '-' || c == '_') {
            result += ' ';
            start = true;
        } else {
            result += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
            start = false;
        }
    }
    return result;
}

struct Placement {
    std::int16_t x = 100, y = 100;
    std::optional<std::uint32_t> colour;
};

xcb_connection_t* openWindow(const std::string& name, const Placement& placement) {
    // A server just started may have its socket before it accepts clients: try for a few seconds.
    xcb_connection_t* c = nullptr;
    for (int attempt = 0; attempt < 50; ++attempt) {
        c = xcb_connect(nullptr, nullptr);
        if (!xcb_connection_has_error(c)) break;
        xcb_disconnect(c);
        c = nullptr;
        ::usleep(100000);
    }
    if (!c) {
        std::fprintf(stderr, "test_calling_app: no X server\n");
        return nullptr;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t background = placement.colour.value_or(0);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, placement.x, placement.y, 640, 480, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, placement.colour ? XCB_CW_BACK_PIXEL : 0,
                      placement.colour ? &background : nullptr);
    std::string wmClass = name + '\0' + classOf(name) + '\0';
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, wmClass.size(),
                        wmClass.data());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, name.size(),
                        name.data());
    std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_map_window(c, window);
    xcb_flush(c);
    return c;
}

// A child pacat playing what we write into its standard input.
pid_t startPlayer(int& input, int rate) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return -1;
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipeEnds[0], 0);
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        const std::string rateOption = "--rate=" + std::to_string(rate);
        ::execlp("pacat", "pacat", "--playback", "--raw", "--format=s16le", rateOption.c_str(), "--channels=1",
                 "--latency-msec=50", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeEnds[0]);
    input = pipeEnds[1];
    return child;
}

// The samples of a 16-bit mono WAV file (its header skipped).
std::vector<std::int16_t> samplesOf(const char* file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::int16_t> samples;
    for (std::size_t i = 44; i + 1 < bytes.size(); i += 2)
        samples.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                                    (static_cast<std::uint8_t>(bytes[i + 1]) << 8)));
    return samples;
}

std::int64_t steadyNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
    std::string name = "whatsapp-test";
    double tone = 1000;
    char** helper = nullptr;
    const char* playFile = nullptr;
    const char* playedReport = nullptr;
    Placement placement;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--run") == 0) {
            helper = argv + i + 1;
            break;
        }
        if (std::strcmp(argv[i], "--name") == 0) name = argv[i + 1];
        if (std::strcmp(argv[i], "--tone") == 0) tone = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--play") == 0) playFile = argv[i + 1];
        if (std::strcmp(argv[i], "--played") == 0) playedReport = argv[i + 1];
        if (std::strcmp(argv[i], "--x") == 0) placement.x = static_cast<std::int16_t>(std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--y") == 0) placement.y = static_cast<std::int16_t>(std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--colour") == 0)
            placement.colour = static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 16));
    }
    struct sigaction action {};
    action.sa_handler = onTerm;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // A play asked for while a write waits must not cut that write short.
    struct sigaction play {};
    play.sa_handler = onPlay;
    play.sa_flags = SA_RESTART;
    ::sigaction(SIGUSR1, &play, nullptr);

    xcb_connection_t* connection = openWindow(name, placement);
    if (!connection) return 2;

    pid_t player = -1;
    int input = -1;
    std::vector<std::int16_t> sound;
    if (playFile) {
        sound = samplesOf(playFile);
        player = startPlayer(input, 16000);
        // A pipe of one page: a write returns when the player has taken all but 128 ms of what
        // came before, so the time of a write is close to the time its sound is played.
        ::fcntl(input, F_SETPIPE_SZ, 4096);
    } else if (tone > 0) {
        player = startPlayer(input, 48000);
    }
    pid_t helperProcess = -1;
    if (helper) {
        helperProcess = ::fork();
        if (helperProcess == 0) {
            ::execv(helper[0], helper);
            ::_exit(127);
        }
    }

    // Writes block while pacat's buffer is full, so the tone is paced by the sound server.
    std::vector<std::int16_t> block(480);
    std::uint64_t n = 0;
    sig_atomic_t playsDone = 0;
    std::size_t playing = sound.size();  // where the file is at; its size when not playing
    while (!ending) {
        if (playFile && player > 0) {
            block.assign(160, 0);  // 10 ms
            if (playing == sound.size() && playsDone < playsAsked) {
                ++playsDone;
                playing = 0;
            }
            const bool playingBefore = playing < sound.size();
            for (auto& sample : block)
                if (playing < sound.size()) sample = sound[playing++];
            if (::write(input, block.data(), block.size() * 2) < 0 && errno != EINTR) break;
            if (playingBefore && playing == sound.size() && playedReport) {
                const std::string line = std::to_string(steadyNanoseconds()) + "\n";
                const int report = ::open(playedReport, O_WRONLY | O_CREAT | O_APPEND, 0644);
                if (report >= 0) {
                    if (::write(report, line.data(), line.size()) < 0) std::perror("test_calling_app: report");
                    ::close(report);
                }
            }
        } else if (player > 0) {
            for (auto& sample : block)
                sample = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * tone * double(n++) / 48000.0));
            if (::write(input, block.data(), block.size() * 2) < 0 && errno != EINTR) break;
        } else {
            ::usleep(20000);
        }
    }
    if (player > 0) {
        ::close(input);
        ::kill(player, SIGTERM);
        ::waitpid(player, nullptr, 0);
    }
    if (helperProcess > 0) {
        ::kill(helperProcess, SIGTERM);
        ::waitpid(helperProcess, nullptr, 0);
    }
    xcb_disconnect(connection);
    return 0;
}
