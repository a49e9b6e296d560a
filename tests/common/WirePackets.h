#pragma once

// Known-answer packets written by tests/common/gen_packets.py (Python standard library only).

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace wire_packets {

using Bytes = std::vector<uint8_t>;

inline const std::map<std::string, std::string>& All() {
    static const std::map<std::string, std::string> entries = [] {
        std::map<std::string, std::string> m;
        std::ifstream in(std::string(BRENX_SOURCE_DIR) + "/tests/fixtures/wire_packets.txt");
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream fields(line);
            std::string key, value;
            fields >> key >> value;
            m[key] = value;
        }
        return m;
    }();
    return entries;
}

inline const std::string& Value(const std::string& name) {
    auto it = All().find(name);
    if (it == All().end()) throw std::runtime_error("no known-answer packet " + name);
    return it->second;
}

inline Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline Bytes Packet(const std::string& name) { return FromHex(Value(name)); }

inline unsigned long Number(const std::string& name) { return std::stoul(Value(name)); }

}  // namespace wire_packets
