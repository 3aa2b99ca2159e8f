// recorder-analysis-server: transcribes and coaches the application's calls
// through OpenAI-compatible engines that the seller already runs.
//
//   recorder-analysis-server [--config serveur.ini] [--listen hôte:port] [--check]
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "analysis_server/access_token.h"
#include "analysis_server/analysis.h"
#include "analysis_server/curl_chat_engine.h"
#include "analysis_server/curl_transcription_engine.h"
#include "analysis_server/engine_settings.h"
#include "analysis_server/httplib_analysis_server.h"
#include "analysis_server/webrtc_echo_canceller.h"

namespace {

using namespace recorder;

HttplibAnalysisServer* running = nullptr;

void stopOnSignal(int) {
    if (running) running->stop();
}

std::filesystem::path programFolder() {
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::current_path() : self.parent_path();
}

int usage() {
    std::fprintf(stderr, "Usage : recorder-analysis-server [--config serveur.ini] [--listen hôte:port] [--check]\n");
    return 2;
}

const char* verdict(bool works) { return works ? "répond" : "ne répond pas"; }

int check(Analysis& analysis, const ServerSettings& settings) {
    auto health = analysis.health();
    bool allWell = true;
    for (auto [name, engine] : {std::pair{"transcription", &settings.transcription}, std::pair{"coaching", &settings.coaching}}) {
        if (!engine->configured()) {
            std::printf("Moteur de %s : non configuré (url vide dans serveur.ini).\n", name);
            allWell = false;
            continue;
        }
        const bool works = health[name];
        // The address is shown, never the key.
        std::printf("Moteur de %s : %s (%s).\n", name, verdict(works), engine->url.c_str());
        allWell = allWell && works;
    }
    std::printf(allWell ? "Tout fonctionne.\n" : "Le serveur ne pourra pas tout faire : corrige serveur.ini.\n");
    return allWell ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path config = programFolder() / "serveur.ini";
    std::optional<std::string> listen;
    bool checkOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--config") && i + 1 < argc) config = argv[++i];
        else if (!std::strcmp(argv[i], "--listen") && i + 1 < argc) listen = argv[++i];
        else if (!std::strcmp(argv[i], "--check")) checkOnly = true;
        else return usage();
    }
    try {
        ServerSettings settings = readServerSettings(std::filesystem::absolute(config));
        if (listen) settings.listen = *listen;
        auto transcription = settings.transcription.configured()
                                 ? std::make_unique<CurlTranscriptionEngine>(settings.transcription) : nullptr;
        auto chat = settings.coaching.configured() ? std::make_unique<CurlChatEngine>(settings.coaching) : nullptr;
        Analysis analysis(transcription.get(), chat.get(), settings.contextTokens,
                          EchoRemoval{settings.echo, webrtcEchoCanceller});
        if (checkOnly) return check(analysis, settings);

        const ListenAddress address = listenAddress(settings.listen);
        const std::string token = ensureAccessToken(settings.tokenFile);
        if (!address.loopback())
            std::fprintf(stderr, "Attention : le serveur écoute sur %s, hors de cet ordinateur ; "
                                 "chaque requête doit porter le jeton de %s.\n",
                         address.host.c_str(), settings.tokenFile.c_str());
        HttplibAnalysisServer server(analysis, token);
        if (server.bind(address.host, address.port) < 0) {
            std::fprintf(stderr, "Impossible d’écouter sur %s : l’adresse est-elle déjà prise ?\n", settings.listen.c_str());
            return 1;
        }
        running = &server;
        std::signal(SIGTERM, stopOnSignal);
        std::signal(SIGINT, stopOnSignal);
        std::fprintf(stderr, "Serveur d’analyse à l’écoute sur http://%s:%d (jeton dans %s).\n", address.host.c_str(),
                     address.port, settings.tokenFile.c_str());
        if (!transcription) std::fprintf(stderr, "Aucun moteur de transcription configuré.\n");
        if (!chat) std::fprintf(stderr, "Aucun moteur de coaching configuré.\n");
        const bool served = server.serve();
        running = nullptr;
        return served ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
