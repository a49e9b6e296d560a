// The URLs of the peer API: names are URL-encoded, data ids go into the path as they are.

#include <algorithm>
#include <cstdio>

#include "CRelayConnector.h"

std::string UrlEncodeName(const std::string& name) {
    std::string encoded;
    encoded.reserve(name.size());
    for (unsigned char c : name) {
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (alnum || c == '_' || c == '~' || c == '-' || c == '.') {
            encoded += static_cast<char>(c);
        } else if (c == ' ') {
            encoded += '+';
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof(escaped), "%%%02X", c);
            encoded += escaped;
        }
    }
    return encoded;
}

// A data id comes from a server link or from the backend and is put into the path unencoded, so
// only ids that cannot change what the path names are used: letters, digits and - _ . ~ +, and
// never an empty id or a dot segment.
bool CRelayConnector::IsPathSafeDataId(const std::string& dataId) {
    if (dataId.empty() || dataId == "." || dataId == "..") return false;
    return std::all_of(dataId.begin(), dataId.end(), [](char c) {
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        return alnum || c == '-' || c == '_' || c == '.' || c == '~' || c == '+';
    });
}

std::string CRelayConnector::MakeAuthUrl(const CPeerInfoRequest& request) const {
    std::string url = mScheme + mHost + mApiPath;
    if (request.kind == kLoginServerLink)
        return url + "authu/" + request.urlDataId + "/" + UrlEncodeName(request.peerName);
    return url + "auth/" + UrlEncodeName(request.networkName) + "/" +
           UrlEncodeName(request.peerName);
}

std::string CRelayConnector::MakeDataUrl(const CPeerInfoRequest& request, bool get) const {
    std::string url = mScheme + mHost + mApiPath + (get ? "get" : "set");
    if (request.kind == kLoginServerLink)
        return url + "u/" + request.urlDataId + "/" + UrlEncodeName(request.peerName);
    return url + "/" + UrlEncodeName(request.networkName) + "/" + UrlEncodeName(request.peerName);
}
