#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Reads and writes the DNS messages (RFC 1035) the traffic processor meets: the 12-byte header,
// one question, name compression, A and AAAA answers; every other record type is stepped over.
// Works on caller-owned buffers; multi-byte fields are big-endian on the wire.
namespace DnsParser {

constexpr std::size_t kHeaderLength = 12;
constexpr uint16_t kFlagResponse = 0x8000;          // QR
constexpr uint16_t kFlagRecursionDesired = 0x0100;  // RD
constexpr uint16_t kFlagAuthenticData = 0x0020;     // AD
constexpr uint16_t kFlagCheckingDisabled = 0x0010;  // CD
constexpr uint16_t kResponseCodeMask = 0x000F;      // RCODE, 0 for no error
constexpr std::size_t kFlagsOffset = 2;
constexpr std::size_t kQdCountOffset = 4;
constexpr std::size_t kAnCountOffset = 6;

// Flows to this port are read as DNS.
constexpr uint16_t kDnsPort = 53;

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypePtr = 12;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint16_t kClassInternet = 1;
constexpr std::size_t kResponseBaseLength = 10;  // TYPE, CLASS, TTL, RDLENGTH
constexpr std::size_t kQuestionTailLength = 4;   // QTYPE, QCLASS

constexpr uint8_t kPointerMask = 0xC0;
constexpr uint16_t kPointerOffsetMask = 0x3FFF;
constexpr std::size_t kNameBufferSize = 256;
constexpr int kMaxNameDepth = 50;  // the call, every label and every pointer jump
constexpr std::size_t kMaxLabelLength = 63;

// An answer injected behind a query points back at the question's name.
constexpr uint8_t kQuestionNamePointer[2] = {0xC0, 0x0C};

// Parse results.
constexpr int kParseHeaderRefused = 2;
constexpr int kParseBodyRefused = 3;
constexpr int kParseDone = 4;

enum class DNSPacketType : uint8_t { Request = 3, Response = 4 };

struct DnsHeader {
    uint16_t id = 0;
    uint16_t flags = 0;
    uint16_t qdcount = 0;
    uint16_t ancount = 0;
    uint16_t nscount = 0;
    uint16_t arcount = 0;
};

struct DnsRequest {
    char name[kNameBufferSize] = {};
    uint16_t qtype = 0;
    uint16_t qclass = 0;
    uint16_t offset = 0;  // where the question begins in the message
};

struct CDnsName {
    std::string name;       // as it stood in the message
    std::string lowerName;  // ASCII A-Z lowered, every other byte as is
};

struct DnsRequestData {
    uint16_t id = 0;
    uint8_t authenticData = 0;
    DNSPacketType kind = DNSPacketType::Request;
    uint64_t recordCount = 0;
    CDnsName name;
    uint8_t family = 0;  // AF_INET for A, AF_INET6 for AAAA, 0 otherwise
    uint16_t qtype = 0;
};

struct DnsAnswerData {
    sockaddr_storage address{};
    uint32_t ttl = 0;
    std::size_t nameOffset = 0;  // owner name of the record
    std::size_t dataOffset = 0;  // the record's TYPE field
};

struct DnsResponseBase {
    uint16_t type = 0;
    uint16_t cls = 0;
    uint32_t ttl = 0;
    uint16_t rdlength = 0;
};

// The working record of one answer while a response is read. A response's answers are kept in
// these and become DnsAnswerData only once its whole answer section has been read, so a record
// refused late leaves nothing half-read behind.
struct DnsResponseDecoding {
    char name[kNameBufferSize];  // the owner name as read, with its final dot
    uint16_t type = 0;
    uint16_t cls = 0;
    uint32_t ttl = 0;
    uint16_t rdlength = 0;
    uint8_t address[16] = {};    // the 4 or 16 bytes of an A or AAAA record
    std::size_t nameOffset = 0;  // owner name of the record
    std::size_t dataOffset = 0;  // the record's TYPE field
};

// Returns kParseHeaderRefused, kParseBodyRefused or kParseDone; `text` gets the reason for a
// refusal or a warning with kParseDone, and is untouched otherwise.
int ParseDNSRequestPacket(const uint8_t* data, size_t length, DnsRequestData& request,
                          std::string& text);

// As above for a message of the expected kind; a response's A and AAAA answers are appended to
// `answers` (nothing is appended when the answer section is refused).
int ParseDNSPacket(const uint8_t* data, size_t length, DNSPacketType expected,
                   DnsRequestData& request, std::vector<DnsAnswerData>& answers, std::string& text);

// Turns a query into its own response with one A or AAAA answer behind the question; records
// behind the question (an EDNS option record) move behind the answer.
bool AppendAnswerToDnsRequestPacket(uint8_t* packet, size_t& length, size_t capacity,
                                    sockaddr_storage& address, unsigned ttl);

// Rewrites TTL and address of the given answers in place.
bool PatchDnsAnswerPacket(uint8_t* packet, size_t length,
                          const std::vector<DnsAnswerData>& answers);

// Writes a recursive A query (family AF_INET) or AAAA query (any other family) for `name`.
bool ComposeDnsRequestPacket(uint8_t* buffer, size_t capacity, uint8_t family,
                             const std::string& name, size_t& length, bool authenticData,
                             bool checkingDisabled, uint16_t id);

// The response code of a message of at least a header's length (0 when it is shorter).
inline uint8_t GetResponseCode(const uint8_t* packet, size_t length) {
    if (length < kHeaderLength) return 0;
    return static_cast<uint8_t>(packet[kFlagsOffset + 1] & kResponseCodeMask);
}

// How a question's kind reads in log lines: " (IPv4)", " (IPv6)", " (Rev)", else
// " (family/type)".
std::string DnsKind(const DnsRequestData& request);

bool UpdateDnsId(uint8_t* packet, size_t length, uint16_t id);
bool GetDnsId(const uint8_t* packet, size_t length, uint16_t& id);

}  // namespace DnsParser
