// Node identity: enode parsing and rendering, the Node record, log distance.
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <glog/logging.h>
#include <gtest/gtest.h>

#include "p2p/node.h"
#include "testutil/log_capture.h"

using namespace dev::p2p;
using dev::utils::bytes;

namespace {

// Tests NodeInfo's parsing of enode text and its rendering back, the counters and node ID of a
// Node record, and logDist as a bit distance between key hashes. ID is a fixed 128-character
// lowercase hex id. Position i takes digit (7i+3) mod 16, so it starts 3, a, 1, 8 and uses all
// sixteen digits.
const std::string ID = [] {
    std::string s;
    for (int i = 0; i < 128; ++i) s += "0123456789abcdef"[(i * 7 + 3) % 16];
    return s;
}();

TEST(NodeInfoTest, ParsesAndRendersEnodeTexts) {
    struct Case {
        std::string text;
        bool valid;
        std::string ip;
        uint16_t tcp, udp;
        // rendered is the expected enode member: valid input is normalised, and failed input falls
        // back to the text of the defaults.
        std::string rendered;  // "" means the text itself
    };
    const std::string base = "enode://" + ID + "@10.0.0.5";
    // The text a NodeInfo renders after a failed parse.
    const std::string defaults = "enode://" + std::string(128, '0') + "@:30303";
    // Valid cases show several rules. A missing port means 30303, and discport defaults to the TCP
    // port and is dropped when equal to it. Leading zeros in a port are trimmed. Octets like 999
    // pass while 1000 fails. Port 1 is refused while 10 is accepted. Upper-case hex, an upper-case
    // scheme and surrounding spaces all fail.
    const std::vector<Case> cases = {
        {base + ":30304", true, "10.0.0.5", 30304, 30304, ""},
        {base + ":30304?discport=30305", true, "10.0.0.5", 30304, 30305, ""},
        {base + ":30304?discport=30304", true, "10.0.0.5", 30304, 30304, base + ":30304"},
        {base, true, "10.0.0.5", 30303, 30303, base + ":30303"},
        {base + ":65535?discport=10", true, "10.0.0.5", 65535, 10, ""},
        {base + ":00012", true, "10.0.0.5", 12, 12, base + ":12"},
        {"enode://" + ID + "@999.1.22.333:4000", true, "999.1.22.333", 4000, 4000, ""},
        // Failures keep the defaults.
        {"enode://" + std::string(127, 'a') + "A@10.0.0.5:30304", false, "", 30303, 30303, defaults},
        {"enode://" + ID.substr(1) + "@10.0.0.5:30304", false, "", 30303, 30303, defaults},
        {"enode://" + ID + "0@10.0.0.5:30304", false, "", 30303, 30303, defaults},
        {"enode://" + ID + "@10.0.0.5:1", false, "", 30303, 30303, defaults},
        {"enode://" + ID + "@10.0.0.5:123456", false, "", 30303, 30303, defaults},
        {"enode://" + ID + "@10,0.0.5:30304", false, "", 30303, 30303, defaults},
        {"enode://" + ID + "@10.0.0:30304", false, "", 30303, 30303, defaults},
        {"enode://" + ID + "@1000.0.0.5:30304", false, "", 30303, 30303, defaults},
        {base + "?discport=30305", false, "", 30303, 30303, defaults},
        {base + ":30304?discport=1", false, "", 30303, 30303, defaults},
        {base + ":30304 ", false, "", 30303, 30303, defaults},
        {" " + base, false, "", 30303, 30303, defaults},
        {"ENODE://" + ID + "@10.0.0.5", false, "", 30303, 30303, defaults},
        // Ports that do not fit 16 bits.
        {base + ":65536", false, "", 30303, 30303, defaults},
        {base + ":99999?discport=30303", false, "", 30303, 30303, defaults},
        {base + ":30303?discport=70000", false, "", 30303, 30303, defaults},
        {"", false, "", 30303, 30303, defaults},
    };
    // Captures log lines, so each case can require exactly one warning on failure and none on
    // success.
    testutil::LogCapture logs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        NodeInfo n(c.text);
        EXPECT_EQ(n.valid(), c.valid);
        // A failed parse leaves nodeID at its default value.
        EXPECT_EQ(n.nodeID, c.valid ? bytes<64>(ID) : bytes<64>());
        EXPECT_EQ(n.ip, c.ip);
        EXPECT_EQ(n.tcpPort, c.tcp);
        EXPECT_EQ(n.udpPort, c.udp);
        EXPECT_EQ(n.enode, c.rendered.empty() ? c.text : c.rendered);
        // Lines are taken case by case, so each check sees only what this one parse logged.
        auto lines = logs.take();
        if (c.valid) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], "Invalid nodeInfo: " + c.text);
        }
    }
}

TEST(NodeInfoTest, FourFieldConstructorRendersAndParsesBack) {
    struct Case {
        uint16_t tcp, udp;
        std::string suffix;
    };
    const std::vector<Case> cases = {
        {30303, 30303, ":30303"},
        {30304, 30303, ":30304?discport=30303"},
        {1, 65535, ":1?discport=65535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suffix);
        NodeInfo n(bytes<64>(ID), c_localhostIp, c.tcp, c.udp);
        EXPECT_EQ(n.enode, "enode://" + ID + "@127.0.0.1" + c.suffix);
        EXPECT_EQ(NodeInfo::calculateEnodeID(bytes<64>(ID), c_localhostIp, c.tcp, c.udp), n.enode);
        // Port 1 is refused by the parser in the test above, so that case checks rendering only.
        if (c.tcp >= 10 && c.udp >= 10) {
            NodeInfo back(n.enode);
            EXPECT_EQ(back.nodeID, n.nodeID);
            EXPECT_EQ(back.ip, n.ip);
            EXPECT_EQ(back.tcpPort, n.tcpPort);
            EXPECT_EQ(back.udpPort, n.udpPort);
        }
    }
    NodeInfo d;
    // A default NodeInfo renders the same text that a failed parse leaves.
    EXPECT_EQ(d.enode, "enode://" + std::string(128, '0') + "@:30303");
    EXPECT_EQ(c_defaultListenPort, 30303);
}

TEST(NodeTest, RecordOfADiscoveredPeer) {
    Node n("enode://" + ID + "@10.0.0.5:30304?discport=30305");
    // info() reports the discovery port 30305, not the TCP port 30304.
    EXPECT_EQ(n.info(), "address: 10.0.0.5:30305, nodeID: " + ID);
    EXPECT_EQ(n.getLiveChecks(), 0);
    EXPECT_EQ(n.getLastConnectAttempt(), std::chrono::system_clock::time_point());
    n.addLiveChecks();
    n.addLiveChecks();
    EXPECT_EQ(n.getLiveChecks(), 2);
    n.clearLiveChecks();
    EXPECT_EQ(n.getLiveChecks(), 0);

    std::unique_ptr<dev::crypto::KeyFace> key(dev::crypto::newKey());
    ASSERT_TRUE(key->randomInit());
    // calculateNodeID must return the key's public key unchanged.
    EXPECT_EQ(Node::calculateNodeID(key.get()), key->getPublicKey());
}

TEST(LogDistTest, MetricProperties) {
    std::unique_ptr<dev::crypto::KeyFace> key(dev::crypto::newKey());
    // The fixed seed makes the 400 pairs, and so the far count, the same on every run.
    std::mt19937 rng(12345);
    auto randomId = [&] {
        bytes<64> b;
        for (unsigned i = 0; i < 64; ++i) b[i] = static_cast<uint8_t>(rng());
        return b;
    };
    int far = 0;
    const int pairs = 400;
    for (int i = 0; i < pairs; ++i) {
        bytes<64> a = randomId(), b = randomId();
        unsigned d = logDist(key.get(), a, b);
        EXPECT_EQ(logDist(key.get(), a, a), 0u);
        EXPECT_EQ(logDist(key.get(), b, a), d);
        ASSERT_LE(d, 256u);
        // Distinct ids must give a distance between 1 and 256; 0 only occurs for equal ids.
        ASSERT_GT(d, 0u);
        // d is the position of the highest differing bit of the two digests.
        bytes<32> h1 = key->hash(a.data(), 64), h2 = key->hash(b.data(), 64);
        // Example: d = 256 gives bit 0, the top bit of byte 0; d = 250 gives bit 6 of byte 0, mask
        // 0x80 >> 6 = 0x02.
        unsigned bit = 256 - d;  // index from the most significant bit
        EXPECT_NE((h1[bit / 8] ^ h2[bit / 8]) & (0x80 >> (bit % 8)), 0) << d;
        // Every bit above the differing one must agree, which makes it the highest differing bit.
        for (unsigned k = 0; k < bit; ++k) ASSERT_EQ((h1[k / 8] ^ h2[k / 8]) & (0x80 >> (k % 8)), 0) << d;
        // d = 256 means the two digests already differ in their first bit.
        if (d == 256) ++far;
    }
    // Half of all pairs differ in the first bit.
    EXPECT_GT(far, pairs * 4 / 10);
    // With digests that look random, about 200 of the 400 pairs should be far; the bounds accept
    // 161 to 239.
    EXPECT_LT(far, pairs * 6 / 10);
}

}  // namespace
