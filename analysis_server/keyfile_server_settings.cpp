#include <glib.h>

#include <cstdlib>
#include <memory>

#include "analysis_server/engine_settings.h"
#include "model/errors.h"

namespace recorder {
namespace {

struct KeyFileDeleter {
    void operator()(GKeyFile* file) const { g_key_file_unref(file); }
};

std::optional<std::string> entry(GKeyFile* file, const char* group, const char* key) {
    gchar* value = g_key_file_get_string(file, group, key, nullptr);
    if (!value) return std::nullopt;
    std::string text = value;
    g_free(value);
    return text;
}

EngineSettings engine(GKeyFile* file, const char* group, const std::filesystem::path& folder) {
    EngineSettings settings;
    settings.url = entry(file, group, "url").value_or("");
    settings.model = entry(file, group, "modele").value_or("");
    settings.language = entry(file, group, "langue").value_or("fr");
    if (auto keyFile = entry(file, group, "cle_fichier"); keyFile && !keyFile->empty()) settings.keyFile = folder / *keyFile;
    settings.keyVariable = entry(file, group, "cle_variable").value_or("");
    if (auto budget = entry(file, group, "delai_minimum"); budget && !budget->empty()) {
        char* end = nullptr;
        const long long seconds = std::strtoll(budget->c_str(), &end, 10);
        if (*end != '\0' || seconds < 1)
            throw RecorderError(std::string("Réglage « delai_minimum » invalide dans [") + group + "] : un nombre de secondes.");
        settings.shortestBudget = std::chrono::seconds(seconds);
    }
    if (auto perSecond = entry(file, group, "delai_par_seconde"); perSecond && !perSecond->empty()) {
        char* end = nullptr;
        const double factor = std::strtod(perSecond->c_str(), &end);
        if (*end != '\0' || !(factor > 0))
            throw RecorderError(std::string("Réglage « delai_par_seconde » invalide dans [") + group + "] : un nombre positif.");
        settings.budgetPerAudioSecond = factor;
    }
    return settings;
}

}  // namespace

ServerSettings readServerSettings(const std::filesystem::path& file) {
    const auto folder = file.parent_path();
    ServerSettings settings;
    settings.tokenFile = folder / ".recorder-token";
    std::error_code missing;
    if (!std::filesystem::exists(file, missing)) return settings;

    std::unique_ptr<GKeyFile, KeyFileDeleter> keys(g_key_file_new());
    GError* error = nullptr;
    if (!g_key_file_load_from_file(keys.get(), file.c_str(), G_KEY_FILE_NONE, &error)) {
        std::string reason = error->message;
        g_error_free(error);
        throw RecorderError("Réglages illisibles dans " + file.string() + " · " + reason);
    }
    if (auto listen = entry(keys.get(), "serveur", "ecoute"); listen && !listen->empty()) settings.listen = *listen;
    if (auto token = entry(keys.get(), "serveur", "jeton"); token && !token->empty()) settings.tokenFile = folder / *token;
    settings.transcription = engine(keys.get(), "transcription", folder);
    settings.coaching = engine(keys.get(), "coaching", folder);
    if (auto context = entry(keys.get(), "coaching", "contexte"); context && !context->empty()) {
        char* end = nullptr;
        const long long tokens = std::strtoll(context->c_str(), &end, 10);
        if (*end != '\0' || tokens < 1024)
            throw RecorderError("Réglage « contexte » invalide dans " + file.string() + " : un nombre de jetons d’au moins 1024.");
        settings.contextTokens = static_cast<std::size_t>(tokens);
    }
    if (auto echo = entry(keys.get(), "analyse", "annulation_echo"); echo && !echo->empty()) {
        if (*echo == "auto") settings.echo = EchoSetting::automatic;
        else if (*echo == "oui") settings.echo = EchoSetting::on;
        else if (*echo == "non") settings.echo = EchoSetting::off;
        else
            throw RecorderError("Réglage invalide dans " + file.string() + ", à la ligne « annulation_echo = " + *echo +
                                " » de [analyse] : il faut auto, oui ou non.");
    }
    return settings;
}

}  // namespace recorder
