// Base64 texts of the backend protocol: URL-safe without padding (strict on reading) and the
// standard padded form that only the Authorization header uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace backend_lib {

std::string encodeBase64Url(const uint8_t* data, size_t len);

// Refuses the whole text on any character outside the alphabet, a length that leaves a
// remainder of 1 modulo 4, or non-zero bits in the last character that carry no data.
bool decodeBase64Url(const uint8_t* text, size_t len, std::vector<uint8_t>& out);

std::string encodeBase64Standard(const uint8_t* data, size_t len);

}  // namespace backend_lib
