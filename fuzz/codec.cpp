// Framing codec under arbitrary chunked streams.
//
// The first byte picks the mode and the ring size:
//  - even: the rest is raw stream bytes cut into chunks whose sizes come
//    from the input; the codec must never crash and never deliver a body
//    above its limit.
//  - odd: the rest describes messages that are framed properly and then cut
//    into chunks; every message must come out, in order, whatever the
//    chunking (no byte of a well-formed stream is lost).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "p2p/codec/packetTcpCodec.h"

using dev::p2p::CodecPacket;
using dev::p2p::PacketTcpCodec;

namespace {

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    bool empty() const { return pos >= size; }
    uint8_t byte() { return empty() ? 0 : data[pos++]; }
    std::string take(size_t n) {
        n = std::min(n, size - pos);
        std::string s(reinterpret_cast<const char*>(data + pos), n);
        pos += n;
        return s;
    }
};

std::vector<std::string> decodeAll(PacketTcpCodec& codec, const std::string& stream, Reader& sizes) {
    std::vector<std::string> got;
    std::thread consumer([&] {
        CodecPacket p;
        while (codec.packets.pop(p)) got.emplace_back(reinterpret_cast<const char*>(p.first.get()), p.second);
    });
    size_t pos = 0;
    while (pos < stream.size()) {
        size_t n = sizes.empty() ? stream.size() - pos : size_t(sizes.byte()) % 40;
        n = std::min(n, stream.size() - pos);
        codec.decode(reinterpret_cast<const unsigned char*>(stream.data() + pos), n);
        pos += n;
    }
    codec.packets.close();
    consumer.join();
    return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    Reader in{data, size};
    const uint8_t mode = in.byte();
    const size_t maxBody = 4 + (mode >> 1) % 60;  // small rings reach every edge
    PacketTcpCodec codec(maxBody);

    if ((mode & 1) == 0) {
        const size_t half = (size - 1) / 2;
        std::string stream = in.take(half);
        Reader sizes{data + 1 + half, size - 1 - half};
        for (const auto& body : decodeAll(codec, stream, sizes))
            if (body.size() > maxBody) std::abort();
        return 0;
    }

    std::vector<std::string> messages;
    std::string stream;
    while (!in.empty() && messages.size() < 64) {
        const size_t len = in.byte() % (maxBody - 1);  // body = message + "\r\n" fits the limit
        std::string msg = in.take(len);
        const size_t body = msg.size() + 2;
        stream += std::string{'\x76', char(body >> 16), char((body >> 8) & 0xff), char(body & 0xff)};
        stream += msg + "\r\n";
        messages.push_back(msg + "\r\n");
    }
    Reader sizes{data, size};  // reuse the input as chunk sizes
    if (decodeAll(codec, stream, sizes) != messages) std::abort();
    return 0;
}
