#pragma once

#include <termios.h>

// Switches a terminal's echo off while it lives, for reading a secret: the typed characters are
// not shown, the line end still is. A descriptor that is not a terminal is left alone. If the
// process is ended by a signal meanwhile, the terminal's echo is switched back on first, so the
// user's shell is not left blind.
class CTerminalEchoOff {
public:
    explicit CTerminalEchoOff(int fd);
    ~CTerminalEchoOff();
    CTerminalEchoOff(const CTerminalEchoOff&) = delete;
    CTerminalEchoOff& operator=(const CTerminalEchoOff&) = delete;

    // Whether echo was switched off (the descriptor is a terminal).
    bool Active() const { return mActive; }

private:
    bool mActive = false;
};
