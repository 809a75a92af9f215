#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <glog/logging.h>
#include <gtest/gtest.h>

#include "p2p/udp.h"
#include "testutil/log_capture.h"

using dev::p2p::SocketError;
using dev::p2p::UDP;
using dev::p2p::udp_package;

namespace {

// glog looks up the time zone for every line; with TZ unset the C library
// re-reads it each time behind a lock the race detector cannot see. A fixed
// TZ, set before any thread starts, keeps those reports out.
[[maybe_unused]] const bool kFixedTimeZone = [] { return ::setenv("TZ", "UTC", 0) == 0; }();

// A plain datagram socket on a free loopback port, the other end of the tests.
struct Peer {
    int fd;
    uint16_t port;
    Peer() {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        timeval tv{0, 300000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~Peer() { ::close(fd); }
    void sendTo(uint16_t to, const std::vector<unsigned char>& bytes) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(to);
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    // Length of the next datagram, or -1 when none arrives in time.
    long receive() const {
        std::vector<unsigned char> buf(70000);
        return ::recv(fd, buf.data(), buf.size(), 0);
    }
};

udp_package packageOf(int len, const std::string& address, uint16_t port) {
    std::shared_ptr<unsigned char> buf(new unsigned char[len > 0 ? len : 1], std::default_delete<unsigned char[]>());
    std::memset(buf.get(), 'x', len > 0 ? len : 1);
    return udp_package{{buf, len}, address, port};
}

class UdpEndpoint : public ::testing::Test {
protected:
    void SetUp() override {
        udp.start_listening();
        udp.start_receiving();
    }
    UDP udp{0};
    Peer peer;
};

}  // namespace

TEST_F(UdpEndpoint, ReceivesDatagramsCutToTheBufferSize) {
    struct Case {
        int sent;
        int received;
    };
    for (const Case& c : {Case{1, 1}, Case{10240, 10240}, Case{10241, 10240}}) {
        std::vector<unsigned char> bytes(c.sent);
        for (int i = 0; i < c.sent; ++i) bytes[i] = static_cast<unsigned char>(i);
        peer.sendTo(udp.port(), bytes);
        udp_package got;
        ASSERT_EQ(udp.received.popFor(got, std::chrono::seconds(5)), dev::utils::ChannelStatus::success);
        EXPECT_EQ(got.data.second, c.received) << "sent " << c.sent;
        EXPECT_EQ(std::memcmp(got.data.first.get(), bytes.data(), c.received), 0);
        EXPECT_EQ(got.address, "127.0.0.1");
        EXPECT_EQ(got.port, peer.port);
    }
}

TEST_F(UdpEndpoint, SendsUpToTheLimitAndDropsLargerPackages) {
    testutil::LogCapture log;
    ASSERT_TRUE(udp.toSend.push(packageOf(10240, "127.0.0.1", peer.port)));
    EXPECT_EQ(peer.receive(), 10240);
    ASSERT_TRUE(udp.toSend.push(packageOf(10241, "127.0.0.1", peer.port)));
    // The send thread takes the next package only after finishing this one.
    ASSERT_TRUE(udp.toSend.push(packageOf(3, "127.0.0.1", peer.port)));
    EXPECT_EQ(peer.receive(), 3);
    EXPECT_TRUE(log.contains("Package Too Large, size: 10241"));
}

TEST_F(UdpEndpoint, UnreadableAddressIsReportedOnStandardOutput) {
    testutil::LogCapture log;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(udp.toSend.push(packageOf(4, "", 30303)));
    ASSERT_TRUE(udp.toSend.push(packageOf(3, "127.0.0.1", peer.port)));
    EXPECT_EQ(peer.receive(), 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unreadable address: FFFFFFFF\n");
    EXPECT_TRUE(log.contains(",发送失败，错误原因："));
    EXPECT_TRUE(log.contains(", addr: :30303"));
}

TEST(UdpSetup, BindFailureIsReportedToTheCaller) {
    // A socket holding the port without address reuse.
    int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
    const uint16_t port = ntohs(a.sin_port);

    UDP udp(port);
    try {
        udp.start_listening();
        FAIL() << "bind succeeded";
    } catch (const SocketError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Bind UDP port error: Address already in use. Address: 0.0.0.0:" + std::to_string(port));
    }
    ::close(holder);
}

TEST(UdpSetup, StopEndsThreadsBlockedOnBothChannels) {
    UDP udp(0);
    udp.start_listening();
    udp.start_receiving();
    Peer peer;
    // The receive thread now waits in its push to `received`.
    peer.sendTo(udp.port(), {1, 2, 3});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    udp.stop();  // joins; a hang here is the failure
    EXPECT_TRUE(udp.received.isClosed());
    EXPECT_FALSE(udp.toSend.push(packageOf(1, "127.0.0.1", peer.port)));
}
