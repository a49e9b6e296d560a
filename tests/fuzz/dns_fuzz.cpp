// Parses arbitrary bytes as DNS messages, injects and patches answers, and composes queries for
// the names that were read.
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "DnsParser.h"

namespace {

void Inject(const uint8_t* data, size_t size) {
    std::vector<uint8_t> buffer(data, data + size);
    buffer.resize(size + (size % 40));
    sockaddr_storage address{};
    address.ss_family = (size & 1) ? AF_INET : AF_INET6;
    size_t length = size;
    if (DnsParser::AppendAnswerToDnsRequestPacket(buffer.data(), length, buffer.size(), address,
                                                  600)) {
        if (length > buffer.size()) abort();
    }
}

bool Compose(const std::string& name, uint8_t family, uint16_t id, uint8_t* buffer,
             size_t& length) {
    return DnsParser::ComposeDnsRequestPacket(buffer, 2000, family, name, length, false, false, id);
}

// A query composed for a name that was read must parse, and composing the name it reads back
// must give the same bytes (a dot inside a label becomes a label boundary once, then stays).
void Recompose(const DnsParser::DnsRequestData& request) {
    uint8_t first[2000];
    size_t firstLength = 0;
    if (!Compose(request.name.name, request.family, request.id, first, firstLength)) return;
    DnsParser::DnsRequestData again;
    std::string text;
    if (DnsParser::ParseDNSRequestPacket(first, firstLength, again, text) !=
        DnsParser::kParseDone) {
        // Splitting a label at its dots adds labels: a name read near the parser's label limit
        // can pass it once composed. Any other refusal is a fault.
        const std::string& name = request.name.name;
        long labels = std::count(name.begin(), name.end(), '.') + 1;
        if (labels + 2 > DnsParser::kMaxNameDepth) return;
        abort();
    }
    uint8_t second[2000];
    size_t secondLength = 0;
    if (!Compose(again.name.name, request.family, request.id, second, secondLength)) abort();
    if (secondLength != firstLength || memcmp(first, second, firstLength) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DnsParser::DnsRequestData request;
    std::string text;
    int result = DnsParser::ParseDNSRequestPacket(data, size, request, text);
    if (result != DnsParser::kParseDone && text.empty()) abort();

    std::vector<DnsParser::DnsAnswerData> answers;
    for (auto expected : {DnsParser::DNSPacketType::Request, DnsParser::DNSPacketType::Response}) {
        DnsParser::DnsRequestData message;
        std::string messageText;
        result = DnsParser::ParseDNSPacket(data, size, expected, message, answers, messageText);
        if (result == DnsParser::kParseDone) Recompose(message);
    }
    for (const auto& answer : answers) {
        if (answer.dataOffset + 10 > size || answer.nameOffset >= size) abort();
    }
    std::vector<uint8_t> copy(data, data + size);
    DnsParser::PatchDnsAnswerPacket(copy.data(), copy.size(), answers);
    Inject(data, size);
    uint16_t id;
    DnsParser::GetDnsId(data, size, id);
    return 0;
}
