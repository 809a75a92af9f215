/*
 * Parses and renders enode addresses, builds NodeInfo and Node values from them, and measures the
 * distance between node IDs. parseEnode is the one validator: NodeInfo's text constructor, and
 * through it Node's, calls it and keeps the default fields when it fails. calculateEnodeID renders
 * the four fields back as canonical text. logDist compares two IDs through the digests from the
 * key's hash routine.
 */
#include "p2p/node.h"

#include <glog/logging.h>

namespace dev::p2p {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isIdDigit(char c) {
    // Only lower-case hex, so an ID containing 'A' to 'F' is refused.
    return isDigit(c) || (c >= 'a' && c <= 'f');
}

// Reads between min and max decimal digits at text[*pos]; false when fewer
// than min are there. Stops at max digits (the next character then decides).
bool readDigits(const std::string& text, size_t* pos, size_t min, size_t max, std::string* out) {
    size_t n = 0;
    while (*pos + n < text.size() && n < max && isDigit(text[*pos + n])) ++n;
    if (n < min) return false;
    *out = text.substr(*pos, n);
    *pos += n;
    return true;
}

bool readPort(const std::string& text, size_t* pos, uint16_t* port) {
    std::string digits;
    // Ports need 2 to 5 digits, so ":8" is refused. ":123456" reads 12345 and then fails at the
    // leftover '6', and 99999 fails the 16-bit check below.
    if (!readDigits(text, pos, 2, 5, &digits)) return false;
    unsigned long v = std::stoul(digits);  // at most 5 digits: cannot throw
    if (v > 0xffff) return false;
    *port = static_cast<uint16_t>(v);
    return true;
}

bool startsWithAt(const std::string& text, size_t pos, const char* lit) {
    return text.compare(pos, std::char_traits<char>::length(lit), lit) == 0;
}

}  // namespace

// The accepted language is that of
//   ^(enode://)([\dabcdef]{128})@(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})((:\d{2,5})(\?discport=(\d{2,5}))?)?$
// with the extra rule that ports must fit 16 bits. It is matched by hand, in
// one left-to-right pass, so that its cost stays linear in the input.
bool NodeInfo::parseEnode(const std::string& text, bytes<64>* nodeID, std::string* ip, uint16_t* tcpPort,
                          uint16_t* udpPort) {
    static const char kScheme[] = "enode://";
    size_t pos = 0;
    if (!startsWithAt(text, 0, kScheme)) return false;
    pos = sizeof(kScheme) - 1;
    // Makes sure all 128 ID characters exist before they are indexed.
    if (text.size() < pos + 128) return false;
    for (size_t i = 0; i < 128; ++i)
        if (!isIdDigit(text[pos + i])) return false;
    std::string id = text.substr(pos, 128);
    pos += 128;
    if (pos >= text.size() || text[pos] != '@') return false;
    ++pos;

    size_t ipStart = pos;
    for (int part = 0; part < 4; ++part) {
        std::string octet;
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return false;
            ++pos;
        }
        if (!readDigits(text, &pos, 1, 3, &octet)) return false;
    }
    std::string address = text.substr(ipStart, pos - ipStart);

    // With no port part both ports keep the default; a TCP port given alone also becomes the UDP
    // port.
    uint16_t tcp = c_defaultListenPort, udp = c_defaultListenPort;
    if (pos < text.size()) {
        if (text[pos] != ':') return false;
        ++pos;
        if (!readPort(text, &pos, &tcp)) return false;
        udp = tcp;
        if (pos < text.size()) {
            if (!startsWithAt(text, pos, "?discport=")) return false;
            // 10 is the length of "?discport=".
            pos += 10;
            if (!readPort(text, &pos, &udp)) return false;
        }
    }
    // Any text left after the last accepted piece rejects the whole input.
    if (pos != text.size()) return false;

    *nodeID = bytes<64>(id);
    *ip = address;
    *tcpPort = tcp;
    *udpPort = udp;
    return true;
}

// Works because the four fields are declared before enode, so calculateEnodeID sees their
// defaults.
NodeInfo::NodeInfo() : enode(calculateEnodeID(nodeID, ip, tcpPort, udpPort)) {}

NodeInfo::NodeInfo(const std::string& text) {
    valid_ = parseEnode(text, &nodeID, &ip, &tcpPort, &udpPort);
    if (!valid_) LOG(INFO) << "Invalid nodeInfo: " << text;
    // Computed even on failure, from the default fields left in place.
    enode = calculateEnodeID(nodeID, ip, tcpPort, udpPort);
}

NodeInfo::NodeInfo(const bytes<64>& id, const std::string& address, uint16_t tcp, uint16_t udp)
    : nodeID(id), ip(address), tcpPort(tcp), udpPort(udp), enode(calculateEnodeID(id, address, tcp, udp)),
      valid_(true) {}

std::string NodeInfo::calculateEnodeID(const bytes<64>& nodeID, const std::string& ip, uint16_t tcpPort,
                                       uint16_t udpPort) {
    std::string out = "enode://" + nodeID.toString(false) + "@" + ip + ":" + std::to_string(tcpPort);
    // For example, tcp 30303 and udp 30304 give "...:30303?discport=30304". Equal ports omit the
    // suffix, which parseEnode reads back as udp equal to tcp.
    if (udpPort != tcpPort) out += "?discport=" + std::to_string(udpPort);
    return out;
}

Node::Node(const std::string& enode) : nodeInfo(std::make_shared<NodeInfo>(enode)) {}

Node::Node(const NodeInfo& info) : nodeInfo(std::make_shared<NodeInfo>(info)) {}

bytes<64> Node::calculateNodeID(KeyFace* key) {
    return key->getPublicKey();
}

std::string Node::info() const {
    return "address: " + nodeInfo->ip + ":" + std::to_string(nodeInfo->udpPort) +
           ", nodeID: " + nodeInfo->nodeID.toString(false);
}

unsigned logDist(KeyFace* key, const bytes<64>& a, const bytes<64>& b) {
    bytes<32> h1 = key->hash(a.data(), 64);
    bytes<32> h2 = key->hash(b.data(), 64);
    for (unsigned i = 0; i < 32; ++i) {
        uint8_t x = h1[i] ^ h2[i];
        if (x == 0) continue;
        unsigned lz = 0;
        while (!(x & 0x80)) {
            x = static_cast<uint8_t>(x << 1);
            ++lz;
        }
        // If the digests agree in byte 0 and byte 1 differs by 0x10, then i is 1 and lz is 3,
        // giving 256 - 11 = 245.
        return 256 - (8 * i + lz);
    }
    return 0;
}

}  // namespace dev::p2p
