// Loads the settings as main does, then reports them on standard output (never the password:
// only whether it matches BRENX_DRIVER_EXPECT_PASSWORD) and, in an edit, saves the file as the
// end of a registration run would. Exit status 255 when Load refuses, as main's.
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include "ConfigParser.h"

int main(int argc, char** argv) {
    CConfigParser parser;
    if (!parser.Load(argc, argv)) return 255;
    const char* expected = getenv("BRENX_DRIVER_EXPECT_PASSWORD");
    printf(
        "RESULT isServer=%d serverName=[%s] clientName=[%s] dataId=[%s] dataKey=[%s] "
        "logLevel=%d passwordHash=[%s] passwordMatches=%d instanceKeyLength=%zu\n",
        parser.isServer ? 1 : 0, parser.serverName.c_str(), parser.clientName.c_str(),
        parser.dataId.c_str(), parser.dataKey.c_str(), parser.logLevel, parser.passwordHash.c_str(),
        expected != nullptr && parser.password == expected, parser.instanceKey.size());
    struct termios terminal;
    if (tcgetattr(STDIN_FILENO, &terminal) == 0) {
        printf("ECHO=%d\n", (terminal.c_lflag & ECHO) != 0 ? 1 : 0);
    }
    if (parser.registrationMode && !parser.SaveToFile()) return 1;
    printf("DONE\n");
    return 0;
}
