/*
 * Keeps server tokens in the desktop keyring through libsecret's blocking calls. All three methods
 * use the same schema and endpoint attribute, so a token stored by one is found by the others, and
 * failures become PlatformError.
 */
#include "controller/libsecret_keyring.h"

#include <libsecret/secret.h>

#include "model/errors.h"

namespace recorder {
namespace {

const SecretSchema* schema() {
    // The name and attribute take part in every lookup: changing either would leave stored tokens
    // unfound. The null entry ends the attribute list.
    static const SecretSchema instance = {
        "fr.vantilmore.Recorder.ServerToken",
        SECRET_SCHEMA_NONE,
        {{"endpoint", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SecretSchemaAttributeType(0)}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &instance;
}

void check(GError* error) {
    if (!error) return;
    // Copied first, because freeing the error frees its message.
    std::string message = error->message;
    g_error_free(error);
    throw PlatformError(message);
}

}  // namespace

std::optional<std::string> LibsecretKeyring::token(const std::string& endpoint) {
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "endpoint", endpoint.c_str(), nullptr);
    // Must come before the null test: null without an error means that no token is stored.
    check(error);
    if (!found) return std::nullopt;
    std::string token = found;
    secret_password_free(found);
    return token;
}

void LibsecretKeyring::storeToken(const std::string& endpoint, const std::string& token) {
    GError* error = nullptr;
    std::string label = "Recorder Vantilmore · jeton du serveur d’analyse (" + endpoint + ")";
    // Storing again for the same endpoint replaces the earlier token.
    secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), token.c_str(), nullptr, &error,
                               "endpoint", endpoint.c_str(), nullptr);
    check(error);
}

void LibsecretKeyring::forgetToken(const std::string& endpoint) {
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "endpoint", endpoint.c_str(), nullptr);
    check(error);
}

}  // namespace recorder
