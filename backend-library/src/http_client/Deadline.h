// The time a backend connection has from its first connect attempt to its last response. A
// backend that stalls anywhere in between (a name lookup, a connect, a TLS handshake or an
// answer that trickles in or never ends) would otherwise hold the exchange, and the node that
// waits for it, forever.
#pragma once

#include <chrono>
#include <string>

namespace http_client {

// Enough for a backend that answers at all; the program's exchanges use it.
constexpr std::chrono::milliseconds kConnectionDeadline{30000};

struct Deadline {
    using Clock = std::chrono::steady_clock;

    std::chrono::milliseconds limit{kConnectionDeadline};
    Clock::time_point at{};

    static Deadline startingNow(std::chrono::milliseconds limit) {
        return Deadline{limit, Clock::now() + limit};
    }

    bool passed() const { return Clock::now() >= at; }

    // Rounded up, so that a wait for it never ends just short of it and spins.
    int remainingMs() const {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
        return left > 0 ? int(left) : 0;
    }

    // "Timed out after 30 s in the TLS handshake"
    std::string timedOut(const char* step) const {
        const auto ms = limit.count();
        std::string amount = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s"
                                            : std::to_string(ms) + " ms";
        return "Timed out after " + amount + " in the " + step;
    }
};

}  // namespace http_client
