/*
 * Holds the rules of the roster and its JSON form. Names pass through sellerName() both when a
 * seller is added and when a file is decoded, so the two paths accept the same names, and
 * addSeller() refuses duplicates for both.
 */
#include "analysis_server/seller_roster.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "model/errors.h"

namespace recorder {
namespace {

using nlohmann::json;

// Counted in bytes: an "é" in UTF-8 uses two.
constexpr std::size_t longestName = 100;

bool isHash(const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

std::string sellerName(std::string_view name) {
    const auto first = name.find_first_not_of(" \t");
    if (first == std::string_view::npos) throw RecorderError("Donne le nom du vendeur, par exemple \"Marie Dupont\".");
    // For "  Marie ", first is 2 and the last kept position is 6, so 6 - 2 + 1 = 5 characters
    // remain.
    name = name.substr(first, name.find_last_not_of(" \t") - first + 1);
    if (name.size() > longestName) throw RecorderError("Ce nom de vendeur est trop long (100 caractères au plus).");
    // Without the cast, where char is signed, the bytes of accented UTF-8 letters would be
    // negative and pass for control characters.
    if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        throw RecorderError("Un nom de vendeur tient sur une ligne, sans caractère de contrôle.");
    return std::string(name);
}

void addSeller(SellerRoster& roster, Seller seller) {
    // Trimmed before the comparison, so " Marie" is found to be the same as "Marie".
    seller.name = sellerName(seller.name);
    for (const auto& known : roster.sellers)
        if (known.name == seller.name)
            throw RecorderError("Le vendeur « " + seller.name + " » existe déjà : retire-le d’abord avec --retirer-vendeur.");
    roster.sellers.push_back(std::move(seller));
}

bool removeSeller(SellerRoster& roster, std::string_view name) {
    const auto before = roster.sellers.size();
    std::erase_if(roster.sellers, [&](const Seller& seller) { return seller.name == name; });
    return roster.sellers.size() != before;
}

std::string encodeRoster(const SellerRoster& roster) {
    json sellers = json::array();
    for (const auto& seller : roster.sellers)
        sellers.push_back({{"nom", seller.name}, {"ajoute", seller.addedAt}, {"empreinte", seller.tokenHash}});
    return json{{"vendeurs", sellers}}.dump();
}

SellerRoster decodeRoster(std::string_view text) {
    // With false, bad JSON gives a discarded value instead of an exception, and is_object() then
    // refuses it.
    const json document = json::parse(text, nullptr, false);
    if (!document.is_object() || !document.contains("vendeurs") || !document["vendeurs"].is_array())
        throw DecodingError("il faut un objet avec la liste \"vendeurs\".");
    SellerRoster roster;
    for (const auto& entry : document["vendeurs"]) {
        // Each contains() must come before its []: on a const object, reading an absent key is
        // undefined.
        if (!entry.is_object() || !entry.contains("nom") || !entry["nom"].is_string() || !entry.contains("ajoute") ||
            !entry["ajoute"].is_number_integer() || !entry.contains("empreinte") || !entry["empreinte"].is_string() ||
            !isHash(entry["empreinte"].get<std::string>()))
            throw DecodingError("chaque vendeur a un \"nom\", une date \"ajoute\" et une \"empreinte\" de 64 chiffres hexadécimaux.");
        Seller seller{entry["nom"].get<std::string>(), entry["ajoute"].get<std::int64_t>(), entry["empreinte"].get<std::string>()};
        try {
            // A stored name must already be trimmed; the empty message is never shown, since the
            // catch below replaces it.
            if (sellerName(seller.name) != seller.name) throw RecorderError("");
            addSeller(roster, std::move(seller));
        } catch (const RecorderError&) {
            throw DecodingError("un nom de vendeur est vide, en double ou mal formé.");
        }
    }
    return roster;
}

std::string addedDate(std::int64_t addedAt) {
    const std::time_t time = static_cast<std::time_t>(addedAt);
    std::tm parts{};
    // Fails when the year does not fit in an int.
    if (!::gmtime_r(&time, &parts)) return "?";
    char text[64];
    // Months count from 0 and years from 1900: March 2025 is held as 2 and 125.
    std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d UTC", parts.tm_mday, parts.tm_mon + 1, parts.tm_year + 1900,
                  parts.tm_hour, parts.tm_min);
    return text;
}

}  // namespace recorder
