// Reads the known-answer files of tests/fixtures/vectors at test time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fixtures/VectorFiles.h"

namespace backend_test {

// A copy, so that a test may look up keys freely.
inline nlohmann::json loadVectors(const std::string& name) { return test_vectors::Load(name); }

inline std::vector<uint8_t> fromHex(const std::string& hex) { return test_vectors::FromHex(hex); }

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
