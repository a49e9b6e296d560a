#pragma once

// What the capture tests share: a folder of their own for the files, and tcpdump to read them
// back. Never code of our own reads them, so that a mistake in the writer cannot hide behind the
// same mistake in a reader.

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace capture_test {

inline const char* kTcpdump = "/usr/bin/tcpdump";

// A fresh folder under /tmp, removed with whatever it holds; its path is empty when none could
// be made.
class CaptureFolder {
public:
    CaptureFolder() {
        char name[] = "/tmp/brenx-capture-XXXXXX";
        if (mkdtemp(name) != nullptr) mPath = name;
    }
    ~CaptureFolder() {
        std::error_code ignored;
        if (!mPath.empty()) std::filesystem::remove_all(mPath, ignored);
    }
    CaptureFolder(const CaptureFolder&) = delete;
    CaptureFolder& operator=(const CaptureFolder&) = delete;

    const std::string& Path() const { return mPath; }
    // The capture file with number n (0: the one being written).
    std::string File(int n) const { return mPath + "/VPN." + std::to_string(n) + ".pcap"; }
    size_t FileCount() const {
        std::error_code ignored;
        return static_cast<size_t>(
            std::distance(std::filesystem::directory_iterator(mPath, ignored), {}));
    }

private:
    std::string mPath;
};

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

}  // namespace capture_test
