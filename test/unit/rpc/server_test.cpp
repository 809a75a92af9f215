// The JSON-RPC server over a real loopback socket: HTTP checks, request
// parsing, dispatch by namespace, exact response text, keep-alive, limits,
// timeouts, bind failures and stopping.
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <glog/logging.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rpc/api.h"
#include "rpc/rpc_message.h"
#include "rpc/server.h"
#include "testutil/log_capture.h"

namespace {

using namespace dev::rpc;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using ::testing::HasSubstr;

// Echoes what dispatch handed it, so a test sees the namespace and name.
// "fail" answers invalid params, "throw" throws.
Json::Value echo(const char* ns, const std::string& name, const Json::Value& params) {
    // Object members come out sorted by name when serialised (name, ns, params), which the exact
    // reply bodies below rely on.
    Json::Value v(Json::objectValue);
    v["ns"] = ns;
    v["name"] = name;
    v["params"] = params;
    return v;
}

// Qor stub. Dispatch passes the part of "qor_<name>" after the first underscore to call. "fail"
// yields -32602, and "throw" lets an exception out for the server to turn into -32603.
class EchoQor : public QorFace {
public:
    EchoQor() : QorFace(std::weak_ptr<ClientFace>()) {}
    RpcResponse call(const std::string& name, const Json::Value& params) override {
        if (name == "fail") return RpcResponse(c_invalidParams);
        if (name == "throw") throw std::runtime_error("database gone");
        return RpcResponse(echo("qor", name, params));
    }
    // The named methods route through call as well; the block lookups use an empty name.
    RpcResponse version(const Json::Value& p) override { return call("version", p); }
    RpcResponse syncing(const Json::Value& p) override { return call("syncing", p); }
    RpcResponse sendTransaction(const Json::Value& p) override { return call("sendTransaction", p); }
    RpcResponse getBlocksByHeight(const Json::Value& p) override { return call("", p); }
    RpcResponse getBlocksByIndex(const Json::Value& p) override { return call("", p); }
    RpcResponse getBlockByHash(const Json::Value& p) override { return call("", p); }
    RpcResponse getBlockTransactionCountByHash(const Json::Value& p) override { return call("", p); }
    RpcResponse getBlockVoteCountByHash(const Json::Value& p) override { return call("", p); }
    RpcResponse getBlockPunishCountByHash(const Json::Value& p) override { return call("", p); }
    RpcResponse getTransactionByBlockHashAndIndex(const Json::Value& p) override { return call("", p); }
    RpcResponse getVoteByBlockHashAndIndex(const Json::Value& p) override { return call("", p); }
    RpcResponse getPunishByBlockHashAndIndex(const Json::Value& p) override { return call("", p); }
};

// Net stub that echoes under namespace "net".
class EchoNet : public NetFace {
public:
    EchoNet() : NetFace(std::weak_ptr<ClientFace>()) {}
    RpcResponse call(const std::string& name, const Json::Value& params) override {
        return RpcResponse(echo("net", name, params));
    }
    RpcResponse listening(const Json::Value& p) override { return call("listening", p); }
};

// A fresh api for each server, handed over as a unique_ptr.
std::unique_ptr<RpcApi> echoApi() { return std::make_unique<RpcApi>(std::make_unique<EchoQor>(), std::make_unique<EchoNet>()); }

// status is the numeric HTTP code. contentType is the header value, or empty when the header is
// absent.
struct Reply {
    unsigned status = 0;
    std::string contentType;
    std::string body;
};

// A blocking HTTP client on one connection.
class Client {
public:
    // Connects in the constructor; a refused connection throws and fails the test.
    explicit Client(uint16_t port) : socket_(ioc_) { socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)); }

    void sendRaw(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

    // buffer_ persists between reads, so bytes of a following pipelined response are kept for the
    // next call. The body limit is raised to 16 MiB so the client's own limit never cuts a reply.
    Reply read() {
        http::response_parser<http::string_body> parser;
        parser.body_limit(16 * 1024 * 1024);
        http::read(socket_, buffer_, parser);
        auto& res = parser.get();
        return Reply{res.result_int(), std::string(res[http::field::content_type]), res.body()};
    }

    // Writes the request by hand so tests control each header. Content-Type is omitted when
    // contentType is empty. Content-Length is sent for any body and for every POST, so an empty
    // POST still ends at zero bytes instead of leaving the server waiting.
    Reply request(const std::string& method, const std::string& target, const std::string& contentType,
                  const std::string& body) {
        std::string raw = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
        if (!contentType.empty()) raw += "Content-Type: " + contentType + "\r\n";
        if (!body.empty() || method == "POST") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        raw += "\r\n" + body;
        sendRaw(raw);
        return read();
    }

    // POST to "/" with the one content type the server accepts.
    Reply post(const std::string& body) { return request("POST", "/", "application/json", body); }

    // True when the server has closed the connection (reads end, nothing
    // more arrives).
    bool closedByServer() {
        char c;
        beast::error_code ec;
        socket_.read_some(asio::buffer(&c, 1), ec);
        return ec == asio::error::eof || ec == asio::error::connection_reset;
    }

private:
    asio::io_context ioc_;
    tcp::socket socket_;
    beast::flat_buffer buffer_;
};

// Port 0 lets the system pick a free port, which boundPort reports. The 300 ms read timeout lets
// the stalled-client tests finish quickly, and the 2000 ms idle timeout leaves room for the
// keep-alive tests.
class RpcServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        RpcServerOptions options;
        options.readTimeout = std::chrono::milliseconds(300);
        options.idleTimeout = std::chrono::milliseconds(2000);
        server = std::make_unique<RpcServer>(echoApi(), "127.0.0.1", 0, options);
        ASSERT_TRUE(server->start_hv());
        port = server->boundPort();
        ASSERT_NE(port, 0);
    }

    std::unique_ptr<RpcServer> server;
    uint16_t port = 0;
};

// Exact expected bodies: members sorted, error code as text, trailing newline. A parse error has
// no request to take an id from, so id is 0.
const std::string c_parseErrorBody = "{\"error\":{\"code\":\"-32700\",\"message\":\"Parse error\"},\"id\":0,\"jsonrpc\":\"2.0\"}\n";
std::string invalidRequest(int id) {
    return "{\"error\":{\"code\":\"-32600\",\"message\":\"Invalid request\"},\"id\":" + std::to_string(id) +
           ",\"jsonrpc\":\"2.0\"}\n";
}
std::string methodNotFound(int id) {
    return "{\"error\":{\"code\":\"-32601\",\"message\":\"Method not found\"},\"id\":" + std::to_string(id) +
           ",\"jsonrpc\":\"2.0\"}\n";
}

struct HttpCase {
    const char* what;
    std::string method;
    std::string target;
    std::string contentType;
    std::string body;
    unsigned status;
    std::string reply;  // exact reply body
};

// The server checks in this order: HTTP method (405), exact Content-Type (415), path (404), then
// JSON parsing and request shape. Every reply, HTTP errors included, is typed application/json.
// The id is kept only as a 32-bit signed integer: text or 2147483648 (2^31) gives id 0, as do
// batches and scalars. Method names split at the first underscore, case-sensitively, and
// "jsonrpc":"1.0" is still answered as 2.0.
TEST_F(RpcServerTest, AnswersEveryRequestShape) {
    const std::vector<HttpCase> cases = {
        {"GET is refused", "GET", "/", "", "", 405, "method not allowed, only POST is supported"},
        {"PUT is refused before the content type", "PUT", "/", "text/plain", "{}", 405,
         "method not allowed, only POST is supported"},
        {"charset makes the type differ", "POST", "/", "application/json; charset=utf-8", "{}", 415,
         "invalid content type, only application/json is supported"},
        {"missing content type", "POST", "/", "", "{}", 415, "invalid content type, only application/json is supported"},
        {"other path", "POST", "/rpc", "application/json", "{}", 404, "Not Found"},
        {"not JSON", "POST", "/", "application/json", "{oops", 200, c_parseErrorBody},
        {"empty body", "POST", "/", "application/json", "", 200, c_parseErrorBody},
        {"deep nesting is a parse error", "POST", "/", "application/json", std::string(5000, '['), 200,
         c_parseErrorBody},
        {"no params, integer id kept", "POST", "/", "application/json",
         R"({"jsonrpc":"2.0","method":"qor_x","id":5})", 200, invalidRequest(5)},
        {"id as text", "POST", "/", "application/json", R"({"jsonrpc":"2.0","method":"qor_x","params":[],"id":"5"})",
         200, invalidRequest(0)},
        {"id beyond 32 bits", "POST", "/", "application/json",
         R"({"jsonrpc":"2.0","method":"qor_x","params":[],"id":2147483648})", 200, invalidRequest(0)},
        {"method not a text", "POST", "/", "application/json", R"({"jsonrpc":"2.0","method":1,"params":[],"id":4})", 200,
         invalidRequest(4)},
        {"jsonrpc missing", "POST", "/", "application/json", R"({"method":"qor_x","params":[],"id":4})", 200,
         invalidRequest(4)},
        {"batch array", "POST", "/", "application/json", R"([{"jsonrpc":"2.0","method":"qor_x","params":[],"id":3}])",
         200, invalidRequest(0)},
        {"scalar", "POST", "/", "application/json", "42", 200, invalidRequest(0)},
        {"no underscore", "POST", "/", "application/json", R"({"jsonrpc":"2.0","method":"qorx","params":[],"id":9})",
         200, methodNotFound(9)},
        {"namespace is case-sensitive", "POST", "/", "application/json",
         R"({"jsonrpc":"2.0","method":"Qor_x","params":[],"id":9})", 200, methodNotFound(9)},
        {"unknown namespace", "POST", "/", "application/json", R"({"jsonrpc":"2.0","method":"eth_x","params":[],"id":9})",
         200, methodNotFound(9)},
        {"success echoes id 7", "POST", "/", "application/json",
         R"({"jsonrpc":"2.0","method":"qor_x","params":[1],"id":7})", 200,
         "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{\"name\":\"x\",\"ns\":\"qor\",\"params\":[1]}}\n"},
        {"jsonrpc 1.0 served as 2.0", "POST", "/", "application/json",
         R"({"jsonrpc":"1.0","method":"net_y","params":null,"id":-3})", 200,
         "{\"id\":-3,\"jsonrpc\":\"2.0\",\"result\":{\"name\":\"y\",\"ns\":\"net\",\"params\":null}}\n"},
        {"only the first underscore splits", "POST", "/", "application/json",
         R"({"jsonrpc":"2.0","method":"qor__a_b","params":{},"id":1})", 200,
         "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"name\":\"_a_b\",\"ns\":\"qor\",\"params\":{}}}\n"},
        {"method error keeps the id", "POST", "/", "application/json",
         R"({"jsonrpc":"2.0","method":"qor_fail","params":[],"id":8})", 200,
         "{\"error\":{\"code\":\"-32602\",\"message\":\"Invalid params\"},\"id\":8,\"jsonrpc\":\"2.0\"}\n"},
        {"a throwing method is an internal error", "POST", "/", "application/json",
         R"({"jsonrpc":"2.0","method":"qor_throw","params":[],"id":8})", 200,
         "{\"error\":{\"code\":\"-32603\",\"message\":\"Internal error\"},\"id\":8,\"jsonrpc\":\"2.0\"}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new connection per row, so one row's error reply or closed connection cannot affect
        // the next.
        Client client(port);
        Reply r = client.request(c.method, c.target, c.contentType, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.contentType, "application/json");
        EXPECT_EQ(r.body, c.reply);
    }
}

TEST_F(RpcServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    // One connection serves every request, and each reply must carry its own request's id.
    Client client(port);
    for (int id = 1; id <= 3; ++id) {
        Reply r = client.post(R"({"jsonrpc":"2.0","method":"qor_x","params":[],"id":)" + std::to_string(id) + "}");
        EXPECT_EQ(r.status, 200u);
        EXPECT_THAT(r.body, HasSubstr("\"id\":" + std::to_string(id) + ","));
    }
    // An HTTP error reply keeps the connection too.
    EXPECT_EQ(client.request("GET", "/", "", "").status, 405u);
    EXPECT_EQ(client.post(R"({"jsonrpc":"2.0","method":"qor_x","params":[],"id":4})").status, 200u);
}

TEST_F(RpcServerTest, PipelinedRequestsAreAnsweredInOrder) {
    Client client(port);
    // Both requests go out in one write before any reply is read, so the server must answer them
    // in arrival order.
    std::string raw;
    for (int id = 1; id <= 2; ++id) {
        std::string body = R"({"jsonrpc":"2.0","method":"qor_x","params":[],"id":)" + std::to_string(id) + "}";
        raw += "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    client.sendRaw(raw);
    EXPECT_THAT(client.read().body, HasSubstr("\"id\":1,"));
    EXPECT_THAT(client.read().body, HasSubstr("\"id\":2,"));
}

TEST_F(RpcServerTest, BodySizeLimit) {
    // Exactly 1 MiB is still served (the JSON padded with trailing spaces).
    std::string body = R"({"jsonrpc":"2.0","method":"qor_x","params":[],"id":1})";
    // Trailing spaces pad the body to exactly 1024 * 1024 bytes while keeping the JSON valid.
    body.resize(1024 * 1024, ' ');
    Client ok(port);
    EXPECT_EQ(ok.post(body).status, 200u);

    // One byte more is refused from the header alone, before any body byte.
    Client big(port);
    // 1048577 is 1 MiB plus one. Only the header is sent, so the 413 must come from the declared
    // length; the connection is then closed.
    big.sendRaw("POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 1048577\r\n\r\n");
    Reply r = big.read();
    EXPECT_EQ(r.status, 413u);
    EXPECT_EQ(r.contentType, "application/json");
    EXPECT_TRUE(big.closedByServer());

    // A chunked body is cut off once it grows past the limit.
    Client chunked(port);
    // Each chunk header "10000" is hex for 65536 bytes. Sixteen chunks reach exactly 1 MiB and the
    // seventeenth passes it. No closing zero-size chunk is sent, so the 413 must arrive while the
    // body is unfinished.
    chunked.sendRaw("POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk(64 * 1024, ' ');
    std::string oneChunk = "10000\r\n" + chunk + "\r\n";
    std::string many;
    for (int i = 0; i < 17; ++i) many += oneChunk;
    chunked.sendRaw(many);
    EXPECT_EQ(chunked.read().status, 413u);
}

TEST_F(RpcServerTest, ExpectContinueIsHonoured) {
    Client client(port);
    const std::string body = R"({"jsonrpc":"2.0","method":"qor_x","params":[],"id":2})";
    // With Expect: 100-continue the body is held back until the interim 100 reply arrives. The
    // final reply then follows on the same connection.
    client.sendRaw("POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    EXPECT_EQ(client.read().status, 100u);
    client.sendRaw(body);
    Reply r = client.read();
    EXPECT_EQ(r.status, 200u);
    EXPECT_THAT(r.body, HasSubstr("\"id\":2,"));
}

TEST_F(RpcServerTest, StalledClientsAreDroppedAndOthersServed) {
    // One client stops mid-header and another after 1 of 100 declared body bytes. Both must be
    // closed once the 300 ms read timeout passes, and a later client must still be served.
    Client stalledHeader(port);
    stalledHeader.sendRaw("POST / HTTP/1.1\r\nHost: x\r\n");
    Client stalledBody(port);
    stalledBody.sendRaw("POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{");
    EXPECT_TRUE(stalledHeader.closedByServer());
    EXPECT_TRUE(stalledBody.closedByServer());
    Client other(port);
    EXPECT_EQ(other.post(R"({"jsonrpc":"2.0","method":"qor_x","params":[],"id":1})").status, 200u);
}

TEST_F(RpcServerTest, MalformedHttpIsAnsweredBadRequest) {
    Client client(port);
    // Not a valid request line, so the server answers 400 and then closes.
    client.sendRaw("NOT-HTTP\r\n\r\n");
    EXPECT_EQ(client.read().status, 400u);
    EXPECT_TRUE(client.closedByServer());
}

TEST_F(RpcServerTest, StopClosesTheListenerAndIsIdempotent) {
    Client idle(port);
    // stop closes the listener and open connections and resets boundPort to 0, so a new connect to
    // the old port must fail. A second stop is allowed, and start_hv after stop returns false.
    server->stop();
    EXPECT_EQ(server->boundPort(), 0);
    EXPECT_TRUE(idle.closedByServer());
    asio::io_context ioc;
    tcp::socket s(ioc);
    beast::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    EXPECT_TRUE(ec) << "still accepting after stop";
    server->stop();
    EXPECT_FALSE(server->start_hv());
}

TEST(RpcServerStart, LogsTheListeningLine) {
    // Captures log output for this test. The info line must name the address and the port actually
    // bound.
    testutil::LogCapture logs;
    RpcServer server(echoApi(), "127.0.0.1", 0);
    ASSERT_TRUE(server.start_hv());
    EXPECT_THAT(logs.lines(google::GLOG_INFO),
                ::testing::Contains("RPC server listening on http://127.0.0.1:" + std::to_string(server.boundPort())));
}

TEST(RpcServerStart, UnusableAddressesFailVisibly) {
    // Hold a port so that the server finds it in use.
    asio::io_context ioc;
    // Binding port 0 on loopback reserves a free port, which the server then finds in use while
    // holder lives.
    tcp::acceptor holder(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const uint16_t taken = holder.local_endpoint().port();

    struct Case {
        const char* what;
        std::string addr;
        uint16_t port;
    };
    const std::vector<Case> cases = {
        {"port in use", "127.0.0.1", taken},
        {"address not on this machine", "192.0.2.1", 0},
    };
    // Each failed start must return false, leave boundPort at 0, log an error naming the address
    // and log no listening line. stop after a failed start is allowed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testutil::LogCapture logs;
        RpcServer server(echoApi(), c.addr, c.port);
        EXPECT_FALSE(server.start_hv());
        EXPECT_EQ(server.boundPort(), 0);
        EXPECT_THAT(logs.lines(google::GLOG_ERROR),
                    ::testing::Contains(HasSubstr("RPC server cannot listen on http://" + c.addr + ":")));
        EXPECT_FALSE(logs.contains("listening on"));
        server.stop();
    }
}

}  // namespace
