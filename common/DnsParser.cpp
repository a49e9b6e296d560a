#include "DnsParser.h"

#include <netinet/in.h>

#include <cstring>
#include <string_view>

namespace DnsParser {
namespace {

const char* const kHeaderPrefix = "DNS header check finished with error: ";
const char* const kLongerThanNecessary = "data is longer than necessary";

uint16_t Get16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

uint32_t Get32(const uint8_t* p) { return (uint32_t(Get16(p)) << 16) | Get16(p + 2); }

void Put16(uint8_t*& cursor, uint16_t v) {
    *cursor++ = uint8_t(v >> 8);
    *cursor++ = uint8_t(v);
}

void Put32(uint8_t*& cursor, uint32_t v) {
    Put16(cursor, uint16_t(v >> 16));
    Put16(cursor, uint16_t(v));
}

bool ParseDNSHeader(const uint8_t* data, size_t length, DnsHeader& header, size_t& position) {
    if (length < kHeaderLength) return false;
    uint16_t* fields[] = {&header.id,      &header.flags,   &header.qdcount,
                          &header.ancount, &header.nscount, &header.arcount};
    for (size_t i = 0; i < 6; ++i) *fields[i] = Get16(data + 2 * i);
    position = kHeaderLength;
    return true;
}

// Where a name is being read and into what; count, room and depth run on across pointer jumps.
struct NameOutput {
    char* out;
    size_t room;  // bytes of `out` still free, the NUL included
    size_t& count;
    int& depth;
    const char*& error;
};

bool NameFail(NameOutput& o, const char* text) {
    o.error = text;
    return false;
}

bool Deeper(NameOutput& o) {
    return ++o.depth <= kMaxNameDepth || NameFail(o, "get name called too many times (deadloop)");
}

// Copies one label of `size` bytes and appends the dot behind it.
bool CopyLabel(const uint8_t* label, size_t size, NameOutput& o) {
    if (size > o.room - 1) {
        memcpy(o.out, label, o.room - 1);
        o.out[o.room - 1] = 0;
        return NameFail(o, "buffer for name is too short");
    }
    memcpy(o.out, label, size);
    o.out += size;
    o.room -= size;
    o.count += size;
    *o.out = 0;
    if (o.room <= 1) return NameFail(o, "less than 2 bytes left in name buffer");
    *o.out++ = '.';
    *o.out = 0;
    o.room -= 1;
    o.count += 1;
    return Deeper(o);
}

// Reads the (possibly compressed) name at `position` and moves `position` behind it: behind the
// terminating zero byte, or behind the first compression pointer. Pointers may lead anywhere;
// the depth limit ends loops.
bool GetNameFromPointer(const uint8_t* data, size_t& position, size_t length, NameOutput& o) {
    o.out[0] = 0;
    if (!Deeper(o)) return false;
    size_t cursor = position;
    bool jumped = false;
    for (;;) {
        if (cursor >= length)
            return NameFail(o, "pointer is outside of the buffer while read name");
        uint8_t b = data[cursor];
        if ((b & kPointerMask) == kPointerMask) {
            if (length - cursor < 2) {
                return NameFail(o, "less than 2 bytes left but reference to the name expected");
            }
            if (!jumped) position = cursor + 2;
            jumped = true;
            cursor = Get16(data + cursor) & kPointerOffsetMask;
            if (!Deeper(o)) return false;
            continue;
        }
        cursor += 1;
        if (b == 0) break;
        if (b > length - cursor) return NameFail(o, "name length is more then bytes left");
        if (!CopyLabel(data + cursor, b, o)) return false;
        cursor += b;
    }
    if (!jumped) position = cursor;
    return true;
}

bool ReadName(const uint8_t* data, size_t& position, size_t length, char* out, const char*& error) {
    size_t count = 0;
    int depth = 0;
    NameOutput o{out, kNameBufferSize - 1, count, depth, error};
    bool ok = GetNameFromPointer(data, position, length, o);
    out[kNameBufferSize - 1] = 0;
    return ok;
}

bool GetDnsRequestFromPacket(const uint8_t* data, size_t& position, size_t length,
                             const DnsHeader& header, DnsRequest& question, const char*& error) {
    for (unsigned i = 0; i < header.qdcount; ++i) {
        question.offset = uint16_t(position);
        if (!ReadName(data, position, length, question.name, error)) {
            error = "name is not retrieved";
            return false;
        }
        if (length - position < kQuestionTailLength) {
            error = "Incorrect DNS Request";
            return false;
        }
        question.qtype = Get16(data + position);
        question.qclass = Get16(data + position + 2);
        position += kQuestionTailLength;
        if (question.qclass != kClassInternet) {
            error = "QCLASS should be 1";
            return false;
        }
    }
    return true;
}

void ConvertRequest(const DnsHeader& header, uint16_t ancount, uint16_t nscount, uint16_t arcount,
                    const DnsRequest& question, DnsRequestData& request) {
    request.id = header.id;
    request.authenticData = (header.flags & kFlagAuthenticData) ? 1 : 0;
    request.kind =
        (header.flags & kFlagResponse) ? DNSPacketType::Response : DNSPacketType::Request;
    request.recordCount = uint64_t(ancount) + nscount + arcount;
    request.name.name = question.name;
    request.name.lowerName = question.name;
    for (char& c : request.name.lowerName) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    request.qtype = question.qtype;
    request.family = question.qtype == kTypeA      ? AF_INET
                     : question.qtype == kTypeAAAA ? AF_INET6
                                                   : 0;
}

void EncodeDnsResponseBase(const DnsResponseBase& base, uint8_t*& cursor) {
    Put16(cursor, base.type);
    Put16(cursor, base.cls);
    Put32(cursor, base.ttl);
    Put16(cursor, base.rdlength);
}

DnsResponseBase DecodeDnsResponseBase(const uint8_t* p) {
    return DnsResponseBase{Get16(p), Get16(p + 2), Get32(p + 4), Get16(p + 8)};
}

// Header reason, or null when the header is acceptable for the expected kind.
const char* CheckHeader(const uint8_t* data, size_t length, bool requestExpected, DnsHeader& header,
                        size_t& position) {
    if (!ParseDNSHeader(data, length, header, position)) return "data is too short";
    if (requestExpected && (header.flags & kFlagResponse)) {
        return "response flag set but request expected";
    }
    if (header.qdcount != 1) return "QDCOUNT is not 1";
    if (requestExpected && (header.ancount != 0 || header.nscount != 0)) {
        return "One of ANCOUNT, NSCOUNT is non zero and request expected";
    }
    return nullptr;
}

// Header and question; kParseDone when both were read.
int ParseHeaderAndQuestion(const uint8_t* data, size_t length, bool requestExpected,
                           DnsHeader& header, DnsRequest& question, size_t& position,
                           std::string& text) {
    if (const char* reason = CheckHeader(data, length, requestExpected, header, position)) {
        text = std::string(kHeaderPrefix) + reason;
        return kParseHeaderRefused;
    }
    const char* error = nullptr;
    if (!GetDnsRequestFromPacket(data, position, length, header, question, error)) {
        text = error ? error : "unknown";
        return kParseBodyRefused;
    }
    return kParseDone;
}

size_t AddressSize(uint16_t type) { return type == kTypeA ? 4 : 16; }

// Made in place in the caller's vector rather than copied in: the answer is large (its address
// is a whole sockaddr_storage).
void AppendAnswer(const DnsResponseDecoding& record, std::vector<DnsAnswerData>& answers) {
    DnsAnswerData& answer = answers.emplace_back();
    if (record.type == kTypeA) {
        auto& sin = reinterpret_cast<sockaddr_in&>(answer.address);
        sin.sin_family = AF_INET;
        memcpy(&sin.sin_addr, record.address, 4);
    } else {
        auto& sin6 = reinterpret_cast<sockaddr_in6&>(answer.address);
        sin6.sin6_family = AF_INET6;
        memcpy(&sin6.sin6_addr, record.address, 16);
    }
    answer.ttl = record.ttl;
    answer.nameOffset = record.nameOffset;
    answer.dataOffset = record.dataOffset;
}

// One resource record at `position` into `record`; true when it was read, whatever its type.
bool ReadAnswer(const uint8_t* data, size_t& position, size_t length, DnsResponseDecoding& record,
                const char*& error) {
    if (length - position < kResponseBaseLength) {
        error = "buffer too small on answer reading";
        return false;
    }
    record.nameOffset = position;
    if (!ReadName(data, position, length, record.name, error)) {
        error = "name is not retrived";
        return false;
    }
    record.dataOffset = position;
    if (length - position < kResponseBaseLength) return (error = "data is too short", false);
    const DnsResponseBase base = DecodeDnsResponseBase(data + position);
    position += kResponseBaseLength;
    record.type = base.type;
    record.cls = base.cls;
    record.ttl = base.ttl;
    record.rdlength = base.rdlength;
    if (base.rdlength > length - position) return (error = "data is too short", false);
    if (base.type == kTypeA && base.rdlength != 4) {
        return (error = "payload size mismatch (4)", false);
    }
    if (base.type == kTypeAAAA && base.rdlength != 16) {
        return (error = "payload size mismatch (6)", false);
    }
    // Fixed sizes, which the compiler copies without a call.
    if (base.type == kTypeA) memcpy(record.address, data + position, 4);
    if (base.type == kTypeAAAA) memcpy(record.address, data + position, 16);
    position += base.rdlength;
    return true;
}

int ReadAnswers(const uint8_t* data, size_t position, size_t length, const DnsHeader& header,
                std::vector<DnsAnswerData>& answers, std::string& text) {
    // Kept per thread and never shrunk: each answer is read in place into the next free record,
    // which an address record keeps and any other one leaves for the next, so a parse neither
    // allocates nor copies once the first responses have sized it.
    thread_local std::vector<DnsResponseDecoding> records;
    size_t kept = 0;
    for (unsigned i = 0; i < header.ancount; ++i) {
        if (kept == records.size()) records.emplace_back();
        DnsResponseDecoding& record = records[kept];
        const char* error = nullptr;
        if (!ReadAnswer(data, position, length, record, error)) {
            text = error;
            return kParseBodyRefused;
        }
        if (record.type == kTypeA || record.type == kTypeAAAA) ++kept;
    }
    for (size_t i = 0; i < kept; ++i) AppendAnswer(records[i], answers);
    if (position != length && header.nscount == 0 && header.arcount == 0) {
        text = kLongerThanNecessary;
    }
    return kParseDone;
}

// Where an injected answer goes: directly behind the one question, so that additional records
// the query carries (an EDNS option record) stay in the additional section behind it; at the end
// when the question cannot be read.
size_t AnswerPosition(const uint8_t* packet, size_t length) {
    if (Get16(packet + kQdCountOffset) != 1) return length;
    size_t position = kHeaderLength;
    char name[kNameBufferSize];
    const char* error = nullptr;
    if (!ReadName(packet, position, length, name, error)) return length;
    if (length - position < kQuestionTailLength) return length;
    return position + kQuestionTailLength;
}

}  // namespace

int ParseDNSRequestPacket(const uint8_t* data, size_t length, DnsRequestData& request,
                          std::string& text) {
    DnsHeader header;
    DnsRequest question;
    size_t position = 0;
    int result = ParseHeaderAndQuestion(data, length, true, header, question, position, text);
    if (result != kParseDone) return result;
    if (position != length) text = kLongerThanNecessary;
    ConvertRequest(header, 0, 0, header.arcount, question, request);
    return kParseDone;
}

int ParseDNSPacket(const uint8_t* data, size_t length, DNSPacketType expected,
                   DnsRequestData& request, std::vector<DnsAnswerData>& answers,
                   std::string& text) {
    DnsHeader header;
    DnsRequest question;
    size_t position = 0;
    bool requestExpected = expected == DNSPacketType::Request;
    int result =
        ParseHeaderAndQuestion(data, length, requestExpected, header, question, position, text);
    if (result != kParseDone) return result;
    ConvertRequest(header, header.ancount, header.nscount, header.arcount, question, request);
    if (request.kind == DNSPacketType::Request) {
        if (position != length && header.arcount == 0) text = kLongerThanNecessary;
        return kParseDone;
    }
    return ReadAnswers(data, position, length, header, answers, text);
}

bool AppendAnswerToDnsRequestPacket(uint8_t* packet, size_t& length, size_t capacity,
                                    sockaddr_storage& address, unsigned ttl) {
    // The answer's name points at the question behind the header, so a header must be there.
    if (length < kHeaderLength || length > capacity) return false;
    packet[2] |= uint8_t(kFlagResponse >> 8);
    memcpy(packet + kAnCountOffset, packet + kQdCountOffset, 2);

    bool v4 = address.ss_family == AF_INET;
    uint16_t type = v4 ? kTypeA : kTypeAAAA;
    size_t addressSize = AddressSize(type);
    size_t needed = sizeof kQuestionNamePointer + kResponseBaseLength + addressSize;
    if (capacity - length < needed) return false;

    size_t at = AnswerPosition(packet, length);
    memmove(packet + at + needed, packet + at, length - at);
    uint8_t* cursor = packet + at;
    memcpy(cursor, kQuestionNamePointer, sizeof kQuestionNamePointer);
    cursor += sizeof kQuestionNamePointer;
    EncodeDnsResponseBase({type, kClassInternet, ttl, uint16_t(addressSize)}, cursor);
    const void* bytes =
        v4 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in&>(address).sin_addr)
           : static_cast<const void*>(&reinterpret_cast<sockaddr_in6&>(address).sin6_addr);
    memcpy(cursor, bytes, addressSize);
    length += needed;
    return true;
}

namespace {

bool PatchAnswer(uint8_t* packet, size_t length, const DnsAnswerData& answer) {
    size_t at = answer.dataOffset;
    if (at == 0 || at >= length || answer.nameOffset >= length) return false;
    if (length - at < kResponseBaseLength) return false;
    DnsResponseBase base = DecodeDnsResponseBase(packet + at);
    int family = answer.address.ss_family;
    bool isA = base.type == kTypeA && base.rdlength == 4 && family == AF_INET;
    bool isAAAA = base.type == kTypeAAAA && base.rdlength == 16 && family == AF_INET6;
    if (!isA && !isAAAA) return false;
    if (base.rdlength > length - at - kResponseBaseLength) return false;
    base.ttl = answer.ttl;
    uint8_t* cursor = packet + at;
    EncodeDnsResponseBase(base, cursor);
    const auto* address = reinterpret_cast<const uint8_t*>(&answer.address);
    size_t addressOffset =
        isA ? offsetof(sockaddr_in, sin_addr) : offsetof(sockaddr_in6, sin6_addr);
    memcpy(cursor, address + addressOffset, base.rdlength);
    return true;
}

// Encodes a dotted name as labels. Empty labels and labels over 63 bytes cannot be written: a
// zero length byte would end the name early, a longer one would read as a pointer or wrap.
bool EncodeName(std::string_view name, uint8_t* buffer, size_t capacity, size_t& position) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    while (!name.empty()) {
        size_t dot = name.find('.');
        std::string_view label = name.substr(0, dot);
        if (label.empty() || label.size() > kMaxLabelLength) return false;
        if (capacity - position < 1 + label.size()) return false;
        buffer[position++] = uint8_t(label.size());
        memcpy(buffer + position, label.data(), label.size());
        position += label.size();
        if (dot == std::string_view::npos) break;
        name.remove_prefix(dot + 1);
        if (name.empty()) return false;  // a second trailing dot is an empty label
    }
    if (capacity - position < 1) return false;
    buffer[position++] = 0;
    return true;
}

}  // namespace

bool PatchDnsAnswerPacket(uint8_t* packet, size_t length,
                          const std::vector<DnsAnswerData>& answers) {
    for (const DnsAnswerData& answer : answers) {
        if (!PatchAnswer(packet, length, answer)) return false;
    }
    return true;
}

bool ComposeDnsRequestPacket(uint8_t* buffer, size_t capacity, uint8_t family,
                             const std::string& name, size_t& length, bool authenticData,
                             bool checkingDisabled, uint16_t id) {
    if (capacity < kHeaderLength) return false;
    uint16_t flags = kFlagRecursionDesired | (authenticData ? kFlagAuthenticData : 0) |
                     (checkingDisabled ? kFlagCheckingDisabled : 0);
    uint8_t* cursor = buffer;
    for (uint16_t field : {id, flags, uint16_t(1), uint16_t(0), uint16_t(0), uint16_t(0)}) {
        Put16(cursor, field);
    }
    if (kHeaderLength + name.size() + 1 > capacity) return false;
    size_t position = kHeaderLength;
    if (!EncodeName(name, buffer, capacity, position)) return false;
    if (capacity - position < kQuestionTailLength) return false;
    cursor = buffer + position;
    Put16(cursor, family == AF_INET ? kTypeA : kTypeAAAA);
    Put16(cursor, kClassInternet);
    length = position + kQuestionTailLength;
    return true;
}

bool UpdateDnsId(uint8_t* packet, size_t length, uint16_t id) {
    if (length < 2) return false;
    Put16(packet, id);
    return true;
}

bool GetDnsId(const uint8_t* packet, size_t length, uint16_t& id) {
    if (length < 2) return false;
    id = Get16(packet);
    return true;
}

std::string DnsKind(const DnsRequestData& request) {
    if (request.family == AF_INET) return " (IPv4)";
    if (request.family == AF_INET6) return " (IPv6)";
    if (request.qtype == kTypePtr) return " (Rev)";
    return " (" + std::to_string(request.family) + "/" + std::to_string(request.qtype) + ")";
}

}  // namespace DnsParser
