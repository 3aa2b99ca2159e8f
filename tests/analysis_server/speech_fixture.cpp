#include "tests/analysis_server/speech_fixture.h"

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

std::vector<std::int16_t> speak(const std::string& text) {
    static TempDir dir;
    static int count = 0;
    const auto spoken = dir / ("phrase-" + std::to_string(++count) + ".wav");
    const auto raw = dir / ("phrase-" + std::to_string(count) + ".raw");
    const std::string command = "espeak-ng -v fr -s 160 -w '" + spoken.string() + "' \"" + text + "\" && sox '" +
                                spoken.string() + "' -r 16000 -c 1 -b 16 -e signed-integer -t raw '" + raw.string() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("espeak-ng or sox failed: " + command);
    const std::string bytes = readAll(raw);
    std::vector<std::int16_t> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) | (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
    std::size_t first = 0, last = samples.size();
    while (first < last && std::abs(samples[first]) < loud) ++first;
    while (last > first && std::abs(samples[last - 1]) < loud) --last;
    return {samples.begin() + static_cast<std::ptrdiff_t>(first), samples.begin() + static_cast<std::ptrdiff_t>(last)};
}

}  // namespace

const std::vector<std::int16_t>& spokenSentence(const std::string& text) {
    static std::mutex mutex;
    static std::map<std::string, std::vector<std::int16_t>> made;
    std::lock_guard lock(mutex);
    auto it = made.find(text);
    if (it == made.end()) it = made.emplace(text, speak(text)).first;
    return it->second;
}

SpeechTrack speechTrack(const std::vector<PlacedSentence>& sentences, double seconds) {
    SpeechTrack track;
    track.samples.resize(static_cast<std::size_t>(seconds * rate));
    // A faint, steady hiss: a microphone is never digitally silent.
    std::uint32_t state = 12345;
    for (auto& s : track.samples) {
        state = state * 1664525u + 1013904223u;
        s = static_cast<std::int16_t>(static_cast<int>(state >> 27) - 16);
    }
    for (const auto& placed : sentences) {
        const auto& spoken = spokenSentence(placed.text);
        const auto start = static_cast<std::size_t>(placed.at * rate);
        if (start + spoken.size() > track.samples.size()) throw std::runtime_error("the sentence overruns the track");
        for (std::size_t i = 0; i < spoken.size(); ++i) track.samples[start + i] = spoken[i];
        track.spans.emplace_back(std::int64_t(start) * 1000 / rate, std::int64_t(start + spoken.size()) * 1000 / rate);
    }
    return track;
}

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
