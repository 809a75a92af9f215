// Peer session over a loopback connection: framed, ordered writes from many
// threads; reads cut at "\r\n" and joined by the codec; teardown on end of
// stream, on close() and on a peer that never ends a frame.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/session.h"

using namespace dev::p2p;
using boost::asio::ip::tcp;
using dev::utils::bytes;
using namespace std::chrono_literals;

namespace {

// Records what a session hands its Host; disconnects the way the Host does.
class RecordingHost : public HostFace {
public:
    // Runs a real Session against a loopback connection. The fixture connects a TCPSocket on io to
    // a blocking peer socket on testIo, starts reading on the network thread and starts the
    // dispatcher. RecordingHost keeps every dispatched body and counts disconnects under one
    // mutex, waking waiters through cv. Tests write raw frames from the peer or read what send()
    // puts on the wire. Teardown closes the session, waits for its disconnect and for other
    // holders to let go, and only then stops the network context.
    const NodeInfo& selfInfo() const override { return self; }
    void startPeerSession(const NodeInfo&, const std::shared_ptr<TCPSocket>&, bool) override {}
    void onHandshakeCompleted(const bytes<64>&) override {}
    // Copies exactly packet.second bytes, so empty bodies and line ends inside a body survive, and
    // records which session delivered them.
    void dispatchPacket(const std::shared_ptr<Session>& session, const CodecPacket& packet) override {
        std::lock_guard<std::mutex> lock(mutex);
        bodies.emplace_back(reinterpret_cast<const char*>(packet.first.get()), packet.second);
        lastSession = session.get();
        cv.notify_all();
    }
    // Every call is counted, so tests can show the session reports its end exactly once.
    void onSessionDisconnect(const Session* session) override {
        session->close();
        std::lock_guard<std::mutex> lock(mutex);
        ++disconnects;
        cv.notify_all();
    }
    // Waits for a condition; bounded only so that a fault fails instead of
    // hanging (sanitizer builds on a busy machine are slow).
    template <typename Pred>
    bool waitFor(Pred pred) {
        std::unique_lock<std::mutex> lock(mutex);
        // Returns false if pred still fails after 60 seconds; the caller decides whether that
        // fails the test.
        return cv.wait_for(lock, 60s, pred);
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> bodies;  // guarded by mutex
    const Session* lastSession = nullptr;  // guarded by mutex
    int disconnects = 0;              // guarded by mutex

private:
    NodeInfo self;
};

std::string header(size_t len) {
    // A fixed first byte 0x76, then len as three big-endian bytes; len 5 gives 76 00 00 05, and
    // lengths of 2^24 or more lose their top bits.
    return std::string{'\x76', char((len >> 16) & 0xff), char((len >> 8) & 0xff), char(len & 0xff)};
}
// The length counts the body plus its two line-end bytes, so frame("abc") is 76 00 00 05 then abc
// and \r\n.
std::string frame(const std::string& msg) { return header(msg.size() + 2) + msg + "\r\n"; }

PacketBytes packet(const std::string& s) {
    // One spare byte keeps the array non-empty for an empty string; the array deleter matches
    // new[].
    std::shared_ptr<unsigned char> buf(new unsigned char[s.size() + 1], std::default_delete<unsigned char[]>());
    std::memcpy(buf.get(), s.data(), s.size());
    return {buf, int(s.size())};
}

// Stops at any error, end of stream included, so it returns only once the session side has closed.
std::string readUntilClosed(tcp::socket& s) {
    std::string got;
    char buf[4096];
    boost::system::error_code ec;
    for (;;) {
        size_t n = s.read_some(boost::asio::buffer(buf), ec);
        if (ec) return got;
        got.append(buf, n);
    }
}

class SessionTest : public ::testing::Test {
protected:
    SessionTest()
        : guard(boost::asio::make_work_guard(io)),
          listener(testIo, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
          peer(testIo),
          host(std::make_shared<RecordingHost>()) {
        auto near = std::make_shared<TCPSocket>(io);
        // The connection is made synchronously before the network thread starts, so the session
        // begins with an open socket.
        near->socket().connect(listener.local_endpoint());
        listener.accept(peer);
        session = std::make_shared<Session>(host, near, NodeInfo(bytes<64>("ab"), c_localhostIp, 30303, 30305),
                                            true, 256);
        // The work guard keeps io.run() from returning while no operation is pending.
        network = std::thread([this] { io.run(); });
        // Posting do_read starts the first read on the network thread.
        boost::asio::post(io, [s = session] { s->do_read(); });
        session->startDispatcher();
    }

    ~SessionTest() override {
        session->close();
        // If a test already saw a disconnect, this wait returns at once.
        host->waitFor([&] { return host->disconnects > 0; });
        // Let the dispatcher and the socket operations drop their references
        // so the session ends here, before the context goes.
        for (int i = 0; i < 10000 && session.use_count() > 1; ++i) std::this_thread::sleep_for(1ms);
        session.reset();
        // The guard is released only after the session is gone, so io.run() can return and the
        // join can finish.
        guard.reset();
        network.join();
    }

    int disconnects() {
        std::lock_guard<std::mutex> lock(host->mutex);
        return host->disconnects;
    }

    boost::asio::io_context io;      // the network context
    boost::asio::io_context testIo;  // blocking sockets of the test
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
    tcp::acceptor listener;
    tcp::socket peer;
    std::shared_ptr<RecordingHost> host;
    std::shared_ptr<Session> session;
    std::thread network;
};

TEST_F(SessionTest, FramesEachPacketAsHeaderBodyAndLineEnd) {
    session->send(packet(""));
    session->send(packet("abc"));
    std::string got(6 + 9, '\0');
    boost::asio::read(peer, boost::asio::buffer(got));
    // An empty packet still gets a frame whose length, 2, covers only the line end.
    EXPECT_EQ(got, std::string("\x76\x00\x00\x02\r\n", 6) + std::string("\x76\x00\x00\x05" "abc\r\n", 9));
}

TEST_F(SessionTest, KeepsOrderAndNeverInterleavesFramesFromSeveralThreads) {
    constexpr int kThreads = 4, kPerThread = 60;
    std::vector<std::thread> senders;
    size_t total = 0;
    for (int t = 0; t < kThreads; ++t)
        for (int j = 0; j < kPerThread; ++j) total += 6 + 6 + (j % 7) * 100;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([this, t] {
            for (int j = 0; j < kPerThread; ++j) {
                char id[7];
                // Six characters such as 2-0007: thread digit, dash, four-digit number; the
                // seventh byte of id holds the terminating zero.
                std::snprintf(id, sizeof(id), "%d-%04d", t, j);
                session->send(packet(std::string(id, 6) + std::string((j % 7) * 100, char('a' + t))));
            }
        });
    for (auto& s : senders) s.join();

    std::string wire(total, '\0');
    boost::asio::read(peer, boost::asio::buffer(wire));
    std::map<int, int> next;  // per thread: the next packet number expected
    size_t pos = 0;
    int frames = 0;
    while (pos < wire.size()) {
        ASSERT_EQ(wire[pos], '\x76') << "at " << pos;
        const size_t len = (size_t(uint8_t(wire[pos + 1])) << 16) | (size_t(uint8_t(wire[pos + 2])) << 8) |
                           size_t(uint8_t(wire[pos + 3]));
        const std::string body = wire.substr(pos + 4, len);
        ASSERT_EQ(body.substr(body.size() - 2), "\r\n");
        const int t = body[0] - '0';
        const int j = std::stoi(body.substr(2, 4));
        // Order is checked only within each thread, since frames from different threads may arrive
        // in any mix.
        EXPECT_EQ(j, next[t]++) << "thread " << t;
        EXPECT_EQ(body.size(), 6 + size_t(j % 7) * 100 + 2);
        // The padding must consist only of this thread's letter, so bytes from an interleaved
        // frame fail here.
        EXPECT_EQ(body.find_first_not_of(char('a' + t), 6), body.size() - 2);
        pos += 4 + len;
        ++frames;
    }
    EXPECT_EQ(frames, kThreads * kPerThread);
}

struct ReceiveCase {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::string> bodies;
};

class SessionReceive : public SessionTest, public ::testing::WithParamInterface<ReceiveCase> {};

TEST_P(SessionReceive, DispatchesEveryFrameOnceInOrder) {
    const ReceiveCase& c = GetParam();
    for (const auto& w : c.writes) {
        boost::asio::write(peer, boost::asio::buffer(w));
        std::this_thread::sleep_for(2ms);  // lets separate writes arrive as separate receives
    }
    ASSERT_TRUE(host->waitFor([&] { return host->bodies.size() >= c.bodies.size(); }));
    std::lock_guard<std::mutex> lock(host->mutex);
    EXPECT_EQ(host->bodies, c.bodies);
    EXPECT_EQ(host->lastSession, session.get());
}

// Line ends inside a body must not split it; the expected body is the whole text plus its own
// trailer.
const std::string kCrLfInside = "ab\r\ncd\r\n\r\nef";

INSTANTIATE_TEST_SUITE_P(
    Streams, SessionReceive,
    ::testing::Values(
        ReceiveCase{"two_frames_in_one_write", {frame("first") + frame("second")}, {"first\r\n", "second\r\n"}},
        ReceiveCase{"line_ends_inside_a_message", {frame(kCrLfInside) + frame("z")}, {kCrLfInside + "\r\n", "z\r\n"}},
        ReceiveCase{"frame_in_three_writes", {frame("split").substr(0, 1), frame("split").substr(1, 3),
                                              frame("split").substr(4)}, {"split\r\n"}},
        ReceiveCase{"empty_frame_then_frame", {header(0) + frame("x")}, {"", "x\r\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, EndOfStreamEndsTheSessionOnce) {
    // Half-closing the peer's sending side gives the session end of stream.
    peer.shutdown(tcp::socket::shutdown_send);
    ASSERT_TRUE(host->waitFor([&] { return host->disconnects > 0; }));
    EXPECT_TRUE(session->isEnded());
    // The codec's packet queue must be closed along with the session.
    EXPECT_TRUE(session->getCodec()->packets.isClosed());
    // Sent after the end: dropped, nothing reaches the peer.
    session->send(packet("late"));
    session->close();
    EXPECT_EQ(readUntilClosed(peer), "");
    // Waits for other holders to release the session, so a late second disconnect would already be
    // counted.
    for (int i = 0; i < 10000 && session.use_count() > 1; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(disconnects(), 1);
}

TEST_F(SessionTest, CloseFromAnotherThreadEndsTheSessionOnce) {
    // Closing from another thread and then again here must still report only one disconnect.
    std::thread closer([this] { session->close(); });
    closer.join();
    session->close();
    ASSERT_TRUE(host->waitFor([&] { return host->disconnects > 0; }));
    session->send(packet("after close"));
    EXPECT_EQ(readUntilClosed(peer), "");
    for (int i = 0; i < 10000 && session.use_count() > 1; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(disconnects(), 1);
}

TEST_F(SessionTest, PeerThatNeverEndsAFrameIsDisconnected) {
    // One byte more than the largest frame with its header, without "\r\n".
    std::thread writer([this] {
        // c_ringCapacity + 1 bytes with no line end. The write runs on its own thread because it
        // can block once the session stops reading.
        const std::string flood(c_ringCapacity + 1, 'x');
        boost::system::error_code ec;
        boost::asio::write(peer, boost::asio::buffer(flood), ec);
    });
    const bool ended = host->waitFor([&] { return host->disconnects > 0; });
    if (!ended) session->close();  // unblock the writer before failing
    writer.join();
    EXPECT_TRUE(ended);
    std::lock_guard<std::mutex> lock(host->mutex);
    // No partial body from the flood may reach the host.
    EXPECT_TRUE(host->bodies.empty());
}

}  // namespace
