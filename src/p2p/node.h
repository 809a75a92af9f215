// Node identity and enode addresses.
//
// An enode address is "enode://" + 128 lower-case hex digits (the node's
// 64-byte SM2 public key) + "@" + dotted IPv4 address, optionally followed by
// ":" + TCP port (2 to 5 digits) and then optionally "?discport=" + UDP port.
// Without a port part both ports are c_defaultListenPort; without a discport
// the UDP port equals the TCP port. A port above 65535 makes the text invalid.
//
// NodeInfo is a plain value: built once, then read from any thread without a
// lock (the only later write, replacing ip, happens before it is shared). Node
// is one discovered peer, shared through std::shared_ptr by the node table,
// the Host's dialer and the event channel; its liveChecks and
// lastConnectAttempt are atomics written and read by several threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "crypto/Key.h"
#include "utils/bytes.h"

namespace dev::p2p {

using dev::crypto::KeyFace;
using dev::utils::bytes;

constexpr uint16_t c_defaultListenPort = 30303;
inline const std::string c_localhostIp = "127.0.0.1";

class NodeInfo {
public:
    // Zero ID, empty ip, both ports 30303.
    NodeInfo();
    // Parses enode text. Text that is not a valid enode address logs
    // "Invalid nodeInfo: " + text (INFO) and leaves the defaults; never throws.
    // Use valid() to tell the cases apart.
    explicit NodeInfo(const std::string& enode);
    NodeInfo(const bytes<64>& nodeID, const std::string& ip, uint16_t tcpPort, uint16_t udpPort);

    // "enode://" + hex ID + "@" + ip + ":" + tcpPort, then "?discport=" +
    // udpPort when the two ports differ.
    static std::string calculateEnodeID(const bytes<64>& nodeID, const std::string& ip, uint16_t tcpPort,
                                        uint16_t udpPort);
    // Parses enode text into the four fields without logging; false (and the
    // outputs untouched) when the text is not a valid enode address.
    static bool parseEnode(const std::string& text, bytes<64>* nodeID, std::string* ip, uint16_t* tcpPort,
                           uint16_t* udpPort);

    // True when built from fields or from valid enode text.
    bool valid() const { return valid_; }

    bytes<64> nodeID;
    std::string ip;
    uint16_t tcpPort = c_defaultListenPort;
    uint16_t udpPort = c_defaultListenPort;
    // Canonical rendering of the four fields at construction; not updated by
    // later field changes.
    std::string enode;

private:
    bool valid_ = false;
};

class Node {
public:
    // nodeInfo parsed from the text (see NodeInfo), liveChecks 0,
    // lastConnectAttempt the epoch.
    explicit Node(const std::string& enode);
    explicit Node(const NodeInfo& info);

    // The raw 64-byte public key of key.
    static bytes<64> calculateNodeID(KeyFace* key);

    // "address: " + ip + ":" + udpPort + ", nodeID: " + hex ID.
    std::string info() const;

    void addLiveChecks() { liveChecks.fetch_add(1); }
    void clearLiveChecks() { liveChecks.store(0); }
    int32_t getLiveChecks() const { return liveChecks.load(); }

    std::chrono::system_clock::time_point getLastConnectAttempt() const { return lastConnectAttempt.load(); }
    void setLastConnectAttempt(std::chrono::system_clock::time_point t) { lastConnectAttempt.store(t); }

    // Discovery pings sent since the node was last heard from.
    std::atomic<int32_t> liveChecks{0};
    // Never null; written only before the Node is shared.
    std::shared_ptr<NodeInfo> nodeInfo;

private:
    std::atomic<std::chrono::system_clock::time_point> lastConnectAttempt{
        std::chrono::system_clock::time_point()};
};

// Log distance of two node IDs: the bit length of SM3(a) XOR SM3(b) (byte 0
// most significant), 0 for equal IDs, 256 when the digests differ in their
// first bit. Symmetric. key supplies the hash routine.
unsigned logDist(KeyFace* key, const bytes<64>& a, const bytes<64>& b);

}  // namespace dev::p2p
