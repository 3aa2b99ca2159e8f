/*
 * Turns an ini settings file into a ServerSettings, parsing it with GLib. Defaults are set first
 * and returned as they are when there is no file; otherwise section and key names are checked
 * before a value is read, then the values found replace the defaults. A small reader class wraps
 * the parsed file and does the checks, and a bad setting ends the load with a RecorderError rather
 * than a partial result.
 */
#include <glib.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>

#include "analysis_server/engine_settings.h"
#include "model/errors.h"

namespace recorder {
namespace {

// Drops the reference that g_key_file_new() handed out, which frees the parsed file on each way
// out, exceptions included.
struct KeyFileDeleter {
    void operator()(GKeyFile* file) const { g_key_file_unref(file); }
};

// The lists GLib returns own their strings, so g_strfreev must free both; g_free would release the
// outer array only.
struct StrvDeleter {
    void operator()(gchar** list) const { g_strfreev(list); }
};

// Every setting serveur.ini may hold; anything else is a typing mistake that would silently be ignored.
const std::map<std::string, std::set<std::string>>& knownSettings() {
    // Static, so the lambda below can use it without a capture.
    static const std::set<std::string> engine{"url", "modele", "langue", "cle_fichier", "cle_variable",
                                              "delai_minimum", "delai_par_seconde", "simultanes"};
    static const std::map<std::string, std::set<std::string>> known{
        {"serveur", {"ecoute", "jeton", "certificat", "cle_privee", "vendeurs", "attente_maximale"}},
        {"transcription", engine},
        {"coaching", [] {
             // Works on a copy: "contexte" is accepted under [coaching] but still refused under
             // [transcription].
             auto keys = engine;
             keys.insert("contexte");
             return keys;
         }()},
        {"analyse", {"annulation_echo"}},
    };
    return known;
}

// Borrows the parsed key file without owning it, so the GKeyFile must outlive this object. The
// path serves for error messages and as the base of relative paths.
class Settings {
public:
    Settings(GKeyFile* keys, std::filesystem::path file) : keys_(keys), file_(std::move(file)) {}

    // A missing key gives nullopt, while "key =" gives an empty string; callers decide whether the
    // two differ. GLib's buffer is copied, then freed here.
    std::optional<std::string> entry(const char* group, const char* key) const {
        gchar* value = g_key_file_get_string(keys_, group, key, nullptr);
        if (!value) return std::nullopt;
        std::string text = value;
        g_free(value);
        return text;
    }

    // Being noreturn, it lets callers use the value right after a failed check without a return of
    // their own.
    [[noreturn]] void refuse(const char* group, const char* key, const std::string& value, const std::string& expected) const {
        throw RecorderError("Réglage invalide dans " + file_.string() + ", à la ligne " + settingLine(group, key, value) +
                            " : " + expected);
    }

    // Missing or empty gives nullopt, so the caller's default stays. The whole text must be a
    // number no smaller than `least`: with least 1, "90" gives 90, while "0", "90s" and "1.5" are
    // refused.
    std::optional<long long> whole(const char* group, const char* key, long long least, const std::string& expected) const {
        auto text = entry(group, key);
        if (!text || text->empty()) return std::nullopt;
        char* end = nullptr;
        // strtoll sets errno on overflow but never clears it, so a stale ERANGE would refuse a
        // good number.
        errno = 0;
        const long long value = std::strtoll(text->c_str(), &end, 10);
        if (end == text->c_str() || *end != '\0' || errno == ERANGE || value < least) refuse(group, key, *text, expected);
        return value;
    }

    void refuseUnknown() const {
        std::unique_ptr<gchar*, StrvDeleter> groups(g_key_file_get_groups(keys_, nullptr));
        // GLib ends both lists with a null pointer, which is what stops these loops.
        for (gchar** group = groups.get(); *group; ++group) {
            const auto known = knownSettings().find(*group);
            if (known == knownSettings().end())
                throw RecorderError("Section inconnue [" + std::string(*group) + "] dans " + file_.string() +
                                    " : les sections sont [serveur], [transcription], [coaching] et [analyse].");
            std::unique_ptr<gchar*, StrvDeleter> keys(g_key_file_get_keys(keys_, *group, nullptr, nullptr));
            for (gchar** key = keys.get(); *key; ++key)
                if (!known->second.count(*key))
                    throw RecorderError("Réglage inconnu dans " + file_.string() + ", à la ligne " +
                                        settingLine(*group, *key, entry(*group, *key).value_or("")) +
                                        " : vérifie son orthographe dans le serveur.ini livré.");
        }
    }

    EngineSettings engine(const char* group) const {
        const auto folder = file_.parent_path();
        EngineSettings settings;
        settings.url = entry(group, "url").value_or("");
        for (const auto& address : settings.addresses())
            if (address.rfind("http://", 0) != 0 && address.rfind("https://", 0) != 0)
                refuse(group, "url", settings.url, "il faut des adresses http:// ou https://, séparées par des virgules.");
        settings.model = entry(group, "modele").value_or("");
        // The default applies only when the key is missing: an empty "langue =" stays empty.
        settings.language = entry(group, "langue").value_or("fr");
        if (auto keyFile = entry(group, "cle_fichier"); keyFile && !keyFile->empty()) settings.keyFile = folder / *keyFile;
        settings.keyVariable = entry(group, "cle_variable").value_or("");
        if (auto seconds = whole(group, "delai_minimum", 1, "un nombre de secondes."))
            settings.shortestBudget = std::chrono::seconds(*seconds);
        if (auto perSecond = entry(group, "delai_par_seconde"); perSecond && !perSecond->empty()) {
            char* end = nullptr;
            const double factor = std::strtod(perSecond->c_str(), &end);
            // Written as !(factor > 0) so that "nan", which strtod accepts, is refused along with
            // zero and negatives.
            if (*end != '\0' || !(factor > 0)) refuse(group, "delai_par_seconde", *perSecond, "un nombre positif.");
            settings.budgetPerAudioSecond = factor;
        }
        if (auto atOnce = whole(group, "simultanes", 1, "un nombre de requêtes d’au moins 1."))
            settings.atOnce = static_cast<std::size_t>(*atOnce);
        return settings;
    }

private:
    GKeyFile* keys_;
    std::filesystem::path file_;
};

}  // namespace

ServerSettings readServerSettings(const std::filesystem::path& file) {
    const auto folder = file.parent_path();
    ServerSettings settings;
    settings.tokenFile = folder / ".recorder-token";
    settings.sellersFile = folder / "vendeurs.json";
    // With an error code, exists() returns false instead of throwing, so a path that cannot be
    // examined also yields the defaults.
    std::error_code missing;
    if (!std::filesystem::exists(file, missing)) return settings;

    std::unique_ptr<GKeyFile, KeyFileDeleter> keys(g_key_file_new());
    GError* error = nullptr;
    if (!g_key_file_load_from_file(keys.get(), file.c_str(), G_KEY_FILE_NONE, &error)) {
        // The message belongs to the GError and must be copied before it is freed.
        std::string reason = error->message;
        g_error_free(error);
        throw RecorderError("Réglages illisibles dans " + file.string() + " · " + reason);
    }
    const Settings read(keys.get(), file);
    read.refuseUnknown();
    if (auto listen = read.entry("serveur", "ecoute"); listen && !listen->empty()) {
        try {
            // Called only for its check; its error is replaced by one that names the file and the
            // setting.
            listenAddress(*listen);
        } catch (const RecorderError&) {
            read.refuse("serveur", "ecoute", *listen, "il faut hôte:port, par exemple 127.0.0.1:8765.");
        }
        settings.listen = *listen;
    }
    // Joined to the settings file's folder, not the working directory; an absolute path replaces
    // that folder.
    if (auto token = read.entry("serveur", "jeton"); token && !token->empty()) settings.tokenFile = folder / *token;
    if (auto sellers = read.entry("serveur", "vendeurs"); sellers && !sellers->empty()) settings.sellersFile = folder / *sellers;
    const auto certificate = read.entry("serveur", "certificat").value_or("");
    const auto privateKey = read.entry("serveur", "cle_privee").value_or("");
    // True when exactly one of the pair is given; the message then points at the one present,
    // since the other has no line.
    if (certificate.empty() != privateKey.empty()) {
        if (certificate.empty()) read.refuse("serveur", "cle_privee", privateKey, "il faut aussi le certificat (certificat = …).");
        read.refuse("serveur", "certificat", certificate, "il faut aussi sa clé privée (cle_privee = …).");
    }
    if (!certificate.empty()) {
        settings.certificate = folder / certificate;
        settings.privateKey = folder / privateKey;
    }
    if (auto wait = read.whole("serveur", "attente_maximale", 1, "un nombre de secondes."))
        settings.longestWait = std::chrono::seconds(*wait);
    settings.transcription = read.engine("transcription");
    settings.coaching = read.engine("coaching");
    // Read here because engine() serves both sections and only [coaching] has this key; 1024
    // passes, 1023 is refused.
    if (auto tokens = read.whole("coaching", "contexte", 1024, "un nombre de jetons d’au moins 1024."))
        settings.contextTokens = static_cast<std::size_t>(*tokens);
    // Matched exactly, so "Oui" is refused; an empty value keeps the default.
    if (auto echo = read.entry("analyse", "annulation_echo"); echo && !echo->empty()) {
        if (*echo == "auto") settings.echo = EchoSetting::automatic;
        else if (*echo == "oui") settings.echo = EchoSetting::on;
        else if (*echo == "non") settings.echo = EchoSetting::off;
        else read.refuse("analyse", "annulation_echo", *echo, "il faut auto, oui ou non.");
    }
    return settings;
}

}  // namespace recorder
