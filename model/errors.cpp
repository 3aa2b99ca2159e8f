#include "model/errors.h"

#include <cstring>

namespace recorder {

std::string describe(const std::exception& error) { return error.what(); }

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return describe(e);
    } catch (...) {
        return "Erreur inconnue.";
    }
}

PlatformError systemError(int errnum) {
    char buffer[256];
    // GNU strerror_r returns the text, localised through the user's locale when available.
    const char* text = strerror_r(errnum, buffer, sizeof buffer);
    return PlatformError(text);
}

}  // namespace recorder
