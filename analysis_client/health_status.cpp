/*
 * Reads the health answer strictly: broken JSON, a root that is not an object or a member that is
 * not a boolean each throw, and nothing partial is returned.
 */
#include "analysis_client/health_status.h"

#include <simdjson.h>

#include "model/errors.h"

namespace recorder {

template <>
HealthStatus decode<HealthStatus>(std::string_view json) {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(json.data(), json.size(), true).get(root)) {
        throw DecodingError("Donnée JSON illisible.");
    }
    simdjson::dom::object object;
    if (root.get_object().get(object)) {
        throw DecodingError("Donnée JSON invalide : « health » n’est pas un objet.");
    }
    HealthStatus status;
    for (auto field : object) {
        bool value = false;
        if (field.value.get_bool().get(value))
            throw DecodingError("Donnée JSON invalide : « " + std::string(field.key) + " » n’est pas un booléen.");
        // emplace keeps the first value when a key is repeated.
        status.members.emplace(std::string(field.key), value);
    }
    return status;
}

}  // namespace recorder
