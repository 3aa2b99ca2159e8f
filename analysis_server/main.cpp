// recorder-analysis-server: transcribes and coaches the application's calls
// through OpenAI-compatible engines that the seller, or the team's IT, runs.
//
//   recorder-analysis-server [--config serveur.ini] [--listen hôte:port] [--check]
//   recorder-analysis-server [--config serveur.ini] --ajouter-vendeur "Nom" | --retirer-vendeur "Nom" | --vendeurs
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis_server/access.h"
#include "analysis_server/access_token.h"
#include "analysis_server/analysis.h"
#include "analysis_server/call_queue.h"
#include "analysis_server/curl_chat_engine.h"
#include "analysis_server/curl_transcription_engine.h"
#include "analysis_server/engine_pool.h"
#include "analysis_server/engine_settings.h"
#include "analysis_server/httplib_analysis_server.h"
#include "analysis_server/openssl_tls_context.h"
#include "analysis_server/seller_file.h"
#include "analysis_server/seller_tokens.h"
#include "analysis_server/webrtc_echo_canceller.h"
#include "model/errors.h"

namespace {

using namespace recorder;

// An engine that failed or did not answer in time is left aside this long while others serve.
constexpr auto engineRest = std::chrono::seconds(60);

// Signal handlers take no context argument, so the server living in main's frame is reached
// through this pointer. It is null outside the time main serves, and the handler tests for that.
HttplibAnalysisServer* running = nullptr;

// Asks the server to stop rather than exiting here, so that main goes on after serve() and its
// locals are destroyed in the normal way.
void stopOnSignal(int) {
    if (running) running->stop();
}

// The link leads to the executable itself, so the default serveur.ini is looked for beside the
// program whatever folder it is launched from. The current folder serves only when the link cannot
// be read.
std::filesystem::path programFolder() {
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::current_path() : self.parent_path();
}

int usage() {
    std::fprintf(stderr,
                 "Usage : recorder-analysis-server [--config serveur.ini] [--listen hôte:port] [--check]\n"
                 "        recorder-analysis-server [--config serveur.ini] --ajouter-vendeur \"Prénom Nom\"\n"
                 "        recorder-analysis-server [--config serveur.ini] --retirer-vendeur \"Prénom Nom\"\n"
                 "        recorder-analysis-server [--config serveur.ini] --vendeurs\n");
    // 2 tells a wrong command line apart from 1, which the rest of this program returns for a
    // failure.
    return 2;
}

const char* verdict(bool works) { return works ? "répond" : "ne répond pas"; }

// The engines of one kind, one per address.
template <class Engine>
std::vector<std::unique_ptr<Engine>> enginesOf(const EngineSettings& settings) {
    std::vector<std::unique_ptr<Engine>> engines;
    // Each engine gets settings narrowed to its own address, in the order of addresses(), which
    // check() relies on to pair answers with addresses. Held by unique_ptr, the engines stay in
    // place while the vector grows, so main can keep raw pointers to them. No address gives an
    // empty vector.
    for (const auto& address : settings.addresses()) engines.push_back(std::make_unique<Engine>(settings.only(address)));
    return engines;
}

std::shared_ptr<TlsContext> tlsOf(const ServerSettings& settings, const std::filesystem::path& config) {
    // The certificate alone decides between HTTP and HTTPS: without one the null result means
    // plain HTTP, even if a private key is set.
    if (settings.certificate.empty()) return nullptr;
    try {
        return TlsContext::load(settings.certificate, settings.privateKey);
    } catch (const RecorderError& error) {
        // The loader knows only the two files, so the lines of the configuration to correct are
        // added here.
        throw RecorderError(std::string(error.what()) + " (lignes « certificat » et « cle_privee » de [serveur] dans " +
                            config.string() + ").");
    }
}

std::string speaks(const ServerSettings& settings) {
    if (settings.certificate.empty()) return "HTTP sans chiffrement";
    return "HTTPS (TLS 1.2 ou plus, certificat " + settings.certificate.string() + ")";
}

// Item i of transcribers or models must be the answer of address i of the same kind. Returns 0
// only when both kinds are configured and each has at least one engine that answers.
int check(const ServerSettings& settings, const std::filesystem::path& config, const std::vector<bool>& transcribers,
          const std::vector<bool>& models) {
    // Loaded only for its exception: a bad certificate or key ends the check through main's catch,
    // before any result is printed.
    tlsOf(settings, config);
    std::printf("Le serveur parle %s sur %s.\n", speaks(settings).c_str(), settings.listen.c_str());
    bool allWell = true;
    // Both kinds go through the same report; the tuples hold pointers, so neither settings nor
    // answers are copied.
    for (auto [name, engine, answers] : {std::tuple{"transcription", &settings.transcription, &transcribers},
                                         std::tuple{"coaching", &settings.coaching, &models}}) {
        const auto addresses = engine->addresses();
        if (addresses.empty()) {
            std::printf("Moteur de %s : non configuré (url vide dans serveur.ini).\n", name);
            // Stricter than a normal start, which goes ahead without this kind of engine and only
            // prints a notice.
            allWell = false;
            continue;
        }
        bool anyWorks = false;
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            const bool works = (*answers)[i];
            // The address is shown, never the key.
            if (addresses.size() == 1) std::printf("Moteur de %s : %s (%s).\n", name, verdict(works), addresses[i].c_str());
            else
                std::printf("Moteur de %s %zu/%zu : %s (%s).\n", name, i + 1, addresses.size(), verdict(works),
                            addresses[i].c_str());
            // One working engine is enough for its kind: with answers {false, true}, anyWorks ends
            // true and allWell is left as it was, though the first address is reported as not
            // answering.
            anyWorks = anyWorks || works;
        }
        allWell = allWell && anyWorks;
    }
    std::printf(allWell ? "Tout fonctionne.\n" : "Le serveur ne pourra pas tout faire : corrige serveur.ini.\n");
    return allWell ? 0 : 1;
}

// Only the hash goes into the roster. The token is printed after change() has written the file, so
// a refused name or a failed write never shows a token that would not work.
int addSellerNamed(SellerFile& file, const std::string& name) {
    const auto issued = issueSellerToken();
    file.change([&](SellerRoster& roster) {
        // A name already present throws here, which leaves change() before it writes.
        addSeller(roster, {sellerName(name), static_cast<std::int64_t>(std::time(nullptr)), issued.hash});
        return true;
    });
    std::printf("Vendeur « %s » ajouté. Son jeton, à lui remettre par un moyen sûr (il ne sera plus jamais affiché) :\n%s\n"
                "Dans l’application : Réglages → adresse du serveur en https://… et ce jeton.\n",
                sellerName(name).c_str(), issued.token.c_str());
    return 0;
}

int removeSellerNamed(SellerFile& file, const std::string& name) {
    // Stored names are trimmed, so the name typed is trimmed the same way before it is compared.
    // When nobody matches, the file is not rewritten.
    if (!file.change([&](SellerRoster& roster) { return removeSeller(roster, sellerName(name)); })) {
        std::fprintf(stderr, "Aucun vendeur nommé « %s ». La liste : --vendeurs\n", sellerName(name).c_str());
        return 1;
    }
    std::printf("Vendeur « %s » retiré : son jeton est refusé dès sa prochaine requête.\n", sellerName(name).c_str());
    return 0;
}

int listSellers(SellerFile& file) {
    // Read without the lock: the file is replaced whole, so this sees the roster from before or
    // after a change, not a half-written one.
    const auto roster = file.read();
    if (roster.sellers.empty()) std::printf("Aucun vendeur. Pour en ajouter un : --ajouter-vendeur \"Prénom Nom\"\n");
    for (const auto& seller : roster.sellers) std::printf("%s — ajouté le %s\n", seller.name.c_str(), addedDate(seller.addedAt).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A chunk's WAV (up to 19 MB) is freed back to the system at once. Left to itself,
    // glibc raises this threshold after the first such free, and each thread's arena
    // then keeps the last chunk it held: +190 MB for a team's twenty calls.
    ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    std::filesystem::path config = programFolder() / "serveur.ini";
    std::optional<std::string> listen, adding, removing;
    bool checkOnly = false, listing = false;
    for (int i = 1; i < argc; ++i) {
        // An option given last without its value fails the i + 1 < argc test, matches none of the
        // later branches and ends in usage().
        if (!std::strcmp(argv[i], "--config") && i + 1 < argc) config = argv[++i];
        else if (!std::strcmp(argv[i], "--listen") && i + 1 < argc) listen = argv[++i];
        else if (!std::strcmp(argv[i], "--check")) checkOnly = true;
        else if (!std::strcmp(argv[i], "--ajouter-vendeur") && i + 1 < argc) adding = argv[++i];
        else if (!std::strcmp(argv[i], "--retirer-vendeur") && i + 1 < argc) removing = argv[++i];
        else if (!std::strcmp(argv[i], "--vendeurs")) listing = true;
        else return usage();
    }
    try {
        // Made absolute so that messages name the full path of the configuration.
        config = std::filesystem::absolute(config);
        ServerSettings settings = readServerSettings(config);
        // The command line wins over the file, and must do so before the check or the bind uses
        // the address.
        if (listen) settings.listen = *listen;
        SellerFile sellers(settings.sellersFile);
        // Roster commands end here, before any engine is created. If several are given, adding
        // comes before removing, and removing before listing.
        if (adding) return addSellerNamed(sellers, *adding);
        if (removing) return removeSellerNamed(sellers, *removing);
        if (listing) return listSellers(sellers);

        auto transcribers = enginesOf<CurlTranscriptionEngine>(settings.transcription);
        auto models = enginesOf<CurlChatEngine>(settings.coaching);
        // Borrowed pointers: transcribers and models are declared before the pools, so they are
        // destroyed after them.
        std::vector<TranscriptionEngine*> transcriberPointers;
        for (const auto& engine : transcribers) transcriberPointers.push_back(engine.get());
        std::vector<ChatEngine*> modelPointers;
        for (const auto& engine : models) modelPointers.push_back(engine.get());
        if (checkOnly) return check(settings, config, eachAnswers(transcriberPointers), eachAnswers(modelPointers));

        const auto tls = tlsOf(settings, config);
        sellers.read();  // an unreadable roster stops the start, not the first request
        // Without engines the pool stays null, and that null is what Analysis receives for this
        // kind.
        auto transcription = transcribers.empty() ? nullptr
                                                  : std::make_unique<TranscriptionPool>(transcriberPointers, settings.transcription.atOnce,
                                                                                        engineRest);
        auto chat = models.empty() ? nullptr : std::make_unique<ChatPool>(modelPointers, settings.coaching.atOnce, engineRest);
        Analysis analysis(transcription.get(), chat.get(), settings.contextTokens,
                          EchoRemoval{settings.echo, webrtcEchoCanceller});

        const ListenAddress address = listenAddress(settings.listen);
        // Made on the first start and read back from the file on later ones, so the local token
        // survives restarts.
        const std::string token = ensureAccessToken(settings.tokenFile);
        if (!address.loopback() && !tls)
            std::fprintf(stderr, "Attention : le serveur écoute sur %s, hors de cet ordinateur, sans chiffrement : "
                                 "sur le réseau, les jetons et l’audio des appels passent en clair et peuvent être lus. "
                                 "Renseigne certificat et cle_privee dans [serveur].\n",
                         address.host.c_str());
        Access access(token, &sellers);
        // As many calls heard at once as the engines take requests: each call keeps them busy with its two sides.
        CallQueue queue(transcription ? transcription->scheduler().slots() : 1, settings.longestWait);
        HttplibAnalysisServer server(analysis, access, queue, tls);
        // Bound before the handlers are installed and the address is announced, so an address
        // already taken ends with 1 and no listening message.
        if (server.bind(address.host, address.port) < 0) {
            std::fprintf(stderr, "Impossible d’écouter sur %s : l’adresse est-elle déjà prise ?\n", settings.listen.c_str());
            return 1;
        }
        // Set before the handlers are installed, so a signal handled by them finds the server.
        running = &server;
        std::signal(SIGTERM, stopOnSignal);
        std::signal(SIGINT, stopOnSignal);
        std::fprintf(stderr, "Serveur d’analyse à l’écoute sur %s://%s:%d (jeton local dans %s, %zu vendeur(s)).\n",
                     tls ? "https" : "http", address.host.c_str(), address.port, settings.tokenFile.c_str(),
                     sellers.read().sellers.size());
        if (!transcription) std::fprintf(stderr, "Aucun moteur de transcription configuré.\n");
        if (!chat) std::fprintf(stderr, "Aucun moteur de coaching configuré.\n");
        // Holds main here until the server stops; the result becomes the exit code.
        const bool served = server.serve();
        // Cleared before server is destroyed at the end of this block, so a late signal finds null
        // and does nothing.
        running = nullptr;
        return served ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
