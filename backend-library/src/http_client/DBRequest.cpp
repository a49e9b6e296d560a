// The connection machinery of the HTTPS client: the per-connection runtime, the TLS setup and
// the HTTP/1.1 connection task. Beast and Asio stay inside this one file (their compile cost).
#include "http_client/DBRequest.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "http_client/Connect.h"
#include "http_client/Url.h"
#include "lib/Base64.h"

namespace http_client {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr char kUrlParsingFailed[] = "URL parsing failed: ";
constexpr char kNoSender[] = "Provided HTTP client is not initialised";
constexpr char kNoRuntime[] = "Provided Runtime is not initialised";
constexpr char kTlsFailed[] = "Tls connection failed: ";
constexpr char kLengthLimit[] = "length limit exceeded";
constexpr char kConnectionClosed[] = "Connection closed: ";
constexpr char kInvalidServerName[] = "invalid server name";
constexpr char kUnexpectedResponse[] = "received a response without a request";

// Where a connection stood when its deadline passed, for the failure text.
constexpr char kHandshakeStep[] = "TLS handshake";
constexpr char kHeadStep[] = "response head";
constexpr char kBodyStep[] = "response body";
constexpr char kIdleStep[] = "pause between requests";

// The connection is the runtime's only task; two workers keep the scheduler multi-threaded
// without a thread per core for each backend exchange.
constexpr unsigned kWorkerThreads = 2;

// Between requests nothing may arrive: a body there answers no request, so none is taken.
constexpr uint64_t kIdleBodyLimit = 0;

// Bytes the parser has not consumed yet: a head (the parser refuses more than 8 KiB), a chunk
// line or trailer, and one read's worth behind them. Without a cap a chunk extension or trailer
// that never ends would be buffered whole.
constexpr size_t kReadBufferLimit = 128 * 1024;

// Response bytes that never grow past the limit set on them, whatever the parser does. The
// parser's own limit is not enough: when body bytes come in the same read as the head, Boost
// 1.74 loses its limit error and goes on to reserve whatever Content-Length claims.
struct LimitedBody {
    struct value_type {
        std::vector<uint8_t> bytes;
        uint64_t limit = kIdleBodyLimit;
    };

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<uint64_t>& length, beast::error_code& ec) {
            ec = {};
            if (!length) return;
            if (*length > room()) {
                ec = http::error::body_limit;
                return;
            }
            // Within the limit, so at most what a full answer would take anyway.
            ec = guarded([&] { body_.bytes.reserve(body_.bytes.size() + size_t(*length)); });
        }

        template <class ConstBufferSequence>
        size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
            const size_t size = beast::buffer_bytes(buffers);
            if (size > room()) {
                ec = http::error::body_limit;
                return 0;
            }
            const size_t offset = body_.bytes.size();
            ec = guarded([&] { body_.bytes.resize(offset + size); });
            if (ec) return 0;
            asio::buffer_copy(asio::buffer(body_.bytes.data() + offset, size), buffers);
            return size;
        }

        void finish(beast::error_code& ec) { ec = {}; }

    private:
        uint64_t room() const {
            return body_.bytes.size() < body_.limit ? body_.limit - body_.bytes.size() : 0;
        }

        // The parser runs on a worker thread, where an exception would end the process.
        template <class Grow>
        static beast::error_code guarded(Grow grow) {
            try {
                grow();
                return {};
            } catch (const std::exception&) {
                return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
            }
        }

        value_type& body_;
    };
};

struct Outcome {
    std::string error;  // empty on success
    uint16_t status = 0;
    std::vector<uint8_t> body;
};

// A server that closes the connection between responses ends it normally: the next request
// fails, but nothing went wrong on the connection itself.
bool isOrderlyClose(const beast::error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof ||
           ec == ssl::error::stream_truncated;
}

std::string debugDescription(const beast::error_code& ec) {
    return ec.message() + " (" + ec.category().name() + ":" + std::to_string(ec.value()) + ")";
}

// Worker threads are never joined: freeing a handle must not wait for them. They stop within
// moments, but a process that exits in those moments would tear OpenSSL down under a worker
// still freeing its TLS session. So the process end waits (briefly) for workers still running.
class WorkerCount {
public:
    static WorkerCount& get() {
        // Never destroyed: a late worker may still report after the exit wait gave up.
        static WorkerCount* const count = new WorkerCount();
        return *count;
    }

    // Called once OpenSSL is initialised, so that the exit wait runs before its clean-up.
    void add() {
        std::call_once(registered_, [] { std::atexit([] { WorkerCount::get().waitForAll(); }); });
        std::lock_guard lock(mutex_);
        ++live_;
    }

    void remove() {
        std::lock_guard lock(mutex_);
        if (--live_ == 0) idle_.notify_all();
    }

private:
    void waitForAll() {
        std::unique_lock lock(mutex_);
        idle_.wait_for(lock, kExitWait, [this] { return live_ == 0; });
    }

    static constexpr std::chrono::seconds kExitWait{1};
    std::once_flag registered_;
    std::mutex mutex_;
    std::condition_variable idle_;
    int live_ = 0;
};

}  // namespace

class Runtime : public std::enable_shared_from_this<Runtime> {
public:
    asio::io_context& context() { return context_; }

    // Each worker owns a reference, so whichever side lets go last (the handle or a worker
    // leaving run()) tears the context down and with it any connection still queued on it.
    void startWorkers() {
        for (unsigned i = 0; i < kWorkerThreads; ++i) {
            WorkerCount::get().add();
            try {
                std::thread([self = shared_from_this()]() mutable {
                    self->context_.run();
                    self.reset();
                    WorkerCount::get().remove();
                }).detach();
            } catch (...) {
                WorkerCount::get().remove();
                throw;
            }
        }
    }

    void shutdown() {
        work_.reset();
        context_.stop();
    }

private:
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
};

std::string handshakeError(ssl::stream<tcp::socket>& stream, const beast::error_code& ec) {
    std::string text = kTlsFailed + ec.message();
    long verify = SSL_get_verify_result(stream.native_handle());
    if (verify != X509_V_OK) text += std::string(": ") + X509_verify_cert_error_string(verify);
    return text;
}

// The HTTP/1.1 connection and its task. The task keeps one response read outstanding from the
// moment the connection is up, so that a connection that ends between requests is noticed
// (and reported when it ends with an error). All of its work runs on one strand, the deadline
// too: when it passes, the connection ends and whatever waits on it fails.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    explicit Connection(asio::io_context& context)
        : strand_(asio::make_strand(context)), stream_(strand_, tls_), timer_(strand_) {}

    ssl::context& tls() { return tls_; }
    ssl::stream<tcp::socket>& stream() { return stream_; }

    // Arms the deadline and runs the TLS handshake; once it is done the connection reads
    // responses. The outcome carries the failure text, if any.
    std::future<Outcome> handshake(const Deadline& deadline) {
        auto promise = std::make_shared<std::promise<Outcome>>();
        auto future = promise->get_future();
        asio::post(strand_, [self = shared_from_this(), promise, deadline]() mutable {
            self->startHandshake(deadline, std::move(promise));
        });
        return future;
    }

    std::future<Outcome> send(http::request<http::string_body> request, uint64_t bodyLimit) {
        auto promise = std::make_shared<std::promise<Outcome>>();
        auto future = promise->get_future();
        asio::post(strand_, [self = shared_from_this(), promise, bodyLimit,
                             request = std::move(request)]() mutable {
            self->write(std::move(request), bodyLimit, std::move(promise));
        });
        return future;
    }

private:
    void startHandshake(const Deadline& deadline, std::shared_ptr<std::promise<Outcome>> promise) {
        deadline_ = deadline;
        pending_ = std::move(promise);
        handshaking_ = true;
        timer_.expires_at(deadline.at);
        // Weak: the timer must not keep a connection alive that nobody uses any more.
        timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
            if (auto self = weak.lock(); self && !ec) self->onDeadline();
        });
        stream_.async_handshake(ssl::stream_base::client,
                                [self = shared_from_this()](beast::error_code ec) {
                                    self->onHandshake(ec);
                                });
    }

    void onHandshake(beast::error_code ec) {
        handshaking_ = false;
        if (closed_) return;  // the deadline has answered already
        if (ec) return end(handshakeError(stream_, ec), {});
        readResponse();
        pending_->set_value(Outcome{});
        pending_.reset();
    }

    // Ends the connection quietly: the waiting request carries the text to the caller.
    void onDeadline() {
        const char* step = kIdleStep;
        if (handshaking_) step = kHandshakeStep;
        else if (pending_) step = parser_->is_header_done() ? kBodyStep : kHeadStep;
        end(deadline_.timedOut(step), {});
    }

    void readResponse() {
        parser_.emplace();
        setBodyLimit(kIdleBodyLimit);  // until a request raises it
        http::async_read(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
    }

    void write(http::request<http::string_body> request, uint64_t bodyLimit,
               std::shared_ptr<std::promise<Outcome>> promise) {
        // A request offered once the deadline has passed fails, even if the timer that ends
        // the connection has not come round yet.
        if (!closed_ && deadline_.passed()) onDeadline();
        if (closed_) return promise->set_value(Outcome{closedText_});
        pending_ = std::move(promise);
        // An answer that began before this request went out answers none of ours.
        if (parser_->got_some()) return end(kUnexpectedResponse, kUnexpectedResponse);
        // The read is waiting for the first byte of this response, so its limit applies now.
        setBodyLimit(bodyLimit);
        auto message = std::make_shared<http::request<http::string_body>>(std::move(request));
        // A server may answer before it has read the whole request (and the response may
        // overtake the write's own completion); the stream takes one write at a time, so the
        // next request follows once that one is out.
        if (writing_) {
            queued_ = std::move(message);
            return;
        }
        startWrite(std::move(message));
    }

    void startWrite(std::shared_ptr<http::request<http::string_body>> message) {
        writing_ = true;
        http::async_write(stream_, *message,
                          [self = shared_from_this(), message](beast::error_code ec, size_t) {
                              self->writing_ = false;
                              if (ec) return self->onWriteFailed(ec);
                              if (self->queued_ && !self->closed_)
                                  self->startWrite(std::exchange(self->queued_, nullptr));
                          });
    }

    // The request fails at once; how the connection itself ended is for the outstanding read
    // to find out, so that a peer that merely closed is not reported as an error.
    void onWriteFailed(beast::error_code ec) {
        queued_.reset();
        if (!pending_) return;
        pending_->set_value(Outcome{ec.message()});
        pending_.reset();
    }

    // Both the parser's own check and the body's: the parser refuses a chunk before its bytes
    // arrive, the body whatever reaches it.
    void setBodyLimit(uint64_t limit) {
        parser_->body_limit(limit);
        parser_->get().body().limit = limit;
    }

    void onRead(beast::error_code ec) {
        if (closed_) return;
        if (ec == http::error::body_limit && !pending_)
            return end(kUnexpectedResponse, kUnexpectedResponse);
        if (ec == http::error::body_limit) return end(kLengthLimit, {});
        if (ec) {
            bool orderly = isOrderlyClose(ec) && !parser_->got_some();
            return end(ec.message(), orderly ? std::string() : debugDescription(ec));
        }
        if (!pending_) return end(kUnexpectedResponse, kUnexpectedResponse);
        bool keepAlive = parser_->keep_alive();
        auto& response = parser_->get();
        pending_->set_value(
            Outcome{{}, uint16_t(response.result_int()), std::move(response.body().bytes)});
        pending_.reset();
        if (keepAlive) return readResponse();
        end(beast::error_code(http::error::end_of_stream).message(), {});
    }

    // Ends the connection: a waiting request fails with text. An end caused by an error
    // (described by fault) prints its line; an orderly one (empty fault) prints nothing.
    void end(const std::string& text, const std::string& fault) {
        if (closed_) return;
        closed_ = true;
        closedText_ = text;
        if (!fault.empty()) {
            std::string line = kConnectionClosed + fault + "\n";
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
        }
        if (pending_) pending_->set_value(Outcome{text});
        pending_.reset();
        queued_.reset();
        timer_.cancel();
        beast::error_code ignored;
        stream_.lowest_layer().close(ignored);
    }

    asio::strand<asio::io_context::executor_type> strand_;
    ssl::context tls_{ssl::context::tls_client};
    ssl::stream<tcp::socket> stream_;
    asio::steady_timer timer_;
    Deadline deadline_;
    bool handshaking_ = false;
    beast::flat_buffer buffer_{kReadBufferLimit};
    std::optional<http::response_parser<LimitedBody>> parser_;
    bool writing_ = false;
    std::shared_ptr<http::request<http::string_body>> queued_;  // waits for the write going on
    std::shared_ptr<std::promise<Outcome>> pending_;
    bool closed_ = false;
    std::string closedText_;
};

// What the handle keeps to send the next request of the exchange.
class Sender {
public:
    explicit Sender(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
    std::future<Outcome> send(http::request<http::string_body> request, uint64_t bodyLimit) {
        return connection_->send(std::move(request), bodyLimit);
    }

private:
    std::shared_ptr<Connection> connection_;
};

DBRequest::DBRequest() = default;
DBRequest::DBRequest(DBRequest&&) noexcept = default;
DBRequest& DBRequest::operator=(DBRequest&&) noexcept = default;

DBRequest::~DBRequest() {
    sender.reset();
    if (runtime) runtime->shutdown();
}

namespace {

// An open connection with its runtime, or the text of why there is none.
struct OpenConnection {
    std::shared_ptr<Runtime> runtime;
    std::shared_ptr<Sender> sender;
    sockaddr_storage remote{};
    std::string error;
};

OpenConnection failure(std::string text) {
    OpenConnection open;
    open.error = std::move(text);
    return open;
}

std::string bareHost(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

bool isIpAddress(const std::string& host) {
    in6_addr v6;
    in_addr v4;
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
           inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// Labels of letters, digits, "-" and "_", 1 to 63 characters, not starting or ending with "-";
// at most 253 characters with an optional final dot.
bool isDnsName(std::string name) {
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty() || name.size() > 253) return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        std::string label = name.substr(start, dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
        start = dot + 1;
    }
    return true;
}

// Verifies the chain against the system trust store (SSL_CERT_FILE / SSL_CERT_DIR honoured)
// and the server name; DNS names also go out as SNI.
std::string configureTls(Connection& connection, const std::string& urlHost) {
    beast::error_code ec;
    connection.tls().set_default_verify_paths(ec);
    if (ec) return ec.message();
    // On the stream itself: its TLS session took the context's settings when it was made.
    connection.stream().set_verify_mode(ssl::verify_peer, ec);
    if (ec) return ec.message();
    SSL* ssl = connection.stream().native_handle();
    std::string host = bareHost(urlHost);
    if (isIpAddress(host)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1)
            return kInvalidServerName;
        return {};
    }
    if (!isDnsName(host)) return kInvalidServerName;
    if (SSL_set1_host(ssl, host.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)
        return kInvalidServerName;
    return {};
}

// Sets up TLS on a connected socket and starts the connection task on a new runtime.
OpenConnection openConnection(int fd, const sockaddr_storage& peer, const std::string& host,
                              const Deadline& deadline) {
    std::shared_ptr<Runtime> runtime;
    std::shared_ptr<Connection> connection;
    try {
        runtime = std::make_shared<Runtime>();
        connection = std::make_shared<Connection>(runtime->context());
    } catch (const boost::system::system_error& e) {
        // The socket is not the runtime's yet: without this it would outlive every retry.
        ::close(fd);
        return failure(e.code().message());
    } catch (const std::exception& e) {
        ::close(fd);
        return failure(e.what());
    }
    beast::error_code ec;
    auto protocol = peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
    connection->stream().next_layer().assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return failure(ec.message());
    }
    std::string tlsError = configureTls(*connection, host);
    if (!tlsError.empty()) return failure(tlsError);
    auto shaken = connection->handshake(deadline);
    try {
        runtime->startWorkers();
    } catch (const std::exception& e) {
        connection.reset();
        runtime->shutdown();  // workers already running leave at once
        return failure(e.what());
    }
    // HTTP/1.1 needs no handshake of its own: after TLS the connection is ready for requests.
    Outcome outcome = shaken.get();
    if (!outcome.error.empty()) {
        // The connection goes with the runtime's queue, on whichever side lets go last.
        connection.reset();
        runtime->shutdown();
        return failure(outcome.error);
    }
    OpenConnection open;
    open.runtime = std::move(runtime);
    open.sender = std::make_shared<Sender>(std::move(connection));
    open.remote = peer;
    return open;
}

OpenConnection connectNew(const RequestArguments& args, const ParsedUrl& url) {
    const Deadline deadline = Deadline::startingNow(args.deadline);
    ConnectResult tcpResult = connectTcp(args.remote, url.host, url.port, deadline);
    if (tcpResult.fd < 0) return failure(tcpResult.error);
    return openConnection(tcpResult.fd, tcpResult.peer, url.host, deadline);
}

OpenConnection reuse(std::unique_ptr<DBRequest> previous) {
    if (!previous->sender) return failure(kNoSender);
    if (!previous->runtime) return failure(kNoRuntime);
    OpenConnection open;
    open.sender = std::move(previous->sender);
    open.runtime = std::move(previous->runtime);
    open.remote = previous->remote;
    return open;
}

// Header names go out in lower case and in this order; content-length comes last.
http::request<http::string_body> buildRequest(const RequestArguments& args, const ParsedUrl& url) {
    http::request<http::string_body> request{http::verb::post, args.url, 11};
    const auto* credential = reinterpret_cast<const uint8_t*>(args.credential.data());
    request.set("authorization",
                "Basic " + backend_lib::encodeBase64Standard(credential, args.credential.size()));
    request.set("content-type", "application/json");
    request.set("accept", "application/json");
    request.set("host", url.host);
    request.set("content-length", std::to_string(args.body.size()));
    request.body() = args.body;
    return request;
}

std::unique_ptr<DBRequest> failedRequest(std::string text) {
    auto result = std::make_unique<DBRequest>();
    result->error = std::move(text);
    result->remote.ss_family = AF_INET;  // 0.0.0.0 port 0
    return result;
}

std::unique_ptr<DBRequest> run(RequestArguments args) {
    ParsedUrl url;
    std::string parseError;
    if (!parseUrl(args.url, url, parseError)) return failedRequest(kUrlParsingFailed + parseError);

    OpenConnection open = args.previous ? reuse(std::move(args.previous)) : connectNew(args, url);
    args.previous.reset();
    if (!open.error.empty()) return failedRequest(open.error);

    Outcome outcome = open.sender->send(buildRequest(args, url), args.bodyLimit).get();
    if (!outcome.error.empty()) {
        open.sender.reset();
        open.runtime->shutdown();
        return failedRequest(outcome.error);
    }
    auto result = std::make_unique<DBRequest>();
    result->remote = open.remote;
    result->sender = std::move(open.sender);
    result->runtime = std::move(open.runtime);
    result->status = outcome.status;
    result->body = std::move(outcome.body);
    result->success = 1;
    return result;
}

}  // namespace

std::unique_ptr<DBRequest> db_request(RequestArguments args) {
    try {
        return run(std::move(args));
    } catch (const std::exception& e) {
        // Thread or memory exhaustion; the C interface must not see an exception.
        try {
            return failedRequest(e.what());
        } catch (...) {
            return nullptr;
        }
    }
}

}  // namespace http_client
