#include "StartupSettings.h"

#include <string>

namespace StartupSettings {

namespace {

bool NamesAWayOfStarting(int argc, char** argv) {
    if (argc < 2) return true;  // no argument: an edit of the default file
    const std::string mode = argv[1];
    return mode == "run" || mode == "edit" || mode == "server" || mode == "client";
}

}  // namespace

int Load(CConfigParser& parser, SNodeEnvironment& environment, int argc, char** argv, FILE* err,
         const SNodeEnvironment::Lookup& lookup) {
    if (NamesAWayOfStarting(argc, argv)) {
        std::string error;
        if (!SNodeEnvironment::Read(environment, error, lookup)) {
            fputs(error.c_str(), err);
            fflush(err);
            return kExitRefused;
        }
    }
    return parser.Load(argc, argv) ? 0 : kExitRefused;
}

}  // namespace StartupSettings
