#pragma once

#include <cstdio>

#include "ConfigParser.h"
#include "NodeEnvironment.h"

// What main needs before it starts anything: the node's settings from the command line, the
// file or the dialogue, and the backend, DNS and capture settings from the environment.
namespace StartupSettings {

// The exit status of a program whose command line, configuration or environment was refused.
constexpr int kExitRefused = 255;

// 0 when the node can start, kExitRefused otherwise, after the reason was written (refusals on
// err, the usage on the parser's standard output). The environment is checked first, so that
// nobody answers the whole dialogue only to learn that the node cannot reach its backend; a
// first argument that names no way of starting is left to the parser, whose answer is the usage.
int Load(CConfigParser& parser, SNodeEnvironment& environment, int argc, char** argv,
         FILE* err = stderr, const SNodeEnvironment::Lookup& lookup = ::getenv);

}  // namespace StartupSettings
