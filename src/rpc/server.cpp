#include "rpc/server.h"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <glog/logging.h>

namespace dev::rpc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr const char* c_jsonType = "application/json";
constexpr const char* c_methodNotAllowed = "method not allowed, only POST is supported";
constexpr const char* c_badContentType = "invalid content type, only application/json is supported";
constexpr uint32_t c_headerLimit = 16 * 1024;
constexpr size_t c_firstReadSize = 4096;

}  // namespace

// Everything the worker thread touches. Shared between the RpcServer and the
// worker so that it outlives a server destroyed on its own worker thread.
// After start, every member is used only on the worker thread (the RpcServer
// touches them again only once the worker has ended).
struct RpcServer::Impl {
    Impl(std::unique_ptr<RpcApi> api_, RpcServerOptions options_)
        : api(std::move(api_)), options(options_) {}

    // Declared before the I/O context so that they outlive the connection
    // objects it destroys on shutdown.
    std::unique_ptr<RpcApi> api;
    const RpcServerOptions options;
    size_t connections = 0;

    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    asio::steady_timer acceptRetry{ioc};

    void doAccept();
    void onAccept(beast::error_code ec, tcp::socket socket);
};

namespace {

// One client connection; lives in the handlers queued on the worker's I/O
// context and is only touched on the worker thread.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    using Impl = RpcServer::Impl;

    Connection(Impl* impl, tcp::socket&& socket) : impl_(impl), stream_(std::move(socket)) {
        ++impl_->connections;
    }
    ~Connection() { --impl_->connections; }

    void start() { readFirst(); }

private:
    // Waits, up to the idle timeout, for the first bytes of the next request.
    void readFirst() {
        if (buffer_.size() > 0) {
            readHeader();
            return;
        }
        stream_.expires_after(impl_->options.idleTimeout);
        stream_.async_read_some(buffer_.prepare(c_firstReadSize),
                                [self = shared_from_this()](beast::error_code ec, size_t n) {
                                    if (ec) return self->close();
                                    self->buffer_.commit(n);
                                    self->readHeader();
                                });
    }

    // Header and body together must arrive within the read timeout.
    void readHeader() {
        parser_.emplace();
        parser_->header_limit(c_headerLimit);
        parser_->body_limit(impl_->options.bodyLimit);
        stream_.expires_after(impl_->options.readTimeout);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
    }

    void onHeader(beast::error_code ec) {
        if (ec) return onReadError(ec);
        if (parser_->is_done()) return onRequest();
        const auto& req = parser_->get();
        if (beast::iequals(req[http::field::expect], "100-continue")) {
            // The client waits for our go-ahead before it sends the body.
            auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, req.version());
            http::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code wec, size_t) {
                if (wec) return self->close();
                self->readBody();
            });
            return;
        }
        readBody();
    }

    void readBody() {
        http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->onReadError(ec);
            self->onRequest();
        });
    }

    void onReadError(beast::error_code ec) {
        if (ec == http::error::body_limit)
            return replyAndClose(http::status::payload_too_large, "request body too large");
        if (ec == http::error::header_limit)
            return replyAndClose(http::status::request_header_fields_too_large, "request header too large");
        if (&ec.category() == &make_error_code(http::error::bad_version).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message)
            return replyAndClose(http::status::bad_request, "bad request");
        // Timeout, end of stream, reset, or the server stopping.
        close();
    }

    void onRequest() {
        auto& req = parser_->get();
        res_ = {};
        res_.version(req.version() == 10 ? 10 : 11);
        res_.keep_alive(req.keep_alive());
        res_.set(http::field::content_type, c_jsonType);
        beast::string_view target = req.target();
        beast::string_view path = target.substr(0, target.find('?'));
        if (req.method() != http::verb::post) {
            res_.result(http::status::method_not_allowed);
            res_.body() = c_methodNotAllowed;
        } else if (req[http::field::content_type] != c_jsonType) {
            res_.result(http::status::unsupported_media_type);
            res_.body() = c_badContentType;
        } else if (path != "/") {
            res_.result(http::status::not_found);
            res_.body() = "Not Found";
        } else {
            res_.result(http::status::ok);
            res_.body() = impl_->api->handleBody(req.body().data(), req.body().size());
        }
        res_.prepare_payload();
        parser_.reset();
        stream_.expires_after(impl_->options.readTimeout);
        http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->close();
            if (!self->res_.keep_alive()) return self->lingerAndClose();
            self->readFirst();
        });
    }

    // Answers an unreadable request and ends the connection.
    void replyAndClose(http::status status, const char* text) {
        res_ = {};
        res_.version(11);
        res_.result(status);
        res_.keep_alive(false);
        res_.set(http::field::content_type, c_jsonType);
        res_.body() = text;
        res_.prepare_payload();
        parser_.reset();
        stream_.expires_after(impl_->options.readTimeout);
        http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->close();
            self->lingerAndClose();
        });
    }

    // Stops sending, then drops what the client still sends for a short
    // while, so that closing with unread input does not reset the connection
    // before the client has read our reply.
    void lingerAndClose() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(impl_->options.readTimeout);
        drain();
    }

    void drain() {
        stream_.async_read_some(asio::buffer(sink_), [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->close();
            self->drain();
        });
    }

    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.socket().close(ignored);
    }

    Impl* impl_;  // owns the I/O context this connection lives in
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> res_;
    char sink_[4096];
};

}  // namespace

void RpcServer::Impl::doAccept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
}

void RpcServer::Impl::onAccept(beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
        // Out of descriptors and the like: try again shortly rather than spin.
        LOG(ERROR) << "RPC server accept failed: " << ec.message();
        acceptRetry.expires_after(std::chrono::milliseconds(100));
        acceptRetry.async_wait([this](beast::error_code wec) {
            if (!wec) doAccept();
        });
        return;
    }
    if (connections >= options.maxConnections) {
        beast::error_code ignored;
        socket.close(ignored);
    } else {
        std::make_shared<Connection>(this, std::move(socket))->start();
    }
    doAccept();
}

RpcServer::RpcServer(const std::weak_ptr<ClientFace>& client, std::string addr_, uint16_t port_, ApiVersion version)
    : RpcServer(RpcApi::create(client, version), std::move(addr_), port_) {}

RpcServer::RpcServer(std::unique_ptr<RpcApi> api, std::string addr_, uint16_t port_, RpcServerOptions options)
    : addr(std::move(addr_)), port(port_), impl_(std::make_shared<Impl>(std::move(api), options)) {}

RpcServer::~RpcServer() { stop(); }

namespace {

// The local endpoint for addr:port: a literal address, else a name resolved
// for listening.
bool resolveEndpoint(asio::io_context& ioc, const std::string& addr, uint16_t port, tcp::endpoint& out,
                     std::string& reason) {
    beast::error_code ec;
    auto ip = asio::ip::make_address(addr, ec);
    if (!ec) {
        out = tcp::endpoint(ip, port);
        return true;
    }
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(addr, std::to_string(port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
        reason = ec ? ec.message() : "no address found";
        return false;
    }
    out = results.begin()->endpoint();
    return true;
}

}  // namespace

bool RpcServer::start_hv() {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string url = "http://" + addr + ":" + std::to_string(port);
    if (started_ || !impl_) {
        LOG(ERROR) << "RPC server on " << url << " cannot be started twice";
        return false;
    }
    Impl& impl = *impl_;
    if (!impl.api) {
        LOG(ERROR) << "RPC server on " << url << " has no API to serve";
        return false;
    }
    tcp::endpoint endpoint;
    std::string reason;
    beast::error_code ec;
    if (resolveEndpoint(impl.ioc, addr, port, endpoint, reason)) {
        impl.acceptor.open(endpoint.protocol(), ec);
        if (!ec) impl.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) impl.acceptor.bind(endpoint, ec);
        if (!ec) impl.acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) reason = ec.message();
    }
    if (!reason.empty()) {
        LOG(ERROR) << "RPC server cannot listen on " << url << ": " << reason;
        beast::error_code ignored;
        impl.acceptor.close(ignored);
        return false;
    }
    boundPort_ = impl.acceptor.local_endpoint(ec).port();
    started_ = true;
    impl.doAccept();
    worker_ = std::thread([shared = impl_] {
        for (;;) {
            try {
                shared->ioc.run();
                return;
            } catch (const std::exception& e) {
                LOG(ERROR) << "RPC server worker: " << e.what();
            }
        }
    });
    LOG(INFO) << "RPC server listening on http://" << addr << ":" << boundPort_;
    return true;
}

void RpcServer::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!impl_) return;
    impl_->ioc.stop();
    if (worker_.joinable()) {
        if (worker_.get_id() == std::this_thread::get_id()) {
            // Called from a request handler: this thread cannot wait for
            // itself. The stop request ends it once the handler returns, and
            // it keeps the shared state alive until then.
            worker_.detach();
        } else {
            worker_.join();
            beast::error_code ignored;
            impl_->acceptor.close(ignored);
        }
    }
    impl_.reset();
    boundPort_ = 0;
}

uint16_t RpcServer::boundPort() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return boundPort_;
}

}  // namespace dev::rpc
