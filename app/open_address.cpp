/*
 * Compares an address with one fixed scheme and host as plain text.
 */
#include "app/open_address.h"

namespace recorder {

bool opensWindow(std::string_view address) {
    constexpr std::string_view scheme = "recorder-vantilmore:";
    if (address.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = address[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i]) return false;
    }
    std::string_view rest = address.substr(scheme.size());
    // Without a '?', find gives npos and everything stays: "//open?x=1" is cut to "//open", while
    // "//open#a" stays whole and fails.
    rest = rest.substr(0, rest.find('?'));
    return rest == "//open" || rest == "//open/";
}

}  // namespace recorder
