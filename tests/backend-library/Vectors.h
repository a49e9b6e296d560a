// Reads the known-answer files of the shared vector folder at test time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace backend_test {

inline nlohmann::json loadVectors(const std::string& name) {
    std::ifstream in(std::string(BRENX_VECTORS_DIR) + "/" + name);
    if (!in) throw std::runtime_error("missing vector file " + name);
    return nlohmann::json::parse(in);
}

inline std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

inline std::vector<uint8_t> bytesOf(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

template <size_t N>
std::vector<uint8_t> fieldBytes(const uint8_t (&field)[N], size_t len = N) {
    return std::vector<uint8_t>(field, field + len);
}

template <size_t N>
void fillField(uint8_t (&field)[N], const std::vector<uint8_t>& bytes) {
    ASSERT_LE(bytes.size(), N);
    std::fill(field, field + N, 0);
    std::copy(bytes.begin(), bytes.end(), field);
}

}  // namespace backend_test
