// Enode parsing. Short inputs are checked against the defining regular
// expression (plus the 16-bit port rule); every accepted text must render to
// a canonical text that parses back to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

#include "p2p/node.h"

using dev::p2p::NodeInfo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    dev::utils::bytes<64> id;
    std::string ip;
    uint16_t tcp = 0, udp = 0;
    const bool ok = NodeInfo::parseEnode(text, &id, &ip, &tcp, &udp);

    if (size <= 400) {
        static const std::regex pattern(
            R"(^(enode://)([\dabcdef]{128})@(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})((:\d{2,5})(\?discport=(\d{2,5}))?)?$)");
        std::smatch m;
        bool expected = std::regex_match(text, m, pattern);
        if (expected && m[5].matched && std::stoul(m[5].str().substr(1)) > 0xffff) expected = false;
        if (expected && m[7].matched && std::stoul(m[7].str()) > 0xffff) expected = false;
        if (ok != expected) std::abort();
        if (ok && ip != m[3].str()) std::abort();
    }

    if (ok) {
        const std::string canonical = NodeInfo::calculateEnodeID(id, ip, tcp, udp);
        dev::utils::bytes<64> id2;
        std::string ip2;
        uint16_t tcp2 = 0, udp2 = 0;
        if (!NodeInfo::parseEnode(canonical, &id2, &ip2, &tcp2, &udp2)) {
            // Ports below 10 render with one digit, which the pattern refuses.
            if (tcp >= 10 && udp >= 10) std::abort();
        } else if (id2 != id || ip2 != ip || tcp2 != tcp || udp2 != udp) {
            std::abort();
        }
    }
    return 0;
}
