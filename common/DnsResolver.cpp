// The engine's DNS client: queries with unguessable ids, and responses taken only when they
// answer exactly what was asked, by whom it was asked.

#include "DnsResolver.h"

#include <strings.h>
#include <sys/random.h>

#include "NetTools.h"
#include "TaskManagment/TaskProcessorSocketLin.h"

using TaskProcessor::AddressLength;

namespace {

std::string WithoutFinalDot(std::string name) {
    if (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

bool SameName(const std::string& a, const std::string& b) {
    std::string x = WithoutFinalDot(a), y = WithoutFinalDot(b);
    return x.size() == y.size() && strncasecmp(x.c_str(), y.c_str(), x.size()) == 0;
}

}  // namespace

bool RandomDnsId(uint16_t& id) {
    return getrandom(&id, sizeof(id), 0) == static_cast<ssize_t>(sizeof(id));
}

bool CDnsResolver::sendRequest(const std::string& purpose, const std::string& name, uint8_t family,
                               SharedPtr::CSharedPtr<TaskProcessor::CSocket> socket,
                               TaskProcessor::sockaddr_union& server,
                               std::function<void(const TaskProcessor::CSocketEvent&)> completion) {
    mPurpose = purpose;
    mName = name;
    mPendingFamilies.clear();
    mQueryIds.clear();
    if (family != 0)
        mPendingFamilies.insert(family);
    else
        mPendingFamilies = {AF_INET, AF_INET6};
    mServer = server;
    CNetTools::SetPort(mServer.storage, DnsParser::kDnsPort);
    // Each query gets an id of its own, so that one response cannot pass for the other.
    uint8_t buffer[kQueryBufferSize];
    for (uint8_t queried : mPendingFamilies) {
        uint16_t id = 0;
        size_t length = 0;
        if (!RandomDnsId(id) || !DnsParser::ComposeDnsRequestPacket(buffer, sizeof(buffer), queried,
                                                                    name, length, false, false, id))
            return false;
        mQueryIds[queried] = id;
        socket->SendTo(buffer, length, mServer, AddressLength(mServer.sa.sa_family), completion);
    }
    return true;
}

bool CDnsResolver::mayBeResponse(const sockaddr_storage& sender, const uint8_t* data,
                                 size_t length) const {
    TaskProcessor::sockaddr_union from{};
    from.storage = sender;
    if (!(from == mServer)) return false;
    uint16_t id = 0;
    if (!DnsParser::GetDnsId(data, length, id)) return false;
    for (const auto& [family, queryId] : mQueryIds)
        if (queryId == id && mPendingFamilies.count(family)) return true;
    return false;
}

bool CDnsResolver::processResponse(uint8_t* data, size_t length,
                                   std::vector<DnsParser::DnsAnswerData>& answers,
                                   uint8_t& family) {
    answers.clear();
    DnsParser::DnsRequestData response;
    std::string text;
    std::vector<DnsParser::DnsAnswerData> parsed;
    if (DnsParser::ParseDNSPacket(data, length, DnsParser::DNSPacketType::Response, response,
                                  parsed, text) != DnsParser::kParseDone)
        return false;
    // The response must answer the very query its id belongs to.
    auto query = mQueryIds.find(response.family);
    if (response.family == 0 || query == mQueryIds.end() || query->second != response.id ||
        !mPendingFamilies.count(response.family) || !SameName(response.name.name, mName))
        return false;
    family = response.family;
    mPendingFamilies.erase(family);
    mQueryIds.erase(family);
    answers = std::move(parsed);
    mAnswers.insert(mAnswers.end(), answers.begin(), answers.end());
    return true;
}
