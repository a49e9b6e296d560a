#pragma once

// Capture files are read back with tcpdump, never with code of our own, so that a mistake in the
// writer cannot hide behind the same mistake in a reader.

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace tcpdump_reader {

inline const char* kTcpdump = "/usr/bin/tcpdump";

// What a shell command prints on its standard output.
inline std::string Run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char chunk[512];
    std::size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    pclose(pipe);
    return out;
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// tcpdump's decoding of every packet in a file, one line a packet (its banner on standard error
// left out), with the given options.
inline std::vector<std::string> Tcpdump(const std::string& file, const std::string& options) {
    return Lines(Run(std::string(kTcpdump) + " " + options + " -r " + file + " 2>/dev/null"));
}

// The banner alone: link type and snap length of the file.
inline std::string TcpdumpBanner(const std::string& file) {
    return Run(std::string(kTcpdump) + " -r " + file + " -n 2>&1 >/dev/null");
}

}  // namespace tcpdump_reader
