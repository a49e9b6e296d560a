#include "TerminalEcho.h"

#include <signal.h>
#include <unistd.h>

#include <iterator>

namespace {

// Signals whose default action ends the process while a secret is being typed.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Read by the signal handler, so plain data set before the handlers are installed.
int gEchoFd = -1;
struct termios gSavedTerminal;
struct sigaction gOldActions[std::size(kEndingSignals)];

void RestoreActions() {
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
        sigaction(kEndingSignals[i], &gOldActions[i], nullptr);
    }
}

// Only async-signal-safe calls: put the terminal back, then let the signal take its usual course.
void RestoreAndRaise(int signal) {
    tcsetattr(gEchoFd, TCSANOW, &gSavedTerminal);
    RestoreActions();
    raise(signal);
}

}  // namespace

CTerminalEchoOff::CTerminalEchoOff(int fd) {
    struct termios quiet;
    if (!isatty(fd) || tcgetattr(fd, &gSavedTerminal) != 0) return;
    quiet = gSavedTerminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    gEchoFd = fd;
    struct sigaction restore = {};
    restore.sa_handler = RestoreAndRaise;
    sigemptyset(&restore.sa_mask);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
        sigaction(kEndingSignals[i], &restore, &gOldActions[i]);
    }
    // Input typed ahead was echoed already: drop it rather than take it as the secret.
    if (tcsetattr(fd, TCSAFLUSH, &quiet) != 0) {
        RestoreActions();
        return;
    }
    mActive = true;
}

CTerminalEchoOff::~CTerminalEchoOff() {
    if (!mActive) return;
    tcsetattr(gEchoFd, TCSANOW, &gSavedTerminal);
    RestoreActions();
}
