// Framing codec: frames cut from arbitrary chunkings of a stream, stream
// errors and resynchronisation, and the edges of the ring buffer.
#include <glog/logging.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/codec/packetTcpCodec.h"
#include "testutil/log_capture.h"

using namespace dev::p2p;

namespace {

// Takes everything the codec delivers, as the session's dispatcher would.
class Collector {
public:
    explicit Collector(Codec& codec) : codec(codec), thread([this] {
        CodecPacket p;
        while (this->codec.packets.pop(p)) got.emplace_back(reinterpret_cast<const char*>(p.first.get()), p.second);
    }) {}
    std::vector<std::string> finish() {
        codec.packets.close();
        thread.join();
        return got;
    }

private:
    Codec& codec;
    std::vector<std::string> got;
    std::thread thread;
};

std::string header(size_t bodyLen) {
    return std::string{'\x76', char((bodyLen >> 16) & 0xff), char((bodyLen >> 8) & 0xff), char(bodyLen & 0xff)};
}
// A frame as a sender writes it: header, message, "\r\n".
std::string frame(const std::string& msg) { return header(msg.size() + 2) + msg + "\r\n"; }
// What the receiver delivers for that frame: the whole body.
std::string body(const std::string& msg) { return msg + "\r\n"; }

std::vector<std::string> split(const std::string& s, std::vector<size_t> sizes) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (size_t n : sizes) {
        out.push_back(s.substr(pos, n));
        pos += n;
    }
    if (pos < s.size()) out.push_back(s.substr(pos));
    return out;
}

const std::string A = "first-message";  // frame of 19 bytes
const std::string B(6, 'b');             // frame of 12 bytes
const std::string C(6, 'c');
const std::string D(6, 'd');
const std::string kMax(c_maxFrameBody - 2, 'm');  // body of exactly the largest accepted L

// A small ring (largest body 16, capacity 20) reaches the ring's edges with
// frames of a few bytes.
constexpr size_t kSmall = 16;

struct CodecCase {
    const char* name;
    size_t maxBody;
    std::vector<std::string> chunks;
    std::vector<std::string> delivered;
    std::vector<std::string> logs;
};

std::vector<CodecCase> codecCases() {
    const std::string hundred(100, 'x');
    return {
        {"hundred_bytes", c_maxFrameBody, {frame(hundred)}, {body(hundred)}, {}},
        {"two_frames_in_one_chunk", c_maxFrameBody, {frame(A) + frame(B)}, {body(A), body(B)}, {}},
        {"frame_split_1_3_rest", c_maxFrameBody, split(frame(A), {1, 3}), {body(A)}, {}},
        {"empty_chunk_ignored", c_maxFrameBody, {"", frame(B), ""}, {body(B)}, {}},
        {"wrong_header_then_recovery", c_maxFrameBody, {"xyz" + frame(A), frame(B)}, {body(B)},
         {"wrong header, reset buffer"}},
        {"wrong_header_after_good_frame", c_maxFrameBody, {frame(A) + "?" + frame(C), frame(B)}, {body(A), body(B)},
         {"wrong header, reset buffer"}},
        {"largest_frame_accepted", c_maxFrameBody, {frame(kMax)}, {body(kMax)}, {}},
        // After a small frame the largest one wraps around the end of the
        // storage and fills the ring completely.
        {"largest_frame_wraps_and_fills", c_maxFrameBody, {frame(B), frame(kMax), frame(C)},
         {body(B), body(kMax), body(C)}, {}},
        {"too_large_refused", c_maxFrameBody, {header(c_maxFrameBody + 1), frame(A)}, {body(A)},
         {"data too large, size: 10485761, reset buffer"}},
        {"empty_frame", c_maxFrameBody, {header(0) + frame(A)}, {"", body(A)}, {}},
        {"wrap_across_storage_end", kSmall, {frame(B), frame(C)}, {body(B), body(C)}, {}},
        {"full_ring_after_wrap", kSmall, {frame(B), frame(std::string(14, 'f'))},
         {body(B), body(std::string(14, 'f'))}, {}},
        {"full_ring_at_start", kSmall, {frame(std::string(14, 'f'))}, {body(std::string(14, 'f'))}, {}},
        {"chunk_larger_than_ring", kSmall, {frame(B) + frame(C) + frame(D)}, {body(B), body(C), body(D)}, {}},
        {"chunk_larger_than_free_space", kSmall, {frame(B).substr(0, 5), frame(B).substr(5) + frame(C) + frame(D)},
         {body(B), body(C), body(D)}, {}},
        {"small_ring_too_large", kSmall, {header(kSmall + 1) + "zz", frame(B)}, {body(B)},
         {"data too large, size: 17, reset buffer"}},
    };
}

class CodecTest : public ::testing::TestWithParam<CodecCase> {};

TEST_P(CodecTest, DeliversFramesOfTheStream) {
    const CodecCase& c = GetParam();
    testutil::LogCapture logs;
    PacketTcpCodec codec(c.maxBody);
    Collector collector(codec);
    for (const auto& chunk : c.chunks)
        codec.decode(reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
    EXPECT_EQ(collector.finish(), c.delivered);
    EXPECT_EQ(logs.linesFrom({"packetTcpCodec.cpp"}), c.logs);
}

INSTANTIATE_TEST_SUITE_P(Streams, CodecTest, ::testing::ValuesIn(codecCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CodecEncode, WritesHeaderByteAndBigEndianLength) {
    PacketTcpCodec codec;
    const unsigned char* h = codec.encode(nullptr, 102);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h), 4), std::string("\x76\x00\x00\x66", 4));
    h = codec.encode(nullptr, 0x1A0B0C);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h), 4), std::string("\x76\x1A\x0B\x0C", 4));
    // The sender does not check the size: the length wraps at 2^24.
    h = codec.encode(nullptr, 0x1000002);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h), 4), std::string("\x76\x00\x00\x02", 4));
}

TEST(CodecDecode, ReturnsAtOnceWhenTheChannelIsClosed) {
    // A session that has ended closes the channel; a read that completes
    // afterwards must not block the network thread.
    PacketTcpCodec codec;
    codec.packets.close();
    const std::string s = frame(A) + frame(B);
    codec.decode(reinterpret_cast<const unsigned char*>(s.data()), s.size());
    SUCCEED();
}

TEST(CodecReset, ForgetsBufferedBytes) {
    PacketTcpCodec codec;
    Collector collector(codec);
    const std::string f = frame(A);
    codec.decode(reinterpret_cast<const unsigned char*>(f.data()), 5);
    codec.reset();
    codec.decode(reinterpret_cast<const unsigned char*>(f.data()), f.size());
    EXPECT_EQ(collector.finish(), std::vector<std::string>{body(A)});
}

}  // namespace
