#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <glog/logging.h>
#include <gtest/gtest.h>

#include "p2p/message.h"
#include "p2p/table.h"
#include "testutil/log_capture.h"

using namespace dev::p2p;
using dev::utils::bytes;
using dev::utils::Channel;

namespace {

// glog looks up the time zone for every line; with TZ unset the C library
// re-reads it each time behind a lock the race detector cannot see. A fixed
// TZ, set before any thread starts, keeps those reports out.
[[maybe_unused]] const bool kFixedTimeZone = [] { return ::setenv("TZ", "UTC", 0) == 0; }();

// A key whose "hash" of a node ID is the ID's second half, so a test places
// a node at any distance by writing that half (the first half only tells IDs
// apart). A table that measured raw IDs instead of hashes would misplace them.
class TransparentKey : public dev::crypto::KeyFace {
public:
    bool randomInit() override { return false; }
    int setPrivateKey(const bytes<32>&) override { return -1; }
    int setPublicKey(const bytes<64>&) override { return -1; }
    bytes<64> sign(const bytes<32>&) const override { return {}; }
    bool verify(const bytes<64>&, const bytes<32>&) const override { return false; }
    bool verifyExternal(const bytes<64>&, const bytes<32>&, const bytes<64>&) const override { return false; }
    bytes<32> hash(const uint8_t* data, size_t len) const override {
        return len == 64 ? bytes<32>::fromRaw(data + 32) : bytes<32>();
    }
    bool fileToPrivateKey(const boost::filesystem::path&) override { return false; }
};

const bytes<64> kSelf;  // distances below are measured from the zero ID

// An ID at log distance `distance` (1..256) from kSelf; `salt` tells IDs at
// one distance apart.
bytes<64> idAt(unsigned distance, unsigned salt) {
    bytes<64> id;
    id[0] = static_cast<uint8_t>(salt >> 8);
    id[1] = static_cast<uint8_t>(salt);
    id[2] = 1;  // never the zero ID
    const unsigned bit = distance - 1;  // 0 = least significant bit of the hash half
    id[32 + 31 - bit / 8] = static_cast<uint8_t>(1u << (bit % 8));
    return id;
}

std::string enodeOf(const bytes<64>& id, uint16_t tcp, uint16_t udp) {
    return NodeInfo::calculateEnodeID(id, "127.0.0.1", tcp, udp);
}

std::shared_ptr<Node> nodeAt(unsigned distance, unsigned salt, const std::string& ip = "10.0.0.5") {
    auto n = std::make_shared<Node>(enodeOf(idAt(distance, salt), 30304, 30305));
    n->nodeInfo->ip = ip;
    return n;
}

// Drains a channel on its own thread into a list the test can read.
template <typename T>
class Drain {
public:
    explicit Drain(Channel<T>* ch) : ch(ch), thread([this] {
        T v;
        while (this->ch->pop(v)) {
            std::lock_guard<std::mutex> lock(mutex);
            items.push_back(v);
            cv.notify_all();
        }
    }) {}
    ~Drain() {
        ch->close();
        thread.join();
    }
    // The items taken so far, after waiting (briefly) for at least n.
    std::vector<T> take(size_t n = 0) {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait_for(lock, std::chrono::seconds(2), [&] { return items.size() >= n; });
        std::vector<T> out;
        out.swap(items);
        return out;
    }

private:
    Channel<T>* ch;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<T> items;
    std::thread thread;
};

udp_package datagram(const MessageInterface& msg, const std::string& address, uint16_t port) {
    return udp_package{msg.serialized(), address, port};
}

Message headOf(const udp_package& p) { return Message(p.data.first.get(), p.data.second); }

class TableTest : public ::testing::Test {
protected:
    explicit TableTest(std::vector<std::string> boots = {}) : table(&self, boots, &udp, &events, &key, &stop) {
        table.setIntervals(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
    }
    ~TableTest() override {
        table.stop();
        udp.toSend.close();
        events.close();
    }
    size_t size(unsigned bucket) {
        std::lock_guard<std::mutex> lock(table.bucket(bucket)->entriesMutex);
        return table.bucket(bucket)->entries.size();
    }

    TransparentKey key;
    NodeInfo self{kSelf, "127.0.0.1", 30303, 30399};
    UDP udp{30399};  // never bound: the tests read what is queued on toSend
    Channel<NodeTableEvent> events;
    std::atomic<bool> stop{false};
    Drain<udp_package> sent{&udp.toSend};
    Drain<NodeTableEvent> seen{&events};
    Table table;
};

}  // namespace

TEST(TableBuckets, IndexOfDistance) {
    struct Case {
        unsigned distance, index;
    };
    for (auto c : {Case{0, 0}, Case{200, 0}, Case{240, 0}, Case{241, 1}, Case{250, 10}, Case{256, 16}})
        EXPECT_EQ(Table::bucketIndexAtDistance(c.distance), c.index) << c.distance;
}

TEST_F(TableTest, NodesLandInTheBucketOfTheirDistance) {
    EXPECT_EQ(table.bucket(17u), nullptr);
    struct Case {
        unsigned distance, index;
    };
    for (auto c : {Case{256, 16}, Case{250, 10}, Case{241, 1}, Case{240, 0}, Case{100, 0}}) {
        auto n = nodeAt(c.distance, c.distance);
        table.addSeenNode(n, true);
        EXPECT_EQ(table.bucket(n->nodeInfo->nodeID), table.bucket(c.index)) << c.distance;
        std::lock_guard<std::mutex> lock(table.bucket(c.index)->entriesMutex);
        EXPECT_NE(table.bucket(c.index)->entriesContainNode(n->nodeInfo->nodeID), -1) << c.distance;
    }
    EXPECT_EQ(size(0), 2u);
    EXPECT_EQ(seen.take(5).size(), 5u);
}

TEST_F(TableTest, SeenNodesMoveToTheBackAndABucketHoldsSixteen) {
    for (unsigned i = 0; i < 16; ++i) table.addSeenNode(nodeAt(256, i), true);
    auto added = seen.take(16);
    ASSERT_EQ(added.size(), 16u);
    EXPECT_EQ(added[0].kind, 0);

    // A 17th node of the range is dropped without an event; the own ID too.
    table.addSeenNode(nodeAt(256, 99), true);
    table.addSeenNode(std::make_shared<Node>(self.enode), true);
    EXPECT_EQ(size(16), 16u);

    // Hearing from the head again: a fresh object with the same ID resets the
    // stored entry's checks and moves it to the back, keeping the stored one.
    auto head = table.bucket(16u)->entries.front();
    head->addLiveChecks();
    auto again = nodeAt(256, 0, "10.9.9.9");
    table.addSeenNode(again, true);
    {
        std::lock_guard<std::mutex> lock(table.bucket(16u)->entriesMutex);
        EXPECT_EQ(table.bucket(16u)->entries.back(), head);
        EXPECT_EQ(table.bucket(16u)->entriesContainNode(idAt(256, 1)), 0);
    }
    EXPECT_EQ(head->getLiveChecks(), 0);
    EXPECT_EQ(head->nodeInfo->ip, "10.0.0.5");
    EXPECT_TRUE(seen.take().empty());
}

TEST_F(TableTest, HeadIsRemovedAtItsFourthUnansweredPing) {
    testutil::LogCapture log;
    auto dead = nodeAt(256, 1);
    table.addSeenNode(dead, true);
    seen.take(1);
    for (int pass = 1; pass <= 4; ++pass) {
        table.doRevalidate();
        auto pings = sent.take(1);
        ASSERT_EQ(pings.size(), 1u) << pass;
        EXPECT_EQ(headOf(pings[0]).type, PingPacket);
        EXPECT_EQ(headOf(pings[0]).from, self.enode);
        EXPECT_EQ(pings[0].address, "10.0.0.5");
        EXPECT_EQ(pings[0].port, 30305);
        EXPECT_EQ(size(16), pass < 4 ? 1u : 0u) << pass;
    }
    auto removed = seen.take(1);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].kind, 1);
    EXPECT_EQ(removed[0].node, dead);
    auto lines = log.matching("Removed dead node");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "30399 Removed dead node, info: address: 10.0.0.5:30305, nodeID: " +
                            idAt(256, 1).toString(false));
}

TEST_F(TableTest, RevalidationPingsOneHeadPerBucketAndAnsweringNodesRotate) {
    auto a = nodeAt(256, 1, "10.0.0.1"), b = nodeAt(256, 2, "10.0.0.2"), c = nodeAt(250, 3, "10.0.0.3");
    for (auto& n : {a, b, c}) table.addSeenNode(n, true);
    table.doRevalidate();
    auto pings = sent.take(2);
    ASSERT_EQ(pings.size(), 2u);
    EXPECT_EQ(pings[0].address, "10.0.0.3");  // bucket 10 before bucket 16
    EXPECT_EQ(pings[1].address, "10.0.0.1");
    // a answers: it goes to the back, so b is the next head.
    table.handleDatagram(datagram(PongMsg(PongPacket, a->nodeInfo->enode), "10.0.0.1", 30305));
    EXPECT_EQ(a->getLiveChecks(), 0);
    table.doRevalidate();
    pings = sent.take(2);
    ASSERT_EQ(pings.size(), 2u);
    EXPECT_EQ(pings[1].address, "10.0.0.2");
}

class TableWithBootNodes : public TableTest {
protected:
    TableWithBootNodes() : TableTest({enodeOf(kSelf, 30303, 30399), enodeOf(idAt(256, 7), 30310, 30311)}) {}
};

TEST_F(TableWithBootNodes, EmptyTablePingsTheOtherBootNode) {
    ASSERT_EQ(table.bootNodeList().size(), 1u);
    table.doRevalidate();
    auto pings = sent.take(1);
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(headOf(pings[0]).type, PingPacket);
    EXPECT_EQ(pings[0].address, "127.0.0.1");
    EXPECT_EQ(pings[0].port, 30311);
}

TEST_F(TableWithBootNodes, ThreadsRunUntilStopped) {
    table.setIntervals(std::chrono::milliseconds(10), std::chrono::milliseconds(10));
    table.start_work();
    EXPECT_GE(sent.take(2).size(), 2u);  // repeated passes ping the boot node
    stop = true;
    table.stop();  // joins both threads; a hang here is the failure
}

TEST_F(TableTest, LookupAsksUpToSixteenNodesInBucketOrder) {
    table.findNode();
    EXPECT_TRUE(sent.take().empty());
    for (unsigned i = 0; i < 16; ++i) table.addSeenNode(nodeAt(256, i, "10.0.1." + std::to_string(i)), true);
    table.addSeenNode(nodeAt(241, 50, "10.0.2.1"), true);
    table.findNode();
    auto asks = sent.take(16);
    ASSERT_EQ(asks.size(), 16u);
    EXPECT_EQ(asks[0].address, "10.0.2.1");
    EXPECT_EQ(asks[15].address, "10.0.1.14");
    for (auto& p : asks) EXPECT_EQ(headOf(p).type, FindnodePacket);
}

TEST_F(TableTest, ClosestNodesSkipUnansweredPingsAndCutTheCrossingGroup) {
    std::vector<std::shared_ptr<Node>> nodes;
    // Groups by distance from kSelf: 4 at 245, 8 at 250, 8 at 256.
    for (unsigned i = 0; i < 20; ++i) {
        unsigned d = i < 4 ? 245 : i < 12 ? 250 : 256;
        nodes.push_back(nodeAt(d, i, "10.0.3." + std::to_string(i)));
        table.addSeenNode(nodes.back(), true);
    }
    for (auto& n : nodes) n->addLiveChecks();
    EXPECT_TRUE(table.findClosestNodes(kSelf).empty());

    for (auto& n : nodes) n->clearLiveChecks();
    auto closest = table.findClosestNodes(kSelf);
    ASSERT_EQ(closest.size(), 16u);
    for (unsigned i = 0; i < 16; ++i) {
        NodeInfo info(closest[i]);
        unsigned d = logDist(&key, kSelf, info.nodeID);
        EXPECT_EQ(d, i < 4 ? 245u : i < 12 ? 250u : 256u) << i;
        // Listed with the address the table reaches the node at.
        EXPECT_EQ(info.ip.rfind("10.0.3.", 0), 0u) << closest[i];
        EXPECT_EQ(info.udpPort, 30305);
    }

    // Fewer live nodes than the limit: all of them, closest first.
    for (unsigned i = 4; i < 20; ++i) nodes[i]->addLiveChecks();
    nodes[19]->clearLiveChecks();
    closest = table.findClosestNodes(kSelf);
    ASSERT_EQ(closest.size(), 5u);
    EXPECT_EQ(NodeInfo(closest[4]).nodeID, idAt(256, 19));
}

TEST_F(TableTest, NodeCountBucketWantedSpreadsOverBuckets) {
    struct Case {
        std::vector<std::pair<unsigned, unsigned>> sizes;  // (bucket, entries)
        unsigned count;
        std::vector<std::pair<unsigned, unsigned>> wanted;  // non-zero results
    };
    const std::vector<Case> cases = {
        {{{16, 3}, {15, 1}}, 5, {{15, 1}, {16, 3}}},
        {{{16, 3}, {15, 1}}, 2, {{15, 1}, {16, 1}}},
        {{{16, 5}, {15, 2}, {1, 1}}, 5, {{1, 1}, {15, 2}, {16, 2}}},
        {{}, 11, {}},
    };
    unsigned salt = 0;
    for (const auto& c : cases) {
        TransparentKey k;
        std::atomic<bool> halt{false};
        Table t(&self, {}, nullptr, nullptr, &k, &halt);
        for (auto [bucket, n] : c.sizes)
            for (unsigned i = 0; i < n; ++i) t.addSeenNode(nodeAt(240 + bucket, ++salt), true);
        std::vector<unsigned> expect(17, 0);
        for (auto [bucket, n] : c.wanted) expect[bucket] = n;
        EXPECT_EQ(t.nodeCountBucketWanted(c.count), expect) << "case with count " << c.count;
    }
}

TEST_F(TableTest, PingIsAnsweredAndAddsTheSenderAtItsSourceAddress) {
    const auto id = idAt(256, 1);
    table.handleDatagram(datagram(PingMsg(PingPacket, enodeOf(id, 30304, 30305)), "192.168.7.7", 30305));
    auto replies = sent.take(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(headOf(replies[0]).type, PongPacket);
    EXPECT_EQ(headOf(replies[0]).from, self.enode);
    EXPECT_EQ(replies[0].address, "192.168.7.7");
    EXPECT_EQ(replies[0].port, 30305);
    auto added = seen.take(1);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].kind, 0);
    EXPECT_EQ(added[0].node->nodeInfo->nodeID, id);
    EXPECT_EQ(added[0].node->nodeInfo->ip, "192.168.7.7");
    EXPECT_EQ(added[0].node->nodeInfo->tcpPort, 30304);
}

TEST_F(TableTest, DatagramsThatChangeNothing) {
    struct Case {
        const char* name;
        udp_package package;
        bool answered;  // with a PONG
    };
    const std::string other = enodeOf(idAt(256, 1), 30304, 30305);
    unsigned char junk[] = {0xff, 0xff, 0xff};
    std::shared_ptr<unsigned char> junkBuf(new unsigned char[3], std::default_delete<unsigned char[]>());
    std::memcpy(junkBuf.get(), junk, 3);
    const std::vector<Case> cases = {
        {"source port differs from the enode's", datagram(PingMsg(PingPacket, other), "10.0.0.9", 30306), false},
        {"ping from our own enode", datagram(PingMsg(PingPacket, self.enode), "127.0.0.1", 30399), true},
        {"pong from our own enode", datagram(PongMsg(PongPacket, self.enode), "127.0.0.1", 30399), false},
        {"unknown type", datagram(Message(UnknownPacket, other), "10.0.0.9", 30305), false},
        {"undecodable bytes", udp_package{{junkBuf, 3}, "10.0.0.9", 30305}, false},
    };
    for (const auto& c : cases) {
        table.handleDatagram(c.package);
        auto out = sent.take(c.answered ? 1 : 0);
        ASSERT_EQ(out.size(), c.answered ? 1u : 0u) << c.name;
        if (c.answered) {
            EXPECT_EQ(headOf(out[0]).type, PongPacket) << c.name;
        }
        for (unsigned i = 0; i < 17; ++i) EXPECT_EQ(size(i), 0u) << c.name;
    }
    EXPECT_TRUE(seen.take().empty());
}

TEST_F(TableTest, FindnodeIsAnsweredWithNeighboursAndNeighboursArePinged) {
    auto known = nodeAt(256, 1, "10.0.0.1");
    table.addSeenNode(known, true);
    seen.take(1);

    // FINDNODE: answered with the closest nodes; the asker is not added.
    const auto asker = enodeOf(idAt(250, 2), 30320, 30320);
    table.handleDatagram(datagram(FindnodeMsg(FindnodePacket, asker), "10.0.0.2", 30320));
    auto out = sent.take(1);
    ASSERT_EQ(out.size(), 1u);
    NeighborsMsg reply(out[0].data.first.get(), out[0].data.second);
    EXPECT_EQ(reply.type, NeighborsPacket);
    EXPECT_EQ(reply.from, self.enode);
    EXPECT_EQ(reply.neighbors, std::vector<std::string>{NodeInfo::calculateEnodeID(idAt(256, 1), "10.0.0.1", 30304, 30305)});
    EXPECT_EQ(out[0].address, "10.0.0.2");
    EXPECT_EQ(size(10), 0u);

    // NEIGHBORS: only the listed node not yet in the table is pinged, at the
    // listed address; the sender is not added.
    const auto fresh = NodeInfo::calculateEnodeID(idAt(250, 3), "10.0.0.3", 30330, 30331);
    table.handleDatagram(datagram(NeighborsMsg(NeighborsPacket, asker, {known->nodeInfo->enode, fresh}), "10.0.0.2",
                                  30320));
    out = sent.take(1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(headOf(out[0]).type, PingPacket);
    EXPECT_EQ(out[0].address, "10.0.0.3");
    EXPECT_EQ(out[0].port, 30331);
    EXPECT_EQ(size(10), 0u);
    EXPECT_TRUE(seen.take().empty());
}
