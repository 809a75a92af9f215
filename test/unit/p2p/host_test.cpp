#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <glog/logging.h>
#include <gtest/gtest.h>

#include "core/Block.h"
#include "core/Vote.h"
#include "p2p/host.h"
#include "testutil/log_capture.h"

using namespace dev::p2p;
using dev::utils::bytes;
using dev::utils::Channel;
using namespace std::chrono_literals;

namespace {

// glog looks up the time zone for every line; with TZ unset the C library
// re-reads it each time behind a lock the race detector cannot see. A fixed
// TZ, set before any thread starts, keeps those reports out.
[[maybe_unused]] const bool kFixedTimeZone = [] { return ::setenv("TZ", "UTC", 0) == 0; }();

// Short cycles so discovery and redials happen within a test.
const HostTiming kFast{100ms, 1000ms, 1000ms, 100ms, 100ms};

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return pred();
}

// Takes everything pushed onto a channel, like the node core's intake does.
template <typename T>
class Drain {
public:
    explicit Drain(Channel<T>* ch) : ch(ch), thread([this] {
        T v;
        while (this->ch->pop(v)) {
            std::lock_guard<std::mutex> lock(mutex);
            items.push_back(std::move(v));
            cv.notify_all();
        }
    }) {}
    ~Drain() {
        ch->close();
        thread.join();
    }
    // Waits for at least n items (at most a few seconds) and returns them all.
    std::vector<T> take(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait_for(lock, 5s, [&] { return items.size() >= n; });
        std::vector<T> out;
        out.swap(items);
        return out;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return items.size();
    }

private:
    Channel<T>* ch;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<T> items;
    std::thread thread;
};

template <typename T>
using FromPeer = std::pair<SessionRef, std::shared_ptr<T>>;

// One node's networking side with the node core's channels drained.
struct TestNode {
    explicit TestNode(const std::vector<std::string>& boots, std::shared_ptr<dev::crypto::KeyFace> k = nullptr,
                  uint16_t tcp = 0, uint16_t udp = 0, HostTiming timing = kFast)
        : key(k ? k : freshKey()) {
        host = std::make_shared<Host>(key->getPublicKey(), boots, tcp, udp, key.get(), &newBlocks, &blockInvs,
                                      &getBlocks, &newTransactions, &newVotes, &newPunishes, &stop, timing);
        host->start_network();
    }
    ~TestNode() {
        host->stop();
        // Received items hold session references; drop them before the Host.
        votes.take(0);
        gets.take(0);
        blocks.take(0);
    }
    static std::shared_ptr<dev::crypto::KeyFace> freshKey() {
        std::shared_ptr<dev::crypto::KeyFace> k(dev::crypto::newKey());
        k->randomInit();
        return k;
    }
    const bytes<64>& id() const { return host->selfInfo().nodeID; }

    std::shared_ptr<dev::crypto::KeyFace> key;
    std::atomic<bool> stop{false};
    BlockChannel newBlocks;
    HeaderChannel blockInvs, getBlocks;
    TransactionChannel newTransactions;
    VoteChannel newVotes;
    PunishChannel newPunishes;
    Drain<FromPeer<dev::core::Vote>> votes{&newVotes};
    Drain<FromPeer<dev::core::Blockheader>> gets{&getBlocks};
    Drain<FromPeer<dev::core::Blockheader>> invs{&blockInvs};
    Drain<FromPeer<dev::core::Block>> blocks{&newBlocks};
    Drain<FromPeer<dev::core::Transaction>> txs{&newTransactions};
    Drain<FromPeer<dev::core::Punish>> punishes{&newPunishes};
    std::shared_ptr<Host> host;
};

}  // namespace

namespace {

// A peer speaking the session protocol over a plain socket, to see exactly
// what a Host writes.
class RawPeer {
public:
    RawPeer(uint16_t tcpPort, const bytes<64>& id, uint16_t udpPort) : id(id), udpPort(udpPort) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(tcpPort);
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    ~RawPeer() { closeNow(); }
    void closeNow() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    std::string enode() const { return NodeInfo::calculateEnodeID(id, "127.0.0.1", 40000, udpPort); }
    // Sends our enode and reads the acknowledgement.
    bool handshake() {
        const std::string text = enode();
        if (::send(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return false;
        char ack[5] = {};
        return readExactly(ack, 5) && std::memcmp(ack, c_handshakeAck, 5) == 0;
    }
    void sendFrame(const PacketBytes& p) {
        std::vector<unsigned char> f = {0x76, static_cast<unsigned char>((p.second + 2) >> 16),
                                        static_cast<unsigned char>((p.second + 2) >> 8),
                                        static_cast<unsigned char>(p.second + 2)};
        f.insert(f.end(), p.first.get(), p.first.get() + p.second);
        f.push_back('\r');
        f.push_back('\n');
        ::send(fd, f.data(), f.size(), 0);
    }
    // The next frame body (message plus "\r\n"); empty on time-out.
    std::vector<unsigned char> readFrame() {
        unsigned char h[4];
        if (!readExactly(h, 4) || h[0] != 0x76) return {};
        std::vector<unsigned char> body((h[1] << 16) | (h[2] << 8) | h[3]);
        if (!readExactly(body.data(), body.size())) return {};
        return body;
    }

    bytes<64> id;
    uint16_t udpPort;
    bool connected = false;

private:
    bool readExactly(void* out, size_t n) {
        size_t got = 0;
        while (got < n) {
            ssize_t r = ::recv(fd, static_cast<char*>(out) + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }
    int fd = -1;
};

bytes<64> fakeId(char c) { return bytes<64>(std::string(128, c)); }

std::shared_ptr<dev::core::Blockheader> header(uint64_t height) {
    auto h = std::make_shared<dev::core::Blockheader>(height, height, fakeId('1'));
    return h;
}

}  // namespace

TEST(HostNetwork, ThreeHostsDiscoverConnectAndDeliverAVoteOnce) {
    TestNode a({});
    TestNode b({a.host->selfInfo().enode});
    TestNode c({a.host->selfInfo().enode, b.host->selfInfo().enode});
    std::vector<TestNode*> all = {&a, &b, &c};
    ASSERT_TRUE(eventually([&] {
        for (TestNode* x : all)
            for (TestNode* y : all)
                if (x != y && !x->host->havePeerSession(y->id())) return false;
        return true;
    })) << "the three hosts did not all connect";
    // Peers were reached at the source address of their datagrams.
    {
        Bucket* bucket = a.host->nodeTable()->bucket(b.id());
        std::lock_guard<std::mutex> lock(bucket->entriesMutex);
        ASSERT_NE(bucket->entriesContainNode(b.id()), -1);
        EXPECT_EQ(bucket->entries[bucket->entriesContainNode(b.id())]->nodeInfo->ip, "127.0.0.1");
    }

    auto vote = std::make_shared<dev::core::Vote>(a.key.get());
    ASSERT_TRUE(a.host->voteBroadcasts.push(vote));
    for (TestNode* receiver : {&b, &c}) {
        auto got = receiver->votes.take(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].second->getHash(), vote->getHash());
        auto session = got[0].first.lock();
        ASSERT_TRUE(session);
        EXPECT_EQ(session->remote.nodeID, a.id());
    }
    // Exactly once: nothing else arrives while a second broadcast goes round.
    auto second = std::make_shared<dev::core::Vote>(a.key.get());
    ASSERT_TRUE(a.host->voteBroadcasts.push(second));
    for (TestNode* receiver : {&b, &c}) {
        auto got = receiver->votes.take(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].second->getHash(), second->getHash());
    }
    EXPECT_EQ(a.votes.count(), 0u);
}

TEST(HostNetwork, SessionTrafficOnTheWire) {
    testutil::LogCapture log;
    TestNode a({});
    RawPeer peer(a.host->tcpPort(), fakeId('e'), 40001);
    ASSERT_TRUE(peer.connected);
    ASSERT_TRUE(peer.handshake());
    ASSERT_TRUE(eventually([&] { return a.host->havePeerSession(peer.id); }));

    // A broadcast vote: one NewVotePacket with ttl 1 and our own enode,
    // whatever `from` the message had.
    auto vote = std::make_shared<dev::core::Vote>(a.key.get());
    ASSERT_TRUE(a.host->voteBroadcasts.push(vote));
    auto body = peer.readFrame();
    ASSERT_FALSE(body.empty());
    NewVoteMsg onWire(body.data(), static_cast<int>(body.size()));
    EXPECT_EQ(onWire.type, NewVotePacket);
    EXPECT_EQ(onWire.ttl, 1u);
    EXPECT_EQ(onWire.from, a.host->selfInfo().enode);
    EXPECT_EQ(onWire.vote->getHash(), vote->getHash());

    // A packet of a discovery type is dropped; the request after it comes
    // out on getBlocks with the session that answers the same peer.
    peer.sendFrame(FindnodeMsg(FindnodePacket, peer.enode()).serialized());
    peer.sendFrame(GetBlockMsg(GetBlockPacket, peer.enode(), header(7)).serialized());
    auto requests = a.gets.take(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].second->getHeight(), 7u);
    EXPECT_EQ(a.invs.count() + a.blocks.count() + a.txs.count() + a.votes.count() + a.punishes.count(), 0u);
    SessionRef from = requests[0].first;
    BlockInvMsg answer(BlockInvPacket, "someone else", header(8));
    a.host->tcpSend(from, &answer);
    body = peer.readFrame();
    ASSERT_FALSE(body.empty());
    BlockInvMsg got(body.data(), static_cast<int>(body.size()));
    EXPECT_EQ(got.type, BlockInvPacket);
    EXPECT_EQ(got.from, a.host->selfInfo().enode);
    EXPECT_EQ(got.header->getHeight(), 8u);

    // The peer goes away: its session leaves the peer set with the
    // disconnect line, and a late answer to it is dropped.
    peer.closeNow();
    ASSERT_TRUE(eventually([&] { return a.host->peerCount() == 0; }));
    EXPECT_TRUE(log.containsLine(std::to_string(a.host->udpPort()) + "close conn with port: 40001, id: " +
                             peer.id.toString(false) + " due to Host::onSessionDisconnect"));
    EXPECT_FALSE(a.host->havePeerSession(peer.id));
    a.host->tcpSend(from, &answer);
    EXPECT_FALSE(a.host->peerSession(bytes<64>()).has_value());
}

TEST(HostNetwork, KilledPeerIsRemovedAndRedialedOnceBack) {
    // a never pings during the test, so it keeps b in its table while b is
    // away; b comes back without boot nodes, so only a's dialer can bring the
    // two together again.
    HostTiming slowPings = kFast;
    slowPings.revalidateInterval = 60s;
    TestNode a({}, nullptr, 0, 0, slowPings);
    auto bKey = TestNode::freshKey();
    auto b = std::make_unique<TestNode>(std::vector<std::string>{a.host->selfInfo().enode}, bKey);
    const uint16_t bTcp = b->host->tcpPort(), bUdp = b->host->udpPort();
    ASSERT_TRUE(eventually([&] { return a.host->havePeerSession(b->id()) && b->host->havePeerSession(a.id()); }));

    b.reset();  // killed
    ASSERT_TRUE(eventually([&] { return a.host->peerCount() == 0; }));
    EXPECT_FALSE(a.host->havePeerSession(bKey->getPublicKey()));

    b = std::make_unique<TestNode>(std::vector<std::string>{}, bKey, bTcp, bUdp);
    EXPECT_TRUE(eventually([&] { return a.host->havePeerSession(b->id()) && b->host->havePeerSession(a.id()); }));
    auto session = a.host->peerSession(b->id());
    ASSERT_TRUE(session.has_value());
    auto s = session->lock();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->outbound);
}

TEST(HostSetup, PortInUseIsReportedFromTheConstructor) {
    TestNode a({});
    // A datagram socket holding a port without address reuse.
    int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);

    std::atomic<bool> stop{false};
    BlockChannel blocks;
    HeaderChannel invs, gets;
    TransactionChannel txs;
    VoteChannel votes;
    PunishChannel punishes;
    auto key = TestNode::freshKey();
    struct Case {
        uint16_t tcp, udp;
        std::string prefix;
    };
    for (const Case& c : {Case{0, ntohs(addr.sin_port), "Bind UDP port error: "},
                          Case{a.host->tcpPort(), 0, "Bind TCP port error: "}}) {
        try {
            Host h(key->getPublicKey(), {}, c.tcp, c.udp, key.get(), &blocks, &invs, &gets, &txs, &votes, &punishes,
                   &stop);
            ADD_FAILURE() << "no error for " << c.prefix;
        } catch (const SocketError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
        }
    }
    ::close(holder);
}

TEST(HostDialer, PicksNodesByQuotaRetrySpacingAndPendingAttempts) {
    // Not started: the dialer steps are driven by hand and nothing is dialed.
    std::atomic<bool> stop{false};
    BlockChannel blocks;
    HeaderChannel invs, gets;
    TransactionChannel txs;
    VoteChannel votes;
    PunishChannel punishes;
    auto key = TestNode::freshKey();
    auto host = std::make_shared<Host>(key->getPublicKey(), std::vector<std::string>{}, 0, 0, key.get(), &blocks,
                                       &invs, &gets, &txs, &votes, &punishes, &stop);
    Table* table = host->nodeTable();
    Drain<NodeTableEvent> events(&host->nodeTableEvents);

    EXPECT_EQ(host->nodeToChange(), std::make_pair(-1, -1));  // empty table

    // Three nodes of bucket 16 (half of all IDs land there).
    std::vector<std::shared_ptr<Node>> nodes;
    for (unsigned salt = 1; nodes.size() < 3; ++salt) {
        bytes<64> id = fakeId('2');
        id[0] = static_cast<uint8_t>(salt);
        if (Table::bucketIndexAtDistance(logDist(key.get(), key->getPublicKey(), id)) != 16) continue;
        nodes.push_back(std::make_shared<Node>(NodeInfo(id, "127.0.0.1", 9, 9)));
        table->addSeenNode(nodes.back(), true);
    }
    const auto now = std::chrono::system_clock::now();
    struct Case {
        std::vector<std::chrono::seconds> attemptedAgo;  // per node; 0 = never
        int expected;                                    // index of the node picked, -1 none
    };
    for (const Case& c : {Case{{0s, 0s, 0s}, 0}, Case{{30s, 0s, 0s}, 1}, Case{{30s, 59s, 61s}, 2},
                          Case{{30s, 59s, 10s}, -1}}) {
        for (size_t i = 0; i < nodes.size(); ++i)
            nodes[i]->setLastConnectAttempt(c.attemptedAgo[i] == 0s ? std::chrono::system_clock::time_point()
                                                                    : now - c.attemptedAgo[i]);
        auto picked = host->nodeToConnect(16);
        if (c.expected < 0) {
            EXPECT_FALSE(picked.has_value());
            EXPECT_EQ(host->nodeToChange(), std::make_pair(-1, -1));
        } else {
            ASSERT_TRUE(picked.has_value());
            EXPECT_EQ(*picked, nodes[c.expected]);
            EXPECT_EQ(host->nodeToChange(), std::make_pair(-1, 16));
        }
    }

    // An attempt under way keeps its node from being picked again.
    for (auto& n : nodes) n->setLastConnectAttempt(std::chrono::system_clock::time_point());
    host->connect(nodes[0]);
    auto picked = host->nodeToConnect(16);
    ASSERT_TRUE(picked.has_value());
    EXPECT_EQ(*picked, nodes[1]);
    host->stop();
}
