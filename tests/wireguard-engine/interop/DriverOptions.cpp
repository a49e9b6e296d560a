#include "DriverOptions.h"

#include <arpa/inet.h>

#include <fstream>
#include <map>
#include <sstream>

namespace interop {
namespace {

bool ParseNumber(const std::string& text, long low, long high, long* value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    if (text.size() > 9) return false;
    *value = std::stol(text);
    return *value >= low && *value <= high;
}

bool ParseEndpoint(const std::string& text, sockaddr_in* endpoint) {
    size_t colon = text.rfind(':');
    long port = 0;
    if (colon == std::string::npos || !ParseNumber(text.substr(colon + 1), 1, 65535, &port)) {
        return false;
    }
    endpoint->sin_family = AF_INET;
    endpoint->sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, text.substr(0, colon).c_str(), &endpoint->sin_addr) == 1;
}

bool ReadKeyFile(const std::string& path, std::string* key) {
    std::ifstream in(path);
    if (!in) return false;
    in >> *key;  // the key file holds one Base64 word and a newline
    return !key->empty();
}

bool Fail(std::string* error, const std::string& text) {
    *error = text;
    return false;
}

}  // namespace

bool ParseDriverOptions(const std::vector<std::string>& args, DriverOptions* options,
                        std::string* error) {
    std::map<std::string, std::string> values;
    for (size_t i = 0; i < args.size(); i += 2) {
        if (args[i].rfind("--", 0) != 0 || i + 1 >= args.size()) {
            return Fail(error, "expected --option value pairs at " + args[i]);
        }
        values[args[i]] = args[i + 1];
    }
    for (const char* required :
         {"--tun", "--address", "--listen", "--peer", "--private-key-file", "--peer-public-key"}) {
        if (!values.count(required)) return Fail(error, std::string("missing ") + required);
    }
    long number = 0;
    options->tunName = values["--tun"];
    options->tunAddress = values["--address"];
    options->tunAddress6 = values.count("--address6") ? values["--address6"] : "";
    options->peerPublicKey = values["--peer-public-key"];
    if (!options->routes.Parse(options->tunAddress, options->tunAddress6)) {
        return Fail(error, "bad --address or --address6");
    }
    if (!ParseNumber(values["--listen"], 1, 65535, &number)) return Fail(error, "bad --listen");
    options->listenPort = static_cast<uint16_t>(number);
    if (!ParseEndpoint(values["--peer"], &options->peer)) return Fail(error, "bad --peer");
    if (!ReadKeyFile(values["--private-key-file"], &options->privateKey)) {
        return Fail(error, "cannot read --private-key-file");
    }
    if (values.count("--mtu")) {
        if (!ParseNumber(values["--mtu"], 576, 65535, &number)) return Fail(error, "bad --mtu");
        options->mtu = static_cast<int>(number);
    }
    if (values.count("--keepalive")) {
        if (!ParseNumber(values["--keepalive"], 0, 65535, &number)) {
            return Fail(error, "bad --keepalive");
        }
        options->keepaliveSeconds = static_cast<uint16_t>(number);
    }
    return true;
}

}  // namespace interop
