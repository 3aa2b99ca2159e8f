/*
 * Builds test calls from synthesised speech whose place in the track is known. Each sentence is
 * made by espeak-ng and sox, trimmed of its quiet edges and kept for the rest of the run, so both
 * track builders share the same samples. One builder lays sentences over a faint hiss; the other
 * sets out a conversation of two voices on a common time line, leaks the client through a room
 * into the closer's track, and notes where each stretch lies. Noise and reflections start from
 * fixed seeds, so the same speech and arguments give the same tracks.
 */
#include "tests/analysis_server/speech_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

#include "tests/support/temp_dir.h"

namespace recorder::testing {
namespace {

constexpr int rate = 16000;
constexpr int loud = 200;

// The directory and the counter are shared without a lock of their own; spokenSentence calls this
// with its mutex held.
std::vector<std::int16_t> speak(const std::string& text, const std::string& voice) {
    static TempDir dir;
    static int count = 0;
    const auto spoken = dir / ("phrase-" + std::to_string(++count) + ".wav");
    const auto raw = dir / ("phrase-" + std::to_string(count) + ".raw");
    // A runtime directory of its own: espeak-ng's sound output, unused with -w, stays off the
    // tests' sound server.
    const auto runtime = dir / "runtime";
    std::filesystem::create_directories(runtime);
    // The XDG convention wants a runtime directory open to its owner only.
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    const std::string command = "env -u PULSE_SERVER XDG_RUNTIME_DIR='" + runtime.string() + "' espeak-ng -v " + voice + " -s 160 -w '" + spoken.string() + "' \"" + text + "\" && sox '" +
                                spoken.string() + "' -r 16000 -c 1 -b 16 -e signed-integer -t raw '" + raw.string() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("espeak-ng or sox failed: " + command);
    const std::string bytes = readAll(raw);
    std::vector<std::int16_t> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) | (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
    // Trimmed at the level the fake recogniser uses, so the stretch it reports starts and ends
    // with the sentence itself. If nothing is loud, first meets last and the result is empty.
    std::size_t first = 0, last = samples.size();
    while (first < last && std::abs(samples[first]) < loud) ++first;
    while (last > first && std::abs(samples[last - 1]) < loud) --last;
    return {samples.begin() + static_cast<std::ptrdiff_t>(first), samples.begin() + static_cast<std::ptrdiff_t>(last)};
}

}  // namespace

// The reference stays good for the rest of the run: nothing is erased, and a std::map does not
// move its elements when others are added. echoCall relies on this to hold four at once.
const std::vector<std::int16_t>& spokenSentence(const std::string& text, const std::string& voice) {
    static std::mutex mutex;
    static std::map<std::pair<std::string, std::string>, std::vector<std::int16_t>> made;
    std::lock_guard lock(mutex);
    auto it = made.find({text, voice});
    // If speak throws, nothing is stored and the next call tries again.
    if (it == made.end()) it = made.emplace(std::pair{text, voice}, speak(text, voice)).first;
    return it->second;
}

// Sentences may come in any order, but one that overlaps an earlier one overwrites it. The spans
// follow the order given.
SpeechTrack speechTrack(const std::vector<PlacedSentence>& sentences, double seconds) {
    SpeechTrack track;
    track.samples.resize(static_cast<std::size_t>(seconds * rate));
    // A faint, steady hiss: a microphone is never digitally silent.
    std::uint32_t state = 12345;
    for (auto& s : track.samples) {
        state = state * 1664525u + 1013904223u;
        // The top five bits give 0 to 31, hence -16 to 15, far below the loud level.
        s = static_cast<std::int16_t>(static_cast<int>(state >> 27) - 16);
    }
    for (const auto& placed : sentences) {
        const auto& spoken = spokenSentence(placed.text);
        const auto start = static_cast<std::size_t>(placed.at * rate);
        // Checked before copying, which would otherwise write past the end. A sentence ending on
        // the last frame fits.
        if (start + spoken.size() > track.samples.size()) throw std::runtime_error("the sentence overruns the track");
        for (std::size_t i = 0; i < spoken.size(); ++i) track.samples[start + i] = spoken[i];
        track.spans.emplace_back(std::int64_t(start) * 1000 / rate, std::int64_t(start + spoken.size()) * 1000 / rate);
    }
    return track;
}

// The closer's length comes first in four bytes, highest first, and the client's WAV is whatever
// follows. A closer's WAV of 32044 bytes starts the body with 00 00 7D 2C.
std::string uploadBody(const std::string& closerWav, const std::string& clientWav) {
    const auto n = static_cast<std::uint32_t>(closerWav.size());
    std::string out{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    return out + closerWav + clientWav;
}

// The order matters: echoCall gives the first and third to the client, the second and fourth to
// the closer.
const std::vector<std::string>& callSentences() {
    static const std::vector<std::string> sentences{
        "Bonjour, merci de prendre le temps de me parler aujourd'hui.",
        "Pouvez-vous me dire ce qui vous pose le plus de difficultés en ce moment.",
        "Le prix me semble un peu élevé pour notre petite équipe.",
        "Je vous envoie la proposition demain matin avant dix heures.",
    };
    return sentences;
}

}  // namespace recorder::testing

namespace recorder::testing {
namespace {

// Sparse reflections under an exponential decay to -60 dB at 200 ms, after the
// direct sound; unit energy.
std::vector<std::pair<std::size_t, double>> roomResponse() {
    std::vector<std::pair<std::size_t, double>> taps{{0, 1.0}};
    std::uint32_t state = 777;
    auto next = [&] { return state = state * 1664525u + 1013904223u; };
    const std::size_t tail = rate / 5;
    for (int i = 0; i < 120; ++i) {
        // From 16 to 3215 frames, so no reflection comes before 1 ms and the direct sound stays
        // first.
        const std::size_t at = rate / 1000 + next() % tail;
        const double sign = next() & 1 ? 1.0 : -1.0;
        // 6.9 is close to ln 1000, so a reflection at 3200 frames has a thousandth of the starting
        // 0.45.
        taps.emplace_back(at, sign * 0.45 * std::exp(-6.9 * double(at) / double(tail)));
    }
    double energy = 0;
    for (auto [at, gain] : taps) energy += gain * gain;
    // Two gains of 3 and 4 would become 0.6 and 0.8. Without this, more reflections would make the
    // echo louder than attenuationDb says.
    for (auto& tap : taps) tap.second /= std::sqrt(energy);
    return taps;
}

// Clamped first because speech and echo together can pass the 16-bit range: 40000 becomes 32767
// instead of wrapping to a negative value.
std::int16_t clipped(double v) { return static_cast<std::int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0))); }

}  // namespace

EchoCall echoCall(int delayMs, double attenuationDb, bool echo, double noiseDbfs) {
    const auto& s = callSentences();
    const auto& client1 = spokenSentence(s[0], otherVoice);
    const auto& closer1 = spokenSentence(s[1]);
    const auto& client2 = spokenSentence(s[2], otherVoice);
    const auto& closer2 = spokenSentence(s[3]);
    EchoCall call;
    // Times on the common time line, in frames.
    const std::size_t offset = std::size_t(call.clientOffsetMs) * rate / 1000;
    // 1.5 s, well over the 0.6 s pause that the fake recogniser bridges, so successive turns stay
    // separate segments.
    const std::size_t gap = rate * 3 / 2;
    // If each sentence lasted 3 s, the client would start at 1 s and 10 s, the closer at 5.5 s and
    // 10.5 s, and the track would end at 14.5 s.
    const std::size_t c1 = rate, k1 = c1 + client1.size() + gap, c2 = k1 + closer1.size() + gap, k2 = c2 + rate / 2;
    const std::size_t length = std::max(c2 + client2.size(), k2 + closer2.size()) + rate;
    auto ms = [](std::size_t frame) { return std::int64_t(frame) * 1000 / rate; };
    // The end takes in the delay and the room's tail. Even at 250 ms that is 450 ms, short of the
    // closer's start 1500 ms later.
    call.clientAlone = {ms(c1), ms(c1 + client1.size()) + delayMs + 200};
    call.closerAlone = {ms(k1), ms(k1 + closer1.size())};
    call.bothCloser = {ms(k2), ms(k2 + closer2.size())};

    std::vector<double> client(length, 0.0), closer(length, 0.0);
    auto place = [](std::vector<double>& track, const std::vector<std::int16_t>& spoken, std::size_t at) {
        for (std::size_t i = 0; i < spoken.size(); ++i) track[at + i] += spoken[i];
    };
    place(client, client1, c1);
    place(client, client2, c2);
    place(closer, closer1, k1);
    place(closer, closer2, k2);
    if (echo) {
        // An amplitude ratio: -20 dB gives 0.1 and -6 dB about 0.5.
        const double gain = std::pow(10.0, attenuationDb / 20.0);
        const std::size_t delay = std::size_t(delayMs) * rate / 1000;
        for (auto [at, tap] : roomResponse())
            for (std::size_t i = 0; i + delay + at < length; ++i) closer[i + delay + at] += gain * tap * client[i];
    }
    // A sum of four uniform draws, near enough to Gaussian.
    std::uint32_t state = 4242;
    // 0 or above means no noise; -60 gives about 33.
    const double noise = noiseDbfs < 0 ? 32768.0 * std::pow(10.0, noiseDbfs / 20.0) : 0.0;
    for (auto& v : closer) {
        double sum = 0;
        // Each draw lies in -0.5 to 0.5 with variance 1/12, so four add up to 1/3. The factor
        // sqrt(3) brings that to 1 and makes noise the RMS level.
        for (int i = 0; i < 4; ++i) sum += double((state = state * 1664525u + 1013904223u) >> 8) / double(1u << 24) - 0.5;
        v += noise * sum * std::sqrt(3.0);
    }
    for (auto v : closer) call.closer.push_back(clipped(v));
    // The client's track: its own faint hiss, from its later start on.
    call.client = speechTrack({}, double(length - offset) / rate).samples;
    // Frame 0 here is frame offset on the common line, so the offset must stay under the client's
    // start at 1 s or the first words are cut. The loop follows the track's real size, which
    // rounding in the seconds could leave a frame short.
    for (std::size_t i = 0; i < call.client.size(); ++i) call.client[i] = clipped(call.client[i] + client[offset + i]);
    return call;
}

}  // namespace recorder::testing
