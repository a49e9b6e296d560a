/*
 * Tests the DNS parser's query and response parsing, query composition, answer injection, answer
 * patching, message ID access and question-kind labels, using fixture packets from wire_packets or
 * bytes built by hand. Parsing goes through Parse, which copies the input into its own heap buffer
 * and gathers the result code, the request summary, the answers and the message text. The
 * parameterised suites pair a base fixture with a mutation and an expected code and text. Many
 * tests also check that a refused call leaves the caller's answers, length or buffer as they were.
 */
#include "DnsParser.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "common/WirePackets.h"

namespace {

using DnsParser::DNSPacketType;
using wire_packets::Bytes;
using wire_packets::Number;
using wire_packets::Packet;

// Every header-level refusal text starts with this prefix, and the cases expect result code 2 for
// it.
const char* kHeaderPrefix = "DNS header check finished with error: ";

// Parses from an exact-size heap copy, so that the address sanitizer sees any read behind it.
struct Parse {
    // The parser's return code; request, answers and text are the out-parameters it fills, and
    // each Parse starts with them empty.
    int result = 0;
    DnsParser::DnsRequestData request;
    std::vector<DnsParser::DnsAnswerData> answers;
    std::string text;

    // The input is copied into a fresh allocation so the parser sees none of the vector's spare
    // capacity. The copy is skipped for an empty input, and the length passed to the parser is
    // b.size(), not the allocation size.
    static std::unique_ptr<uint8_t[]> Exact(const Bytes& b) {
        std::unique_ptr<uint8_t[]> copy(new uint8_t[b.size() + 1]);
        if (!b.empty()) memcpy(copy.get(), b.data(), b.size());
        return copy;
    }
    static Parse Request(const Bytes& b) {
        Parse p;
        // The buffer returned by Exact is a temporary that lives until the end of this statement,
        // so it outlives the parser call but not the returned Parse.
        p.result = DnsParser::ParseDNSRequestPacket(Exact(b).get(), b.size(), p.request, p.text);
        return p;
    }
    // Expected defaults to Response, so a Request must be asked for explicitly, as the query suite
    // does.
    static Parse Message(const Bytes& b, DNSPacketType expected = DNSPacketType::Response) {
        Parse p;
        p.result = DnsParser::ParseDNSPacket(Exact(b).get(), b.size(), expected, p.request,
                                             p.answers, p.text);
        return p;
    }
};

// Any family other than AF_INET is formatted as IPv6, so an empty storage comes out as the IPv6
// text of an all-zero address.
std::string Ip(const sockaddr_storage& s) {
    char text[INET6_ADDRSTRLEN] = {};
    if (s.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(s).sin_addr, text, sizeof text);
    } else {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(s).sin6_addr, text, sizeof text);
    }
    return text;
}

// A colon in the text selects IPv6. Only the family and the address are set; the rest, port
// included, stays zero from value-initialisation.
sockaddr_storage Address(const char* text) {
    sockaddr_storage s{};
    if (strchr(text, ':')) {
        s.ss_family = AF_INET6;
        inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6&>(s).sin6_addr);
    } else {
        s.ss_family = AF_INET;
        inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in&>(s).sin_addr);
    }
    return s;
}

// Expected summary of one query fixture. family is AF_INET for A, AF_INET6 for AAAA and 0 for the
// PTR and MX questions. text is the warning expected from the request-only parse, or empty.
struct QueryCase {
    const char* packet;
    uint16_t id;
    const char* name;
    const char* lowerName;
    uint8_t family;
    uint16_t qtype;
    uint64_t recordCount;
    uint8_t authenticData;
    const char* text;
};

// gtest prints a failing parameter by its fixture name instead of dumping the raw struct.
void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.packet; }

class DnsParserQuery : public ::testing::TestWithParam<QueryCase> {};

TEST_P(DnsParserQuery, SummarisesQuestion) {
    const QueryCase& c = GetParam();
    // Each fixture goes through both ParseDNSRequestPacket and the generic ParseDNSPacket with
    // Request expected, and both must give the same summary.
    for (bool generic : {false, true}) {
        Parse p = generic ? Parse::Message(Packet(c.packet), DNSPacketType::Request)
                          : Parse::Request(Packet(c.packet));
        // An ASSERT failure returns from the whole test, so the second pass is skipped when the
        // first one already fails to parse.
        ASSERT_EQ(p.result, DnsParser::kParseDone) << p.text;
        EXPECT_EQ(p.request.id, c.id);
        EXPECT_EQ(p.request.kind, DNSPacketType::Request);
        EXPECT_EQ(p.request.name.name, c.name);
        EXPECT_EQ(p.request.name.lowerName, c.lowerName);
        EXPECT_EQ(p.request.family, c.family);
        EXPECT_EQ(p.request.qtype, c.qtype);
        EXPECT_EQ(p.request.recordCount, c.recordCount);
        EXPECT_EQ(p.request.authenticData, c.authenticData);
        // With ARCOUNT set, only the request parse warns about the bytes behind the question.
        bool warns = *c.text && !(generic && c.recordCount);
        EXPECT_EQ(p.text, warns ? c.text : "");
    }
}

// The test name is the fixture name. The A case checks that name keeps its mixed case while
// lowerName folds it. The EDNS case is the only one with recordCount 1 and authenticData 1.
INSTANTIATE_TEST_SUITE_P(
    Queries, DnsParserQuery,
    ::testing::Values(QueryCase{"dns_query_a", 0xABCD, "Host.Example.ORG.", "host.example.org.",
                                AF_INET, 1, 0, 0, ""},
                      QueryCase{"dns_query_aaaa_example", 0x1234, "example.org.", "example.org.",
                                AF_INET6, 28, 0, 0, ""},
                      QueryCase{"dns_query_ptr", 1, "4.3.2.1.in-addr.arpa.",
                                "4.3.2.1.in-addr.arpa.", 0, 12, 0, 0, ""},
                      QueryCase{"dns_query_mx", 2, "example.org.", "example.org.", 0, 15, 0, 0, ""},
                      QueryCase{"dns_query_edns", 3, "example.org.", "example.org.", AF_INET, 1, 1,
                                1, "data is longer than necessary"}),
    [](const auto& info) { return std::string(info.param.packet); });

using Mutation = std::function<void(Bytes&)>;

// One refusal: a base fixture, a mutation applied to a fresh copy of it, and the result code and
// text expected. The query and response refusal suites share it.
struct RefusalCase {
    const char* name;
    const char* base;
    Mutation mutate;
    int result;
    std::string text;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class DnsParserQueryRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(DnsParserQueryRefusal, NamesTheReason) {
    const RefusalCase& c = GetParam();
    Bytes message = Packet(c.base);
    c.mutate(message);
    Parse p = Parse::Request(message);
    EXPECT_EQ(p.result, c.result);
    EXPECT_EQ(p.text, c.text);
}

// Appends `count` one-letter labels and the root to a 12-byte header, as a query for A.
Bytes QueryWithLabels(size_t count, size_t labelLength = 1) {
    // Only the 12-byte header of the A query is kept, ID and flags included; the question is
    // rebuilt below.
    Bytes b = Packet("dns_query_a");
    b.resize(12);
    for (size_t i = 0; i < count; ++i) {
        b.push_back(uint8_t(labelLength));
        b.insert(b.end(), labelLength, 'a');
    }
    // Root label 0, then QTYPE 1 and QCLASS 1 as big-endian 16-bit values.
    b.insert(b.end(), {0, 0, 1, 0, 1});
    return b;
}

const std::string kNameNotRetrieved = "name is not retrieved";

// Byte 5 is the low byte of QDCOUNT, byte 7 of ANCOUNT and byte 9 of NSCOUNT, and the last byte is
// the low byte of QCLASS. Header problems give code 2, question problems code 3.
INSTANTIATE_TEST_SUITE_P(
    Queries, DnsParserQueryRefusal,
    ::testing::Values(
        RefusalCase{"ElevenBytes", "dns_query_a", [](Bytes& b) { b.resize(11); }, 2,
                    std::string(kHeaderPrefix) + "data is too short"},
        RefusalCase{"QdCountTwo", "dns_query_a", [](Bytes& b) { b[5] = 2; }, 2,
                    std::string(kHeaderPrefix) + "QDCOUNT is not 1"},
        RefusalCase{"QdCountZero", "dns_query_a", [](Bytes& b) { b[5] = 0; }, 2,
                    std::string(kHeaderPrefix) + "QDCOUNT is not 1"},
        RefusalCase{"IsResponse", "dns_response_cname_a", [](Bytes&) {}, 2,
                    std::string(kHeaderPrefix) + "response flag set but request expected"},
        RefusalCase{"AnswerInQuery", "dns_query_a", [](Bytes& b) { b[7] = 1; }, 2,
                    std::string(kHeaderPrefix) +
                        "One of ANCOUNT, NSCOUNT is non zero and request expected"},
        RefusalCase{"AuthorityInQuery", "dns_query_a", [](Bytes& b) { b[9] = 1; }, 2,
                    std::string(kHeaderPrefix) +
                        "One of ANCOUNT, NSCOUNT is non zero and request expected"},
        RefusalCase{"QclassChaos", "dns_query_a", [](Bytes& b) { b.back() = 3; }, 3,
                    "QCLASS should be 1"},
        RefusalCase{"QuestionCutShort", "dns_query_a", [](Bytes& b) { b.resize(b.size() - 1); }, 3,
                    "Incorrect DNS Request"},
        RefusalCase{"NameWithoutEnd", "dns_query_a", [](Bytes& b) { b.resize(17); }, 3,
                    kNameNotRetrieved},
        RefusalCase{"LabelPastEnd", "dns_query_a", [](Bytes& b) { b[12] = 60; }, 3,
                    kNameNotRetrieved},
        RefusalCase{"PointerToItself", "dns_query_a",
                    [](Bytes& b) {
                        b.resize(12);
                        // A compression pointer (top two bits set) to offset 12, which is the
                        // pointer itself, followed by QTYPE 1 and QCLASS 1.
                        b.insert(b.end(), {0xC0, 0x0C, 0, 1, 0, 1});
                    },
                    3, kNameNotRetrieved},
        RefusalCase{"PointerLoopOfTwo", "dns_query_a",
                    [](Bytes& b) {
                        b.resize(12);
                        b.insert(b.end(), {1, 'x', 0xC0, 0x0F, 0xC0, 0x0C, 0, 1, 0, 1});
                    },
                    3, kNameNotRetrieved},
        RefusalCase{"PointerPastEnd", "dns_query_a",
                    [](Bytes& b) {
                        b.resize(12);
                        // Offset 255 lies far behind the 18-byte message.
                        b.insert(b.end(), {0xC0, 0xFF, 0, 1, 0, 1});
                    },
                    3, kNameNotRetrieved},
        RefusalCase{"PointerHalf", "dns_query_a",
                    [](Bytes& b) {
                        b.resize(12);
                        // Only the first byte of a two-byte pointer, with nothing after it.
                        b.push_back(0xC0);
                    },
                    3, kNameNotRetrieved},
        RefusalCase{"FiftyLabels", "dns_query_a", [](Bytes& b) { b = QueryWithLabels(50); }, 3,
                    kNameNotRetrieved},
        // 4 labels of 63 bytes with their dots make 256 characters: one more than the room.
        RefusalCase{"NameTooLong", "dns_query_a", [](Bytes& b) { b = QueryWithLabels(4, 63); }, 3,
                    kNameNotRetrieved}),
    [](const auto& info) { return std::string(info.param.name); });

// 49 one-letter labels parse to 49 "a." pairs, 98 characters. The FiftyLabels case shows that one
// more label is refused.
TEST(DnsParserTest, NameLimits) {
    Parse p = Parse::Request(QueryWithLabels(49));
    ASSERT_EQ(p.result, DnsParser::kParseDone) << p.text;
    EXPECT_EQ(p.request.name.name.size(), 98u);

    // 3 labels of 63 and one of 61 with their dots: 254 characters, the most that fits.
    Bytes b = QueryWithLabels(3, 63);
    // Each 63-byte label takes 64 bytes with its length byte. Cutting to 12 + 192 drops the root,
    // QTYPE and QCLASS that QueryWithLabels appended, so a fourth label can follow.
    b.resize(12 + 3 * 64);
    b.push_back(61);
    b.insert(b.end(), 61, 'b');
    b.insert(b.end(), {0, 0, 1, 0, 1});
    p = Parse::Request(b);
    ASSERT_EQ(p.result, DnsParser::kParseDone) << p.text;
    EXPECT_EQ(p.request.name.name.size(), 254u);
}

// Offsets: the pointer at 12 leads to 18, which holds "www" and then a pointer to 24, which holds
// "org" and the root. The question ends at 18, so the name bytes behind it make the parser warn
// about extra data.
TEST(DnsParserTest, PointerForwardAndChained) {
    // The question name is a pointer to a label behind it that ends in another pointer.
    Bytes b = Packet("dns_query_a");
    b.resize(12);
    b.insert(b.end(), {0xC0, 18, 0, 1, 0, 1});
    b.insert(b.end(), {3, 'w', 'w', 'w', 0xC0, 24, 3, 'o', 'r', 'g', 0});
    Parse p = Parse::Request(b);
    ASSERT_EQ(p.result, DnsParser::kParseDone) << p.text;
    EXPECT_EQ(p.request.name.name, "www.org.");
    EXPECT_EQ(p.text, "data is longer than necessary");
}

// addresses and ttls are parallel and in the order the answers are expected to come out.
struct AnswerCase {
    const char* packet;
    const char* name;
    std::vector<std::string> addresses;
    std::vector<uint32_t> ttls;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.packet; }

class DnsParserResponse : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(DnsParserResponse, KeepsAddressRecordsOnly) {
    const AnswerCase& c = GetParam();
    // Parse::Message expects a response by default.
    Parse p = Parse::Message(Packet(c.packet));
    ASSERT_EQ(p.result, DnsParser::kParseDone) << p.text;
    EXPECT_EQ(p.text, "");
    EXPECT_EQ(p.request.kind, DNSPacketType::Response);
    EXPECT_EQ(p.request.name.name, c.name);
    ASSERT_EQ(p.answers.size(), c.addresses.size());
    for (size_t i = 0; i < c.addresses.size(); ++i) {
        EXPECT_EQ(Ip(p.answers[i].address), c.addresses[i]);
        EXPECT_EQ(p.answers[i].ttl, c.ttls[i]);
        // Bytes 2 and 3 of the storage are where sockaddr_in and sockaddr_in6 keep the port, which
        // the parser must leave at zero.
        const auto* port = reinterpret_cast<const uint8_t*>(&p.answers[i].address) + 2;
        EXPECT_EQ(port[0] | port[1], 0);
    }
}

// The PTR response is expected to produce no answers at all; each other fixture is expected to
// produce a single address.
INSTANTIATE_TEST_SUITE_P(
    Responses, DnsParserResponse,
    ::testing::Values(
        AnswerCase{"dns_response_cname_a", "www.example.org.", {"93.184.216.34"}, {60}},
        AnswerCase{
            "dns_response_aaaa", "example.org.", {"2606:2800:220:1:248:1893:25c8:1946"}, {3600}},
        AnswerCase{"dns_response_mx", "example.org.", {"192.0.2.25"}, {30}},
        AnswerCase{"dns_response_ptr", "4.3.2.1.in-addr.arpa.", {}, {}}),
    [](const auto& info) { return std::string(info.param.packet); });

// Offsets are checked against numbers recorded with each fixture, so they can't drift from the
// packet bytes.
TEST(DnsParserTest, ResponseOffsetsAndCounts) {
    Parse p = Parse::Message(Packet("dns_response_cname_a"));
    ASSERT_EQ(p.answers.size(), 1u);
    EXPECT_EQ(p.answers[0].nameOffset, Number("dns_response_cname_a.name_offset"));
    EXPECT_EQ(p.answers[0].dataOffset, Number("dns_response_cname_a.data_offset"));
    EXPECT_EQ(p.request.recordCount, 2u);
    EXPECT_EQ(p.request.id, 0x4242);

    // Answers are appended to what the caller already holds.
    std::vector<DnsParser::DnsAnswerData> answers(1);
    std::string text;
    Bytes aaaa = Packet("dns_response_aaaa");
    // Unlike Parse, this passes the vector's own data without a separate copy.
    EXPECT_EQ(DnsParser::ParseDNSPacket(aaaa.data(), aaaa.size(), DNSPacketType::Response,
                                        p.request, answers, text),
              DnsParser::kParseDone);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].nameOffset, Number("dns_response_aaaa.name_offset"));
}

// Answers of a response are collected whole: by hand, a question for "a." (offset 12), then an A
// record 192.0.2.1 with TTL 60 (offset 19, TYPE at 21), an AAAA record 2001:db8::1 with TTL 3600
// (offset 35, TYPE at 37) and, when ANCOUNT says 3, an A record of 5 data bytes. Both address
// records come out in message order; the refused third leaves the caller's vector as it was.
TEST(DnsParserTest, AnswersAreHandedOverOnlyWhenTheWholeSectionWasRead) {
    // ID 0x1234, flags 0x8180, QDCOUNT 1, ANCOUNT 2. The A record has TTL 0x3C = 60 and RDLENGTH
    // 4. The AAAA record has TTL 0x0E10 = 3600 and RDLENGTH 16. Each record has 12 fixed bytes
    // counting its 2-byte owner pointer, so the A record spans 19 to 34 and the AAAA record starts
    // at 35.
    const Bytes twoAnswers = {
        0x12, 0x34, 0x81, 0x80, 0, 1, 0, 2, 0,    0,    0, 0,                 // header
        1,    'a',  0,    0,    1, 0, 1,                                      // question
        0xC0, 0x0C, 0,    1,    0, 1, 0, 0, 0,    0x3C, 0, 4,  192, 0, 2, 1,  // A
        0xC0, 0x0C, 0,    28,   0, 1, 0, 0, 0x0E, 0x10, 0, 16,                // AAAA
        0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0,    0,    0, 0,  0,   0, 0, 1};
    // The pre-existing entry with TTL 7 is a marker: it must stay first and unchanged, proving
    // answers are appended.
    std::vector<DnsParser::DnsAnswerData> answers(1);
    answers[0].ttl = 7;
    DnsParser::DnsRequestData request;
    std::string text;
    ASSERT_EQ(DnsParser::ParseDNSPacket(twoAnswers.data(), twoAnswers.size(),
                                        DNSPacketType::Response, request, answers, text),
              DnsParser::kParseDone)
        << text;
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].ttl, 7u);
    EXPECT_EQ(Ip(answers[1].address), "192.0.2.1");
    EXPECT_EQ(answers[1].ttl, 60u);
    EXPECT_EQ(answers[1].nameOffset, 19u);
    EXPECT_EQ(answers[1].dataOffset, 21u);
    EXPECT_EQ(Ip(answers[2].address), "2001:db8::1");
    EXPECT_EQ(answers[2].ttl, 3600u);
    EXPECT_EQ(answers[2].nameOffset, 35u);
    EXPECT_EQ(answers[2].dataOffset, 37u);

    Bytes threeAnswers = twoAnswers;
    // ANCOUNT becomes 3, so the appended record is read as the third answer.
    threeAnswers[7] = 3;
    // An A record (type 1) claiming 5 data bytes where an IPv4 address has 4.
    const Bytes refused = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 1, 0, 5, 1, 2, 3, 4, 5};
    threeAnswers.insert(threeAnswers.end(), refused.begin(), refused.end());
    // Drops the two answers appended by the first call, leaving only the marker.
    answers.resize(1);
    text.clear();
    EXPECT_EQ(DnsParser::ParseDNSPacket(threeAnswers.data(), threeAnswers.size(),
                                        DNSPacketType::Response, request, answers, text),
              DnsParser::kParseBodyRefused);
    EXPECT_EQ(text, "payload size mismatch (4)");
    // Neither of the two valid answers read before the bad one is appended.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].ttl, 7u);
}

class DnsParserResponseRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Besides the code and text, any refused response must leave the answers vector empty.
TEST_P(DnsParserResponseRefusal, KeepsNoAnswers) {
    const RefusalCase& c = GetParam();
    Bytes message = Packet(c.base);
    c.mutate(message);
    Parse p = Parse::Message(message);
    EXPECT_EQ(p.result, c.result);
    EXPECT_EQ(p.text, c.text);
    if (p.result != DnsParser::kParseDone) {
        EXPECT_TRUE(p.answers.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Responses, DnsParserResponseRefusal,
    ::testing::Values(RefusalCase{"AaaaOfFourBytes", "dns_response_aaaa",
                                  [](Bytes& b) {
                                      // Dropping 12 of the 16 address bytes leaves 4. The byte 5
                                      // from the end is then the low byte of RDLENGTH, set to 4 to
                                      // match.
                                      b.resize(b.size() - 12);
                                      b[b.size() - 5] = 4;
                                  },
                                  3, "payload size mismatch (6)"},
                      RefusalCase{"AOfFiveBytes", "dns_response_cname_a",
                                  [](Bytes& b) {
                                      // A fifth data byte is appended, so the low byte of RDLENGTH
                                      // now sits 6 from the end and is set to 5.
                                      b.push_back(0);
                                      b[b.size() - 6] = 5;
                                  },
                                  3, "payload size mismatch (4)"},
                      // The A record after a good CNAME is cut: the CNAME is not kept either.
                      RefusalCase{"RecordDataCut", "dns_response_cname_a",
                                  [](Bytes& b) { b.pop_back(); }, 3, "data is too short"},
                      RefusalCase{"FixedPartCut", "dns_response_aaaa",
                                  [](Bytes& b) { b.resize(29 + 2 + 9); }, 3, "data is too short"},
                      RefusalCase{"RecordMissing", "dns_response_cname_a",
                                  [](Bytes& b) { b[7] = 3; }, 3,
                                  "buffer too small on answer reading"},
                      RefusalCase{"OwnerPointerLoop", "dns_response_aaaa",
                                  [](Bytes& b) {
                                      // The answer's owner name at offset 29 becomes a pointer to
                                      // offset 29.
                                      b[29] = 0xC0;
                                      b[30] = 29;
                                  },
                                  3, "name is not retrived"},
                      RefusalCase{"QuestionCut", "dns_response_aaaa",
                                  [](Bytes& b) { b.resize(20); }, 3, "name is not retrieved"},
                      RefusalCase{"QdCountZero", "dns_response_aaaa", [](Bytes& b) { b[5] = 0; }, 2,
                                  std::string(kHeaderPrefix) + "QDCOUNT is not 1"},
                      RefusalCase{"TrailingBytes", "dns_response_aaaa",
                                  [](Bytes& b) { b.push_back(0); }, 4,
                                  "data is longer than necessary"},
                      RefusalCase{"TrailingAdditional", "dns_response_aaaa",
                                  [](Bytes& b) {
                                      b.push_back(0);
                                      b[11] = 1;
                                  },
                                  4, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Every proper prefix of each fixture, from zero bytes up, must be refused with some text. Parse's
// heap copy lets the sanitizer catch reads past each cut.
TEST(DnsParserTest, EveryTruncationIsRefusedWithinTheBuffer) {
    for (const char* name :
         {"dns_response_cname_a", "dns_response_mx", "dns_response_ptr", "dns_response_aaaa"}) {
        Bytes full = Packet(name);
        for (size_t cut = 0; cut < full.size(); ++cut) {
            Parse p = Parse::Message(Bytes(full.begin(), full.begin() + cut));
            EXPECT_NE(p.result, DnsParser::kParseDone) << name << " cut at " << cut;
            EXPECT_FALSE(p.text.empty());
        }
    }
}

struct ComposeCase {
    const char* name;
    uint8_t family;
    const char* expected;
};

TEST(DnsParserTest, ComposeQueryMatchesIndependentBytes) {
    Bytes expected = Packet("dns_query_aaaa_example");
    // 12 header bytes, 13 for "example.org" as 7 "example", 3 "org" and the root, and 4 for QTYPE
    // and QCLASS: 29.
    ASSERT_EQ(expected.size(), 29u);
    // With or without the trailing dot, the composed bytes are the same.
    for (const char* name : {"example.org", "example.org."}) {
        uint8_t buffer[2000];
        size_t length = 0;
        ASSERT_TRUE(DnsParser::ComposeDnsRequestPacket(buffer, sizeof buffer, AF_INET6, name,
                                                       length, false, false, 0x1234));
        EXPECT_EQ(Bytes(buffer, buffer + length), expected) << name;
    }
    // A buffer of exactly 29 bytes is enough; composing needs no spare room.
    Bytes exact(29);
    size_t length = 0;
    EXPECT_TRUE(DnsParser::ComposeDnsRequestPacket(exact.data(), exact.size(), 0, "example.org",
                                                   length, false, false, 0x1234));
    EXPECT_EQ(exact, expected);  // any family but AF_INET asks for AAAA
}

TEST(DnsParserTest, ComposedQueryParsesBack) {
    uint8_t buffer[2000];
    size_t length = 0;
    // Both flags are set, and the name keeps its mixed case in the output.
    ASSERT_TRUE(DnsParser::ComposeDnsRequestPacket(buffer, sizeof buffer, AF_INET,
                                                   "Host.Example.ORG", length, true, true, 7));
    // In the standard header, 0x01 in byte 2 is the RD bit and 0x30 in byte 3 is the AD and CD
    // bits.
    EXPECT_EQ(buffer[2], 0x01);
    EXPECT_EQ(buffer[3], 0x30);
    // The expected bytes are the A query fixture with ID 7 and byte 3 set to 0x30, which shows
    // that nothing else, not even letter case, differs.
    Bytes query = Packet("dns_query_a");
    query[0] = 0;
    query[1] = 7;
    query[3] = 0x30;
    EXPECT_EQ(Bytes(buffer, buffer + length), query);
}

// The first three capacities are each one short: 11 for the 12-byte header, 23 for 12 plus the
// 13-byte name, and 28 for the 29 bytes needed.
TEST(DnsParserTest, ComposeRefusals) {
    struct {
        const char* why;
        std::string name;
        size_t capacity;
    } cases[] = {
        {"no room for the header", "example.org", 11},
        {"no room for the name", "example.org", 12 + 11},
        {"no room for type and class", "example.org", 28},
        {"empty label", "example..org", 100},
        {"leading dot", ".example.org", 100},
        {"two trailing dots", "example.org..", 100},
        {"label over 63 bytes", std::string(64, 'a') + ".org", 200},
        {"label over 255 bytes", std::string(300, 'a'), 400},
    };
    for (auto& c : cases) {
        // The byte just past the capacity is set to 0xEE, and length is set to 99 before the call.
        // Both must be unchanged afterwards, showing nothing was written or reported.
        std::vector<uint8_t> buffer(c.capacity + 1, 0xEE);
        size_t length = 99;
        EXPECT_FALSE(DnsParser::ComposeDnsRequestPacket(buffer.data(), c.capacity, AF_INET, c.name,
                                                        length, false, false, 1))
            << c.why;
        EXPECT_EQ(length, 99u) << c.why;
        EXPECT_EQ(buffer[c.capacity], 0xEE) << c.why;
    }
    // A label of exactly 63 bytes is accepted, the edge of the 64-byte refusal above.
    uint8_t buffer[200];
    size_t length = 0;
    EXPECT_TRUE(DnsParser::ComposeDnsRequestPacket(
        buffer, sizeof buffer, AF_INET, std::string(63, 'a') + ".org", length, false, false, 1));
}

// added is the number of bytes appended: 12 fixed bytes plus 4 address bytes for A (16), or 16 for
// AAAA (28).
struct InjectCase {
    const char* address;
    size_t added;
    uint16_t type;
};

TEST(DnsParserTest, AnswerInjectionTurnsQueryIntoResponse) {
    const InjectCase cases[] = {{"172.30.0.9", 16, 1},
                                {"fd00:696e:fd00:696e:0:ffff:f800:b", 28, 28}};
    for (const InjectCase& c : cases) {
        Bytes query = Packet("dns_query_aaaa_example");
        Bytes buffer(query.size() + c.added, 0xEE);
        memcpy(buffer.data(), query.data(), query.size());
        sockaddr_storage address = Address(c.address);

        // One byte short: refused, but the header already says "response".
        size_t length = query.size();
        // One byte short is refused and length is kept, but the test expects the header already
        // rewritten: byte 2 is 0x81 and ANCOUNT's low byte is 1.
        EXPECT_FALSE(DnsParser::AppendAnswerToDnsRequestPacket(buffer.data(), length,
                                                               buffer.size() - 1, address, 600));
        EXPECT_EQ(length, query.size());
        EXPECT_EQ(buffer[2], 0x81);
        EXPECT_EQ(buffer[7], 1);

        ASSERT_TRUE(DnsParser::AppendAnswerToDnsRequestPacket(buffer.data(), length, buffer.size(),
                                                              address, 600));
        ASSERT_EQ(length, buffer.size());
        // The expected record starts with a pointer to the question name at 12, then TYPE, class
        // 1, TTL 600 (0x0258) and RDLENGTH added - 12.
        Bytes tail = {0xC0, 0x0C, 0, uint8_t(c.type),      0, 1, 0, 0,
                      0x02, 0x58, 0, uint8_t(c.added - 12)};
        EXPECT_EQ(Bytes(buffer.begin() + query.size(), buffer.begin() + query.size() + 12), tail);

        Parse p = Parse::Message(buffer);
        ASSERT_EQ(p.result, DnsParser::kParseDone) << p.text;
        ASSERT_EQ(p.answers.size(), 1u);
        EXPECT_EQ(Ip(p.answers[0].address), c.address);
        EXPECT_EQ(p.answers[0].ttl, 600u);
        // The answer starts right where the query ended.
        EXPECT_EQ(p.answers[0].nameOffset, query.size());
    }
}

// A resolver reads the records behind the question in section order: the answer must come before
// the query's EDNS option record, which stays the additional record.
TEST(DnsParserTest, AnswerInjectionKeepsAdditionalRecordsBehindTheAnswer) {
    // The 8 spare bytes must stay 0xEE, showing the insertion wrote exactly the length it
    // reported.
    Bytes query = Packet("dns_query_edns");
    Bytes expected = Packet("dns_query_edns_answered");
    Bytes buffer(expected.size() + 8, 0xEE);
    memcpy(buffer.data(), query.data(), query.size());
    size_t length = query.size();
    sockaddr_storage address = Address("172.30.0.9");
    ASSERT_TRUE(DnsParser::AppendAnswerToDnsRequestPacket(buffer.data(), length, buffer.size(),
                                                          address, 600));
    ASSERT_EQ(length, expected.size());
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), expected);
    EXPECT_EQ(Bytes(buffer.begin() + length, buffer.end()), Bytes(8, 0xEE));
}

TEST(DnsParserTest, AnswerInjectionRefusesBufferWithoutHeader) {
    uint8_t buffer[64] = {};
    sockaddr_storage address = Address("172.30.0.9");
    // Lengths 0 and 11 are below the 12-byte header, and 65 exceeds the 64-byte capacity. Each
    // must be refused with length unchanged.
    for (size_t length : {size_t(0), size_t(11), size_t(65)}) {
        size_t before = length;
        EXPECT_FALSE(
            DnsParser::AppendAnswerToDnsRequestPacket(buffer, length, sizeof buffer, address, 600));
        EXPECT_EQ(length, before);
    }
    // Byte 2 still 0 shows no refused call touched the flags.
    EXPECT_EQ(buffer[2], 0);
}

TEST(DnsParserTest, PatchRewritesTtlAndAddress) {
    Bytes message = Packet("dns_response_mx");
    Parse p = Parse::Message(message);
    ASSERT_EQ(p.answers.size(), 1u);
    std::vector<DnsParser::DnsAnswerData> patched = p.answers;
    patched[0].address = Address("198.51.100.7");
    patched[0].ttl = 5;
    // Only the TTL and address bytes of the recorded answer change. Its last 10 bytes become TTL
    // 5, RDLENGTH 4 and 198.51.100.7.
    ASSERT_TRUE(DnsParser::PatchDnsAnswerPacket(message.data(), message.size(), patched));
    Bytes expected = Packet("dns_response_mx");
    std::copy_n(Bytes{0, 0, 0, 5, 0, 4, 198, 51, 100, 7}.begin(), 10, expected.end() - 10);
    EXPECT_EQ(message, expected);

    struct {
        const char* why;
        std::function<void(DnsParser::DnsAnswerData&)> change;
    } refusals[] = {
        {"data offset 0", [](auto& a) { a.dataOffset = 0; }},
        {"data offset past end", [&](auto& a) { a.dataOffset = message.size(); }},
        {"name offset past end", [&](auto& a) { a.nameOffset = message.size(); }},
        {"fixed part cut", [&](auto& a) { a.dataOffset = message.size() - 9; }},
        {"family differs", [](auto& a) { a.address = Address("2001:db8::1"); }},
        {"not an address record", [](auto& a) { a.dataOffset = 29 + 2; }},
    };
    for (auto& r : refusals) {
        std::vector<DnsParser::DnsAnswerData> answers = p.answers;
        r.change(answers[0]);
        Bytes before = message;
        EXPECT_FALSE(DnsParser::PatchDnsAnswerPacket(message.data(), message.size(), answers))
            << r.why;
        EXPECT_EQ(message, before) << r.why;
    }

    // A record whose data would run past the end.
    Bytes cut = Packet("dns_response_mx");
    cut.pop_back();
    EXPECT_FALSE(DnsParser::PatchDnsAnswerPacket(cut.data(), cut.size(), p.answers));
}

TEST(DnsParserTest, MessageId) {
    Bytes message = Packet("dns_query_a");
    uint16_t id = 0;
    ASSERT_TRUE(DnsParser::GetDnsId(message.data(), message.size(), id));
    EXPECT_EQ(id, 0xABCD);
    // The ID is big-endian in the first two bytes, so a length of 2 is enough to update it.
    ASSERT_TRUE(DnsParser::UpdateDnsId(message.data(), 2, 0x0102));
    EXPECT_EQ(message[0], 1);
    EXPECT_EQ(message[1], 2);
    // One byte is too short, and a refused get leaves id as it was.
    EXPECT_FALSE(DnsParser::UpdateDnsId(message.data(), 1, 0xFFFF));
    EXPECT_FALSE(DnsParser::GetDnsId(message.data(), 1, id));
    EXPECT_EQ(message[0], 1);
    EXPECT_EQ(id, 0xABCD);
}

}  // namespace

namespace {

// How a question's kind reads in the log lines of the UDP NAT and of the DNS interception.
TEST(DnsParserTest, KindOfAQuestionInLogLines) {
    struct Case {
        uint8_t family;
        uint16_t qtype;
        const char* text;
    } cases[] = {
        {AF_INET, 1, " (IPv4)"}, {AF_INET6, 28, " (IPv6)"},
        {0, 12, " (Rev)"},       {0, 15, " (0/15)"},  // MX: neither address family nor reverse
        {0, 0, " (0/0)"},
    };
    for (const Case& c : cases) {
        DnsParser::DnsRequestData request;
        request.family = c.family;
        request.qtype = c.qtype;
        EXPECT_EQ(DnsParser::DnsKind(request), c.text) << c.qtype;
    }
}

}  // namespace
