#include "lib/SecureRandom.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace backend_lib {

void fillRandom(uint8_t* out, size_t len) {
    while (len > 0) {
        ssize_t got = getrandom(out, len, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            std::abort();
        }
        out += got;
        len -= size_t(got);
    }
}

}  // namespace backend_lib
