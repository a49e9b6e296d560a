// Bytes from the operating system's random source; a source that cannot deliver ends the
// process, since no secret may be made from anything weaker.
#pragma once

#include <cstddef>
#include <cstdint>

namespace backend_lib {

void fillRandom(uint8_t* out, size_t len);

}  // namespace backend_lib
