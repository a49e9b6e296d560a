#pragma once

// Reading the known-answer vector files for the backend client's tests.

#include <cstdint>
#include <string>
#include <vector>

#include "fixtures/VectorFiles.h"

namespace relay_vectors {

using test_vectors::FromHex;
using test_vectors::Load;

inline std::string BytesText(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace relay_vectors
