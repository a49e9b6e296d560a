#pragma once

// Reading the known-answer vector files for the backend client's tests.

#include <cstdint>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace relay_vectors {

// Parsed once per file and kept, so a loop may iterate straight over a part of it.
inline const nlohmann::json& Load(const std::string& file) {
    static std::map<std::string, nlohmann::json> cache;
    auto it = cache.find(file);
    if (it == cache.end()) {
        std::ifstream in(std::string(BRENX_VECTORS_DIR) + "/" + file);
        it = cache.emplace(file, nlohmann::json::parse(in)).first;
    }
    return it->second;
}

inline std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

inline std::string BytesText(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace relay_vectors
