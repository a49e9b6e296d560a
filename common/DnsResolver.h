#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "DnsParser.h"
#include "TaskManagment/SharedPtr.h"
#include "TaskManagment/SockaddrUnion.h"
#include "TaskManagment/SocketEvent.h"

namespace TaskProcessor {
class CSocket;
}

// The engine's own DNS client for one host name: sends its A and AAAA queries to the DNS server
// and collects the answers. A response counts only when it comes from the server the queries
// went to, carries the id of a query still waiting and asks the question that query asked: the
// ids come from the system's random source, so that nobody off the path can guess them and slip
// forged addresses into the cache.
class CDnsResolver {
public:
    static constexpr std::size_t kQueryBufferSize = 2000;

    // Sends one query per family (AF_INET, AF_INET6; 0 means both, A first).
    bool sendRequest(const std::string& purpose, const std::string& name, uint8_t family,
                     SharedPtr::CSharedPtr<TaskProcessor::CSocket> socket,
                     TaskProcessor::sockaddr_union& server,
                     std::function<void(const TaskProcessor::CSocketEvent&)> sendCompletion);

    // True when a datagram from `sender` may be a response to one of the waiting queries: the
    // server's address and port and the id of a waiting query. Anything else is ignored.
    bool mayBeResponse(const sockaddr_storage& sender, const uint8_t* data, size_t length) const;

    // Reads a response to a waiting query; false for anything else (the query keeps waiting).
    // On true `family` is the answered family, no longer waiting, and `answers` its addresses.
    bool processResponse(uint8_t* data, size_t length,
                         std::vector<DnsParser::DnsAnswerData>& answers, uint8_t& family);

    std::vector<DnsParser::DnsAnswerData> getCurrentResult() const { return mAnswers; }

    const std::string& name() const { return mName; }
    const std::string& purpose() const { return mPurpose; }
    bool hasPendingFamilies() const { return !mPendingFamilies.empty(); }

private:
    std::string mName;
    std::string mPurpose;
    std::vector<DnsParser::DnsAnswerData> mAnswers;
    std::set<uint8_t> mPendingFamilies;
    // The id each waiting family's query carries.
    std::map<uint8_t, uint16_t> mQueryIds;
    TaskProcessor::sockaddr_union mServer{};
};

// A query id from the operating system's random source; false when it cannot give one.
bool RandomDnsId(uint16_t& id);
