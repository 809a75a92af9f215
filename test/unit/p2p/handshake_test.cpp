// Connection handshake over real loopback sockets, from both ends: the
// acceptor against a raw client, the dialer against a raw server.
#include <glog/logging.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/handshake.h"
#include "testutil/log_capture.h"

using namespace dev::p2p;
using boost::asio::ip::tcp;
using dev::utils::bytes;

namespace {

// Records what the handshake asks of its Host.
class FakeHost : public HostFace {
public:
    explicit FakeHost(NodeInfo self) : self(std::move(self)) {}
    // The dialer test reads this info's enode as the exact text the handshake must send first.
    const NodeInfo& selfInfo() const override { return self; }
    // Pushes "session" before the completion event arrives, so tests can check the order; the
    // socket is kept so a test can check it is still open once handed over.
    void startPeerSession(const NodeInfo& remote, const std::shared_ptr<TCPSocket>& socket, bool outbound) override {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back("session");
        sessions.push_back({remote, socket, outbound});
    }
    // Keeps only the first four hex characters of the ID: kPeerHex gives "ab11", and a failed
    // acceptor, which never learned an ID, gives "0000".
    void onHandshakeCompleted(const bytes<64>& nodeID) override {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back("completed " + nodeID.toString(false).substr(0, 4));
    }
    // Session traffic is ignored here; these tests end at the handshake.
    void dispatchPacket(const std::shared_ptr<Session>&, const CodecPacket&) override {}
    void onSessionDisconnect(const Session*) override {}

    struct Started {
        NodeInfo remote;
        std::shared_ptr<TCPSocket> socket;
        bool outbound;
    };
    // Callbacks run on the network thread while the test reads, so events and sessions are only
    // touched under this lock until the network thread has been joined.
    std::mutex mutex;
    std::vector<std::string> events;  // guarded by mutex
    std::vector<Started> sessions;    // guarded by mutex

private:
    NodeInfo self;
};

// 128 hex characters make the 64 bytes of a node ID; the "ab" prefix is what the completion event
// shows.
const std::string kPeerHex = "ab" + std::string(126, '1');
const std::string kSelfHex = "cd" + std::string(126, '2');

class HandshakeTest : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free loopback port; the listener lives on clientIo and is only
    // used with blocking calls.
    HandshakeTest()
        : host(std::make_shared<FakeHost>(NodeInfo(bytes<64>(kSelfHex), c_localhostIp, 30310, 30311))),
          listener(clientIo, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {}

    // The network thread: runs until every handshake operation has completed.
    void runNetwork(const std::shared_ptr<Handshake>& hs) {
        // The first transition is posted with an empty error code, so the handshake starts on the
        // network thread; io.run returns once no handshake operation is pending, which is why each
        // test drops its own reference before joining.
        boost::asio::post(io, [hs] { hs->transition(boost::system::error_code()); });
        network = std::thread([this] { io.run(); });
    }
    void joinNetwork() { network.join(); }

    // A connected pair: `near` belongs to the network context, `far` is a
    // blocking socket driven by the test.
    std::shared_ptr<TCPSocket> connectPair(tcp::socket& far, bool nearDials) {
        // near belongs to io so its asynchronous operations run on the network thread; the
        // blocking connect returns before accept because the listener already queues the
        // connection.
        auto near = std::make_shared<TCPSocket>(io);
        if (nearDials) {
            near->socket().connect(listener.local_endpoint());
            listener.accept(far);
        } else {
            far.connect(listener.local_endpoint());
            listener.accept(near->socket());
        }
        return near;
    }

    // Returns a copy taken under the lock, since the network thread may still be appending.
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(host->mutex);
        return host->events;
    }

    // What the handshake and the enode parser logged; other code may log too.
    std::vector<std::string> handshakeLogs() const { return logs.linesFrom({"handshake.cpp", "node.cpp"}); }

    testutil::LogCapture logs;
    boost::asio::io_context io;        // the network context
    boost::asio::io_context clientIo;  // blocking sockets of the test
    std::shared_ptr<FakeHost> host;
    tcp::acceptor listener;
    std::thread network;
};

// Reads until any error, end of file included, and returns what came before it; an empty result
// means the peer closed without sending anything.
std::string readUntilClosed(tcp::socket& s) {
    std::string got;
    char buf[64];
    boost::system::error_code ec;
    for (;;) {
        size_t n = s.read_some(boost::asio::buffer(buf), ec);
        if (ec) return got;
        got.append(buf, n);
    }
}

TEST_F(HandshakeTest, AcceptorAnswersAValidEnodeAndStartsTheSession) {
    tcp::socket client(clientIo);
    auto hs = std::make_shared<Handshake>(host, connectPair(client, false));
    runNetwork(hs);
    // The enode text goes out without a terminating zero; the acknowledgement read back is five
    // bytes including its zero.
    boost::asio::write(client, boost::asio::buffer("enode://" + kPeerHex + "@1.2.3.4:30303"));
    char ack[5];
    boost::asio::read(client, boost::asio::buffer(ack));
    EXPECT_EQ(std::string(ack, 5), std::string("QMOK\0", 5));
    hs.reset();
    joinNetwork();

    EXPECT_EQ(events(), (std::vector<std::string>{"session", "completed ab11"}));
    ASSERT_EQ(host->sessions.size(), 1u);
    const auto& s = host->sessions[0];
    EXPECT_EQ(s.remote.nodeID, bytes<64>(kPeerHex));
    EXPECT_EQ(s.remote.ip, "1.2.3.4");
    EXPECT_EQ(s.remote.tcpPort, 30303);
    EXPECT_FALSE(s.outbound);
    // The socket handed to the session stays open after the handshake finishes.
    EXPECT_TRUE(s.socket->isOpen());
    EXPECT_TRUE(handshakeLogs().empty());
}

TEST_F(HandshakeTest, AcceptorClosesWithoutAnswerOnGarbage) {
    tcp::socket client(clientIo);
    auto hs = std::make_shared<Handshake>(host, connectPair(client, false));
    runNetwork(hs);
    boost::asio::write(client, boost::asio::buffer(std::string("hello")));
    EXPECT_EQ(readUntilClosed(client), "");
    hs.reset();
    joinNetwork();
    // Garbage gets no acknowledgement: the connection closes, the Host still hears of the end with
    // a zero ID, and the rejected text is logged.
    EXPECT_EQ(events(), std::vector<std::string>{"completed 0000"});
    EXPECT_EQ(handshakeLogs(), std::vector<std::string>{"Invalid nodeInfo: hello"});
}

TEST_F(HandshakeTest, AcceptorTimesOutOnSilence) {
    tcp::socket client(clientIo);
    auto hs = std::make_shared<Handshake>(host, connectPair(client, false));
    runNetwork(hs);
    EXPECT_EQ(readUntilClosed(client), "");
    hs.reset();
    joinNetwork();
    // The Host hears of the end once, although the aborted read fails again.
    EXPECT_EQ(events(), std::vector<std::string>{"completed 0000"});
    // The timer ends without an error, hence "Success"; cancelling the read then logs a second
    // failure with "Operation canceled".
    EXPECT_EQ(handshakeLogs(), (std::vector<std::string>{"Handshake failed, reason: Timeout, error: Success",
                                                     "Handshake failed, reason: TCP Error, error: Operation canceled"}));
}

// reply is written by the raw server as given, closeAfterReply then closes it, session says
// whether a session must start, logs holds the expected handshake lines.
struct DialerCase {
    const char* name;
    std::string reply;
    bool closeAfterReply;
    bool session;
    std::vector<std::string> logs;
};

class DialerTest : public HandshakeTest, public ::testing::WithParamInterface<DialerCase> {};

TEST_P(DialerTest, SendsOwnEnodeAndChecksTheAcknowledgement) {
    const DialerCase& c = GetParam();
    tcp::socket server(clientIo);
    auto remote = std::make_shared<NodeInfo>(bytes<64>(kPeerHex), "127.0.0.1", 30400, 30400);
    // Passing the remote NodeInfo makes this handshake the dialing side.
    auto hs = std::make_shared<Handshake>(host, connectPair(server, true), remote);
    EXPECT_TRUE(hs->isOriginated());
    runNetwork(hs);

    const std::string enode = host->selfInfo().enode;
    std::string got(enode.size(), '\0');
    // Reads exactly the enode's length, so any extra byte from the dialer stays unread.
    boost::asio::read(server, boost::asio::buffer(got));
    EXPECT_EQ(got, enode);
    EXPECT_TRUE(events().empty());  // nothing before the acknowledgement
    if (!c.reply.empty()) boost::asio::write(server, boost::asio::buffer(c.reply));
    if (c.closeAfterReply) server.close();
    hs.reset();
    joinNetwork();

    if (c.session) {
        EXPECT_EQ(events(), (std::vector<std::string>{"session", "completed ab11"}));
        ASSERT_EQ(host->sessions.size(), 1u);
        EXPECT_TRUE(host->sessions[0].outbound);
        EXPECT_EQ(host->sessions[0].remote.tcpPort, 30400);
    } else {
        // Without a valid acknowledgement the dialer still reports completion with the ID it
        // dialed, starts no session and closes the socket without writing more.
        EXPECT_EQ(events(), std::vector<std::string>{"completed ab11"});
        if (!c.closeAfterReply) {
            EXPECT_EQ(readUntilClosed(server), "");
        }
    }
    EXPECT_EQ(handshakeLogs(), c.logs);
}

// Only the exact five bytes "QMOK\0" lead to a session; a missing zero, a trailing byte or another
// token are refused without a log line, and a closed peer logs "End of file".
INSTANTIATE_TEST_SUITE_P(
    Replies, DialerTest,
    ::testing::Values(DialerCase{"ack", std::string("QMOK\0", 5), false, true, {}},
                      DialerCase{"ack_without_zero", "QMOK", false, false, {}},
                      DialerCase{"ack_with_extra_bytes", std::string("QMOK\0\x76", 6), false, false, {}},
                      DialerCase{"other_token", std::string("OKQM\0", 5), false, false, {}},
                      DialerCase{"peer_closes", "", true, false,
                                 {"Handshake failed, reason: TCP Error, error: End of file"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HandshakeReason, TextsOfEveryReason) {
    const std::vector<std::string> texts = {"No Failure",        "Unknown Failure",     "Timeout",
                                            "TCP Error",         "Frame Decryption Failure",
                                            "Duplicate Connect", "Internal Error",      "Protocol Error",
                                            "Disconnect Requested"};
    // Reasons 0 to 8 map to these texts in order; 9 and -1 lie outside and both give "Unknown
    // Reason".
    for (int r = 0; r < int(texts.size()); ++r) EXPECT_EQ(Handshake::reasonText(r), texts[r]);
    EXPECT_STREQ(Handshake::reasonText(9), "Unknown Reason");
    EXPECT_STREQ(Handshake::reasonText(-1), "Unknown Reason");
}

}  // namespace
