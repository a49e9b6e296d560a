// Random texts for the keys a node makes itself: the instance key and a server's data key, which
// is the secret of its server link. Every character comes straight from the kernel's random
// source, so a key has the full strength of its length instead of that of a 32-bit seed.
#include <errno.h>
#include <string.h>
#include <sys/random.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ConfigParser.h"

namespace {

// Fills the buffer from getrandom, riding out interrupted and short reads.
bool FillRandom(uint32_t* words, std::size_t count) {
    auto* bytes = reinterpret_cast<unsigned char*>(words);
    std::size_t wanted = count * sizeof(uint32_t);
    std::size_t got = 0;
    while (got < wanted) {
        ssize_t n = getrandom(bytes + got, wanted - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::string CConfigParser::GenerateRandomString(std::size_t count, const std::string& set) {
    if (set.empty()) return {};
    // Words at or above the largest multiple of the set's size are drawn again, so every
    // character of the set is equally likely (a plain modulo would favour the first ones).
    const uint64_t range = uint64_t{std::numeric_limits<uint32_t>::max()} + 1;
    const uint64_t limit = range - range % set.size();
    std::string result;
    result.reserve(count);
    std::vector<uint32_t> words(count + 8);
    while (result.size() < count) {
        if (!FillRandom(words.data(), words.size())) return {};
        for (uint32_t word : words) {
            if (result.size() == count) break;
            if (word >= limit) continue;
            result.push_back(set[word % set.size()]);
        }
    }
    explicit_bzero(words.data(), words.size() * sizeof(uint32_t));
    return result;
}
