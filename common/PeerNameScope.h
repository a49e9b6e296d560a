#pragma once

#include <string>

// Names the peer whose tunnel the calling thread works on, for the WireGuard engine's log hook,
// for the duration of one engine call. Kept per thread: the engine calls the hook on the thread
// that called into it, and two engines may run loops side by side.
class PeerNameScope {
public:
    explicit PeerNameScope(const std::string& name);
    ~PeerNameScope();
    PeerNameScope(const PeerNameScope&) = delete;
    PeerNameScope& operator=(const PeerNameScope&) = delete;

    // The peer named on this thread; empty outside any scope.
    static const std::string& Current();
};
