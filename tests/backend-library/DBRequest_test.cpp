// The HTTPS POST client through its exported functions, against the scripted server fixture
// on 127.0.0.1 with a throwaway certificate authority.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "ScriptedHttpsServer.h"
#include "Vectors.h"
#include "brenx_backend.h"
#include "fixtures/WorkerThreads.h"
#include "fixtures/netns/InNamespace.h"
#include "fixtures/netns/NetNs.h"

using namespace backend_test;
using nlohmann::json;

namespace {

constexpr uint64_t kBackendBodyLimit = 52428800;  // what the peer exchange passes
constexpr char kLengthLimit[] = "length limit exceeded";
constexpr char kNoRequest[] = "received a response without a request";
constexpr char kChunkedHead[] = "HTTP/1.1 200 Scripted\r\ntransfer-encoding: chunked\r\n\r\n";

struct Reply {
    uint8_t success = 0;
    uint16_t status = 0;
    std::string body;
    std::string error;
    sockaddr_storage remote{};
};

Reply readHandle(const DBRequest* handle) {
    Reply reply;
    reply.success = Brenx_DBRequest_Success(handle);
    reply.status = Brenx_DBRequest_HTTPCode(handle);
    reply.body.resize(Brenx_DBRequest_ResponceLen(handle));
    EXPECT_EQ(Brenx_DBRequest_Responce(handle, reinterpret_cast<uint8_t*>(reply.body.data()),
                                       reply.body.size()),
              reply.body.size());
    reply.error.resize(Brenx_DBRequest_ErrorLen(handle));
    EXPECT_EQ(Brenx_DBRequest_Error(handle, reinterpret_cast<uint8_t*>(reply.error.data()),
                                    reply.error.size()),
              reply.error.size());
    reply.remote = Brenx_DBRequest_Remote(handle);
    return reply;
}

sockaddr_storage noAddress() { return sockaddr_storage{}; }

sockaddr_storage loopback(uint16_t port) {
    sockaddr_storage storage{};
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return storage;
}

sockaddr_storage unspecifiedIpv4() {
    sockaddr_storage storage{};
    storage.ss_family = AF_INET;
    return storage;
}

bool sameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

std::string localUrl(const char* host, uint16_t port, const char* path = "/peer/1/auth/net/peer") {
    return std::string("https://") + host + ":" + std::to_string(port) + path;
}

// The credential and its header text come from the known-answer vectors, not from this library.
struct Credential {
    std::string text;
    std::string header;
};

Credential vectorCredential() {
    const auto vectors = loadVectors("base64url.json");
    for (const auto& c : vectors["standard_padded_encode"]) {
        auto bytes = fromHex(c["input_hex"]);
        if (bytes.size() == 20) return {std::string(bytes.begin(), bytes.end()), c["text"]};
    }
    throw std::runtime_error("no 20-character credential in the vectors");
}

json response(int status, const std::string& body) { return {{"status", status}, {"body", body}}; }

// Raw bytes instead of a formed answer: the head, then the piece count times while the client
// takes them.
json rawStream(const std::string& head, const std::string& piece, int count) {
    return {{"stream", {{"head", head}, {"piece", piece}, {"count", count}}}};
}

// A connection the client should never open: the server closes it at once, so a client that
// wrongly connects again fails instead of waiting for an answer.
json trapConnection() { return {{"responses", json::array()}, {"after", "close"}}; }

class BackendDBRequest : public ::testing::Test {
protected:
    void SetUp() override {
        materials_ = &TlsMaterials::get();
        credential_ = vectorCredential();
        threadsBefore_ = test_threads::Count();
    }

    void TearDown() override { test_threads::WaitUntilAtMost(threadsBefore_); }

    DBRequest* post(DBRequest* previous, const std::string& url, const std::string& body,
                    sockaddr_storage remote = noAddress(), uint64_t limit = kBackendBodyLimit) {
        return Brenx_DBRequest(previous, nullptr, url.c_str(), body.c_str(), limit, remote,
                               credential_.text.c_str());
    }

    const TlsMaterials* materials_ = nullptr;
    Credential credential_;
    size_t threadsBefore_ = 0;
};

TEST_F(BackendDBRequest, RequestGoesOutWithTheHeaderFieldsInOrder) {
    ScriptedHttpsServer server(
        {{"connections", {{{"responses", {response(200, R"({"ok":1})")}}}, trapConnection()}}},
        materials_->trusted);
    const std::string url = localUrl("localhost", server.port(), "/peer/1/auth/n%20et/p%C3%A4");
    const std::string body = R"({"a_pub":"AAAA","name":"p\u00e4"})";

    DBRequest* handle = post(nullptr, url, body);
    ASSERT_NE(handle, nullptr);
    Reply reply = readHandle(handle);
    EXPECT_EQ(reply.success, 1);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"ok":1})");
    EXPECT_EQ(reply.error, "");
    // localhost may resolve to ::1 first, where nothing listens; the client moves on.
    EXPECT_TRUE(sameAddress(reply.remote, loopback(server.port())));
    Brenx_DBRequest_Free(handle);
    server.waitConnectionDone(0);  // freeing the handle closed the connection

    EXPECT_EQ(server.recordedRequest(0, 0),
              "POST " + url + " HTTP/1.1\r\n" + "authorization: Basic " + credential_.header +
                  "\r\n" + "content-type: application/json\r\n" + "accept: application/json\r\n" +
                  "host: localhost\r\n" + "content-length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + body);
}

// An IPv6 peer: the address comes back in the IPv6 layout, the next exchange can connect to
// it directly, and the bracketed literal is both the Host field and the name checked.
TEST_F(BackendDBRequest, Ipv6PeerAddressIsReportedAndReusable) {
    ScriptedHttpsServer server({{"connections",
                                 {{{"responses", {response(200, "one")}}, {"after", "close"}},
                                  {{"responses", {response(200, "two")}}, {"after", "close"}}}}},
                               materials_->trusted, "::1");
    sockaddr_storage expected{};
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&expected);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(server.port());
    in6->sin6_addr = in6addr_loopback;

    const std::string url = localUrl("[::1]", server.port());
    DBRequest* first = post(nullptr, url, "{}");
    ASSERT_NE(first, nullptr);
    Reply one = readHandle(first);
    ASSERT_EQ(one.success, 1) << one.error;
    EXPECT_TRUE(sameAddress(one.remote, expected));
    Brenx_DBRequest_Free(first);
    server.waitConnectionDone(0);
    EXPECT_NE(server.recordedRequest(0, 0).find("\r\nhost: [::1]\r\n"), std::string::npos);

    DBRequest* later = post(nullptr, localUrl("[::1]", 1), "{}", one.remote);
    ASSERT_NE(later, nullptr);
    Reply two = readHandle(later);
    EXPECT_EQ(two.success, 1) << two.error;
    EXPECT_EQ(two.body, "two");
    Brenx_DBRequest_Free(later);
}

TEST_F(BackendDBRequest, ErrorStatusIsAReceivedResponse) {
    const std::string body = R"({"err":"no_net","err_type":"Server not found"})";
    ScriptedHttpsServer server({{"connections", {{{"responses", {response(500, body)}}}}}},
                               materials_->trusted);
    DBRequest* handle = post(nullptr, localUrl("127.0.0.1", server.port()), "{}");
    ASSERT_NE(handle, nullptr);
    Reply reply = readHandle(handle);
    EXPECT_EQ(reply.success, 1);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, body);

    // Copy rules: no buffer copies nothing, a small buffer gets only what fits.
    uint8_t small[5] = {};
    EXPECT_EQ(Brenx_DBRequest_Responce(handle, nullptr, 100), 0u);
    EXPECT_EQ(Brenx_DBRequest_Responce(handle, small, 0), 0u);
    EXPECT_EQ(Brenx_DBRequest_Responce(handle, small, sizeof small), sizeof small);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(small), sizeof small), body.substr(0, 5));
    EXPECT_EQ(Brenx_DBRequest_Error(handle, small, sizeof small), 0u);
    Brenx_DBRequest_Free(handle);
}

// The limit holds whatever the packet boundaries: the head read alone or together with the
// body, a length claim far past the limit (which must not be reserved), a chunked body that
// runs past it.
TEST_F(BackendDBRequest, BodyLimitAcceptsExactlyTheLimit) {
    constexpr uint64_t kHugeClaim = 4611686018427387904;  // 2^62 bytes
    constexpr uint64_t kSixtyMiB = 60u << 20;
    struct Case {
        const char* name;
        uint64_t limit;
        uint64_t size;
        bool chunked;
        bool oneWrite;     // head and body in one write, so the client reads them together
        uint64_t claimed;  // the length the header claims; 0: the body's own
        bool accepted;
    } cases[] = {
        {"small limit, exact, content-length", 1000, 1000, false, false, 0, true},
        {"small limit, one over, content-length", 1000, 1001, false, false, 0, false},
        {"small limit, exact, chunked", 1000, 1000, true, false, 0, true},
        {"small limit, one over, chunked", 1000, 1001, true, false, 0, false},
        {"empty body", 1000, 0, false, false, 0, true},
        {"small limit, exact, one write", 1000, 1000, false, true, 0, true},
        {"small limit, one over, one write", 1000, 1001, false, true, 0, false},
        {"small limit, exact, chunked, one write", 1000, 1000, true, true, 0, true},
        {"small limit, one over, chunked, one write", 1000, 1001, true, true, 0, false},
        {"huge length claim", 1000, 10, false, false, kHugeClaim, false},
        {"huge length claim, one write", 1000, 10, false, true, kHugeClaim, false},
        {"backend limit, exact", kBackendBodyLimit, kBackendBodyLimit, false, false, 0, true},
        {"backend limit, one over", kBackendBodyLimit, kBackendBodyLimit + 1, false, false, 0,
         false},
        {"backend limit, one over, chunked", kBackendBodyLimit, kBackendBodyLimit + 1, true, false,
         0, false},
        {"backend limit, exact, one write", kBackendBodyLimit, kBackendBodyLimit, false, true, 0,
         true},
        {"backend limit, 60 MiB, one write", kBackendBodyLimit, kSixtyMiB, false, true, 0, false},
        {"backend limit, one over, chunked, one write", kBackendBodyLimit, kBackendBodyLimit + 1,
         true, true, 0, false},
        {"backend limit, huge length claim, one write", kBackendBodyLimit, 10, false, true,
         kHugeClaim, false},
    };
    json connections = json::array();
    for (const auto& c : cases) {
        json answer = {{"status", 200},
                       {"body_size", c.size},
                       {"chunked", c.chunked},
                       {"one_write", c.oneWrite}};
        if (c.claimed != 0) answer["content_length"] = c.claimed;
        connections.push_back({{"responses", {answer}}, {"after", "close"}});
    }
    ScriptedHttpsServer server({{"connections", connections}}, materials_->trusted);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DBRequest* handle = post(nullptr, localUrl("localhost", server.port()), "{}",
                                 loopback(server.port()), c.limit);
        ASSERT_NE(handle, nullptr);
        Reply reply = readHandle(handle);
        EXPECT_EQ(reply.success, c.accepted ? 1 : 0);
        if (c.accepted) {
            EXPECT_EQ(reply.body.size(), c.size);
            EXPECT_EQ(reply.body.find_first_not_of('x'), std::string::npos);
        } else {
            EXPECT_EQ(reply.error, kLengthLimit);
            EXPECT_EQ(reply.status, 0);
            EXPECT_TRUE(reply.body.empty());
            EXPECT_TRUE(sameAddress(reply.remote, unspecifiedIpv4()));
        }
        Brenx_DBRequest_Free(handle);
    }
}

// Parts of an answer that never end where the parser needs an end: the client holds only so
// much of them and then ends the connection, long before the server has sent them all.
TEST_F(BackendDBRequest, AnswerPartsThatNeverEndAreCutOff) {
    struct Case {
        const char* name;
        std::string head;  // followed by 64 MiB of filler
    } cases[] = {
        {"header field", "HTTP/1.1 200 Scripted\r\nx-filler: "},
        {"chunk extension", kChunkedHead + std::string("5;x=")},
        {"trailer field", kChunkedHead + std::string("0\r\nx-filler: ")},
    };
    json connections = json::array();
    for (const auto& c : cases)
        connections.push_back({{"responses", {rawStream(c.head, std::string(65536, 'a'), 1024)}},
                               {"after", "close"}});
    ScriptedHttpsServer server({{"connections", connections}}, materials_->trusted);

    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        DBRequest* handle = post(nullptr, localUrl("localhost", server.port()), "{}");
        ASSERT_NE(handle, nullptr);
        Reply reply = readHandle(handle);
        EXPECT_EQ(reply.success, 0);
        EXPECT_FALSE(reply.error.empty());
        Brenx_DBRequest_Free(handle);
        server.waitConnectionDone(int(i));
        EXPECT_EQ(server.streamOutcome(int(i)), "cut");
    }
}

// Between the requests of an exchange nothing may arrive. A server that streams an answer to
// no request gets none of it taken: the connection ends at once, reported as an error, and the
// next request of the exchange fails.
TEST_F(BackendDBRequest, AnswerToNoRequestEndsTheConnection) {
    const std::string chunk = "10000\r\n" + std::string(65536, 'x') + "\r\n";
    json unrequested = rawStream(kChunkedHead, chunk, 1024);  // 64 MiB unless cut off
    unrequested["unrequested"] = true;
    ScriptedHttpsServer server(
        {{"connections",
          {{{"responses", {response(200, "first"), unrequested}}, {"after", "close"}}}}},
        materials_->trusted);
    const std::string url = localUrl("localhost", server.port());
    DBRequest* first = nullptr;
    std::string printed;
    {
        StdoutCapture output;  // test results go to standard output too: check them after it
        first = post(nullptr, url, "{}");
        server.waitConnectionDone(0);  // while the exchange still holds the connection
        printed = output.text();
    }
    ASSERT_NE(first, nullptr);
    Reply one = readHandle(first);
    ASSERT_EQ(one.success, 1) << one.error;
    EXPECT_EQ(one.body, "first");
    EXPECT_EQ(server.streamOutcome(0), "cut");
    EXPECT_EQ(printed, std::string("Connection closed: ") + kNoRequest + "\n");

    DBRequest* second = post(first, url, "{}");
    ASSERT_NE(second, nullptr);
    Reply two = readHandle(second);
    EXPECT_EQ(two.success, 0);
    EXPECT_EQ(two.error, kNoRequest);
    Brenx_DBRequest_Free(second);
}

// An answer whose head came before the request went out answers no request, even when its
// body follows the request: the request fails instead of taking it.
TEST_F(BackendDBRequest, AnswerBegunBeforeTheRequestIsNotTakenForIt) {
    json first = response(200, "first");
    first["one_write"] = true;
    first["trailing"] = kChunkedHead;  // read by the client together with the first answer
    ScriptedHttpsServer server(
        {{"connections",
          {{{"responses", {first, rawStream("6\r\nsecond\r\n0\r\n\r\n", "", 0)}},
            {"after", "close"}}}}},
        materials_->trusted);
    const std::string url = localUrl("localhost", server.port());
    DBRequest* second = nullptr;
    std::string printed;
    {
        StdoutCapture output;  // test results go to standard output too: check them after it
        DBRequest* handle = post(nullptr, url, "{}");
        if (handle == nullptr || Brenx_DBRequest_Success(handle) != 1) {
            if (handle) Brenx_DBRequest_Free(handle);
        } else {
            second = post(handle, url, "{}");
        }
        printed = output.text();
    }
    ASSERT_NE(second, nullptr);
    Reply two = readHandle(second);
    EXPECT_EQ(two.success, 0);
    EXPECT_EQ(two.error, kNoRequest);
    EXPECT_TRUE(two.body.empty());
    EXPECT_EQ(printed, std::string("Connection closed: ") + kNoRequest + "\n");
    Brenx_DBRequest_Free(second);
}

TEST_F(BackendDBRequest, SecondRequestReusesTheConnection) {
    ScriptedHttpsServer server(
        {{"connections",
          {{{"responses", {response(200, "first"), response(201, "second")}}}, trapConnection()}}},
        materials_->trusted);
    const std::string url = localUrl("localhost", server.port());
    DBRequest* first = post(nullptr, url, R"({"step":1})");
    ASSERT_NE(first, nullptr);
    Reply one = readHandle(first);
    ASSERT_EQ(one.success, 1) << one.error;

    // The remote address passed now is not used: the connection comes with the handle.
    DBRequest* second = post(first, url, R"({"step":2})", loopback(1));
    ASSERT_NE(second, nullptr);
    Reply two = readHandle(second);
    EXPECT_EQ(two.success, 1) << two.error;
    EXPECT_EQ(two.status, 201);
    EXPECT_EQ(two.body, "second");
    EXPECT_TRUE(sameAddress(two.remote, one.remote));
    Brenx_DBRequest_Free(second);
    server.waitConnectionDone(0);
    EXPECT_NE(server.recordedRequest(0, 1).find(R"({"step":2})"), std::string::npos);
}

// A server may answer a request before it has read all of it. The next request of the
// exchange then goes out behind the rest of the first one instead of failing.
TEST_F(BackendDBRequest, NextRequestWaitsForAnEarlyAnsweredRequestToBeSent) {
    json early = {{"status", 413}, {"body", "early"}, {"early", true}};
    ScriptedHttpsServer server(
        {{"connections", {{{"responses", {early, response(200, "second")}}}, trapConnection()}}},
        materials_->trusted);
    const std::string url = localUrl("localhost", server.port());
    // Far more than the socket buffers hold, so the first write is still going on when the
    // answer arrives.
    const std::string large(16u << 20, 'x');
    DBRequest* first = post(nullptr, url, large);
    ASSERT_NE(first, nullptr);
    Reply one = readHandle(first);
    ASSERT_EQ(one.success, 1) << one.error;
    EXPECT_EQ(one.status, 413);

    DBRequest* second = post(first, url, R"({"step":2})");
    ASSERT_NE(second, nullptr);
    Reply two = readHandle(second);
    EXPECT_EQ(two.success, 1) << two.error;
    EXPECT_EQ(two.body, "second");
    Brenx_DBRequest_Free(second);
    server.waitConnectionDone(0);
    const std::string firstRecorded = server.recordedRequest(0, 0);
    const size_t headEnd = firstRecorded.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    EXPECT_EQ(firstRecorded.size() - headEnd - 4, large.size());
    EXPECT_NE(server.recordedRequest(0, 1).find(R"({"step":2})"), std::string::npos);
}

TEST_F(BackendDBRequest, ServerThatClosesAfterAResponseFailsTheNextRequestQuietly) {
    json closing = {{"status", 200}, {"body", "{}"}, {"headers", {{"connection", "close"}}}};
    ScriptedHttpsServer server({{"connections", {{{"responses", {closing}}, {"after", "close"}}}}},
                               materials_->trusted);
    const std::string url = localUrl("localhost", server.port());
    std::string printed;
    DBRequest* second = nullptr;
    {
        StdoutCapture output;  // test results go to standard output too: check them after it
        DBRequest* first = post(nullptr, url, "{}");
        if (first == nullptr || Brenx_DBRequest_Success(first) != 1) {
            if (first) Brenx_DBRequest_Free(first);
        } else {
            second = post(first, url, "{}");
        }
        printed = output.text();
    }
    ASSERT_NE(second, nullptr);
    Reply failed = readHandle(second);
    EXPECT_EQ(failed.success, 0);
    EXPECT_FALSE(failed.error.empty());
    EXPECT_TRUE(sameAddress(failed.remote, unspecifiedIpv4()));

    // A handle from a failed request carries no connection to reuse.
    DBRequest* third = post(second, url, "{}");
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(readHandle(third).error, "Provided HTTP client is not initialised");
    Brenx_DBRequest_Free(third);
    EXPECT_EQ(printed.find("Connection closed: "), std::string::npos) << printed;
}

TEST_F(BackendDBRequest, ConnectionThatEndsWithAnErrorIsReportedOnStandardOutput) {
    ScriptedHttpsServer server(
        {{"connections", {{{"responses", {response(200, "{}")}}, {"after", "reset"}}}}},
        materials_->trusted);
    const std::string url = localUrl("localhost", server.port());
    DBRequest* second = nullptr;
    std::string printed;
    {
        StdoutCapture output;  // test results go to standard output too: check them after it
        DBRequest* first = post(nullptr, url, "{}");
        if (first == nullptr || Brenx_DBRequest_Success(first) != 1) {
            if (first) Brenx_DBRequest_Free(first);
        } else {
            second = post(first, url, "{}");  // the server resets the connection for this one
        }
        printed = output.text();
    }
    ASSERT_NE(second, nullptr);
    Reply failed = readHandle(second);
    EXPECT_EQ(failed.success, 0);
    EXPECT_FALSE(failed.error.empty());
    EXPECT_EQ(printed.rfind("Connection closed: ", 0), 0u) << printed;
    EXPECT_EQ(printed.find('\n'), printed.size() - 1) << printed;
    Brenx_DBRequest_Free(second);
}

TEST_F(BackendDBRequest, ConnectFailureLeavesAHandleWithoutConnection) {
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_storage bound = loopback(0);
    socklen_t length = sizeof(sockaddr_in);
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&bound), length), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    close(probe);  // nothing listens on this port now
    uint16_t port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

    DBRequest* handle = post(nullptr, "https://backend.test/peer/1/x", "{}", loopback(port));
    ASSERT_NE(handle, nullptr);
    Reply reply = readHandle(handle);
    EXPECT_EQ(reply.success, 0);
    EXPECT_EQ(reply.error, "Socket connect failed: Connection refused");
    EXPECT_EQ(reply.status, 0);
    EXPECT_TRUE(sameAddress(reply.remote, unspecifiedIpv4()));

    DBRequest* next = post(handle, "https://backend.test/peer/1/x", "{}");
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(readHandle(next).error, "Provided HTTP client is not initialised");
    Brenx_DBRequest_Free(next);
}

// When the runtime cannot be made (no descriptor left for it), the request fails with the
// system's text and the connected socket is closed, not left behind with each retry.
TEST_F(BackendDBRequest, RuntimeThatCannotBeMadeClosesTheSocket) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' own checks need free descriptors and misreport without them.
    GTEST_SKIP() << "descriptor exhaustion is not testable under the sanitizers";
#endif
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage bound = loopback(0);
    socklen_t length = sizeof(sockaddr_in);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&bound), length), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    const std::string credential = credential_.text;
    EXPECT_EXIT(
        {
            // Only the lowest free descriptor stays usable: the socket takes it.
            int lowest = dup(STDERR_FILENO);
            close(lowest);
            rlimit limit;
            limit.rlim_cur = limit.rlim_max = rlim_t(lowest + 1);
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(3);
            DBRequest* handle = Brenx_DBRequest(nullptr, nullptr, "https://localhost/peer/1/x",
                                                "{}", kBackendBodyLimit, bound, credential.c_str());
            if (handle == nullptr) _exit(4);
            Reply reply = readHandle(handle);
            bool socketClosed = fcntl(lowest, F_GETFD) == -1;
            std::fprintf(stderr, "%s|%d\n", reply.error.c_str(), socketClosed);
            _exit(reply.success == 0 ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), std::string("^") + std::strerror(EMFILE) + "\\|1\n");
    close(listener);
}

// Resolution runs in a network namespace of the test's own whose loopback is the only
// interface, so the resolver fails without reaching anything outside it.
TEST_F(BackendDBRequest, HostThatDoesNotResolveFailsTheConnect) {
    const std::string credential = credential_.text;
    std::string error;
    const std::unique_ptr<brenx_test::NetNs> ns = brenx_test::NetNs::Create("dbres", &error);
    ASSERT_TRUE(ns) << error;
    EXPECT_EXIT(
        {
            if (!brenx_test::JoinNamespaceForGood(*ns, &error)) _exit(3);
            DBRequest* handle =
                Brenx_DBRequest(nullptr, nullptr, "https://backend.test/peer/1/x", "{}",
                                kBackendBodyLimit, noAddress(), credential.c_str());
            if (handle == nullptr) _exit(4);
            Reply reply = readHandle(handle);
            std::fprintf(stderr, "%s\n", reply.error.c_str());
            _exit(reply.success == 0 ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "^Socket connect failed: .+");
}

// A URL without a port reaches port 443. The server listens there inside a network namespace
// of the test's own, whose loopback is the only interface.
TEST_F(BackendDBRequest, UrlWithoutPortConnectsToTheHttpsPort) {
    const std::string credential = credential_.text;
    const std::string trusted = materials_->trusted;
    std::string error;
    const std::unique_ptr<brenx_test::NetNs> ns = brenx_test::NetNs::Create("dbport", &error);
    ASSERT_TRUE(ns) << error;
    EXPECT_EXIT(
        {
            if (!brenx_test::JoinNamespaceForGood(*ns, &error)) _exit(3);
            try {
                ScriptedHttpsServer server(
                    {{"connections", {{{"responses", {response(200, "on 443")}}}}}}, trusted,
                    "127.0.0.1", 443);
                DBRequest* handle =
                    Brenx_DBRequest(nullptr, nullptr, "https://localhost/peer/1/x", "{}",
                                    kBackendBodyLimit, noAddress(), credential.c_str());
                if (handle == nullptr) _exit(4);
                Reply reply = readHandle(handle);
                Brenx_DBRequest_Free(handle);
                server.waitConnectionDone(0);
                bool hostWithoutPort = server.recordedRequest(0, 0).find(
                                           "\r\nhost: localhost\r\n") != std::string::npos;
                std::fprintf(stderr, "%s|%s|%d\n", reply.body.c_str(), reply.error.c_str(),
                             hostWithoutPort);
                _exit(reply.success == 1 && sameAddress(reply.remote, loopback(443)) ? 0 : 5);
            } catch (const std::exception&) {
                _exit(6);
            }
        },
        ::testing::ExitedWithCode(0), "^on 443\\|\\|1\n");
}

// The certificate must chain to a trusted authority and name the URL's host; a given remote
// address decides where to connect, the URL still decides the Host field and the name checked.
TEST_F(BackendDBRequest, CertificateChainAndNameAreVerified) {
    struct Case {
        const char* name;
        bool trustedCertificate;
        const char* host;
        bool urlCarriesServerPort;  // else the URL names port 1 and the remote address is used
        bool accepted;
    } cases[] = {
        {"trusted, name from the certificate, remote address", true, "backend.test", false, true},
        {"trusted, IP address in the certificate", true, "127.0.0.1", true, true},
        {"trusted, name not in the certificate", true, "wrong.test", false, false},
        {"certificate of an unknown authority", false, "localhost", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpsServer server(
            {{"connections", {{{"responses", {response(200, "{}")}}, {"after", "close"}}}}},
            c.trustedCertificate ? materials_->trusted : materials_->stranger);
        std::string url = localUrl(c.host, c.urlCarriesServerPort ? server.port() : 1);
        DBRequest* handle = post(nullptr, url, "{}",
                                 c.urlCarriesServerPort ? noAddress() : loopback(server.port()));
        ASSERT_NE(handle, nullptr);
        Reply reply = readHandle(handle);
        EXPECT_EQ(reply.success, c.accepted ? 1 : 0) << reply.error;
        if (c.accepted) {
            EXPECT_TRUE(sameAddress(reply.remote, loopback(server.port())));
        } else {
            EXPECT_EQ(reply.error.rfind("Tls connection failed: ", 0), 0u) << reply.error;
        }
        Brenx_DBRequest_Free(handle);
        server.waitConnectionDone(0);
        if (c.accepted) {
            EXPECT_NE(
                server.recordedRequest(0, 0).find(std::string("\r\nhost: ") + c.host + "\r\n"),
                std::string::npos);
        }
    }
}

TEST_F(BackendDBRequest, TextsThatAreNotUtf8LeaveThePreviousHandleWithTheCaller) {
    ScriptedHttpsServer server(
        {{"connections",
          {{{"responses", {response(200, "one"), response(200, "two")}}}, trapConnection()}}},
        materials_->trusted);
    const std::string url = localUrl("localhost", server.port());
    DBRequest* first = post(nullptr, url, "{}");
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(readHandle(first).success, 1);

    const std::string badTexts[] = {"\xff", "{\"a\":\"\xc3\x28\"}", "\xed\xa0\x80", "\xc0\xaf"};
    for (const auto& bad : badTexts) {
        EXPECT_EQ(post(first, url + bad, "{}"), nullptr);
        EXPECT_EQ(post(first, url, bad), nullptr);
    }
    EXPECT_EQ(Brenx_DBRequest_Success(first), 1);

    DBRequest* second = post(first, url, "{}");
    ASSERT_NE(second, nullptr);
    Reply reply = readHandle(second);
    EXPECT_EQ(reply.success, 1) << reply.error;
    EXPECT_EQ(reply.body, "two");
    Brenx_DBRequest_Free(second);
}

TEST_F(BackendDBRequest, UrlThatDoesNotParseReleasesThePreviousHandle) {
    ScriptedHttpsServer server({{"connections", {{{"responses", {response(200, "{}")}}}}}},
                               materials_->trusted);
    DBRequest* first = post(nullptr, localUrl("localhost", server.port()), "{}");
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(readHandle(first).success, 1);

    DBRequest* second = post(first, "https://bad host/peer", "{}");
    ASSERT_NE(second, nullptr);
    Reply reply = readHandle(second);
    EXPECT_EQ(reply.success, 0);
    EXPECT_EQ(reply.error.rfind("URL parsing failed: ", 0), 0u) << reply.error;
    server.waitConnectionDone(0);  // the first handle's connection was closed with it
    Brenx_DBRequest_Free(second);
}

}  // namespace
