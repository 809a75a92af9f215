// The network entry points: cutting a TCP byte stream into frames, and
// answering a JSON-RPC body.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "p2p/codec/packetTcpCodec.h"
#include "rpc/ClientFace.h"
#include "rpc/api.h"
#include "utils/flag.h"

namespace {

using dev::p2p::CodecPacket;
using dev::p2p::PacketTcpCodec;

// About 1 MiB of frames whose bodies (trailer included) are `body` bytes.
std::vector<unsigned char> frameStream(PacketTcpCodec& codec, size_t body, size_t* frames) {
    *frames = std::max<size_t>(1, (1u << 20) / (body + dev::p2p::c_frameHeaderSize));
    std::vector<unsigned char> stream;
    stream.reserve(*frames * (body + dev::p2p::c_frameHeaderSize));
    for (size_t f = 0; f < *frames; ++f) {
        const unsigned char* header = codec.encode(nullptr, body);
        stream.insert(stream.end(), header, header + dev::p2p::c_frameHeaderSize);
        for (size_t i = 0; i + 2 < body; ++i) stream.push_back(static_cast<unsigned char>(f + i));
        stream.push_back('\r');
        stream.push_back('\n');
    }
    return stream;
}

// Chunk lengths covering the stream: all `chunk` bytes long, or for chunk 0
// random lengths of 1 to 16 KiB (fixed seed), as reads off a socket come.
std::vector<size_t> chunking(size_t total, size_t chunk) {
    std::mt19937 rng(42);
    std::uniform_int_distribution<size_t> len(1, 16 << 10);
    std::vector<size_t> out;
    for (size_t done = 0; done < total;) {
        const size_t n = std::min(total - done, chunk ? chunk : len(rng));
        out.push_back(n);
        done += n;
    }
    return out;
}

// Args: frame body length, chunk length (0 = random). A dispatcher thread
// takes every frame off the codec's rendezvous channel, as a session's does,
// so its hand-over cost is part of the measurement.
void BM_CodecDecode(benchmark::State& state) {
    const size_t body = static_cast<size_t>(state.range(0));
    PacketTcpCodec codec;
    size_t frames = 0;
    const std::vector<unsigned char> stream = frameStream(codec, body, &frames);
    const std::vector<size_t> chunks = chunking(stream.size(), static_cast<size_t>(state.range(1)));

    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> wrongLength{0};
    std::thread dispatcher([&] {
        CodecPacket packet;
        while (codec.packets.pop(packet)) {
            if (packet.second != body) wrongLength.fetch_add(1, std::memory_order_relaxed);
            received.fetch_add(1, std::memory_order_relaxed);
        }
    });

    for (auto _ : state) {
        const unsigned char* p = stream.data();
        for (size_t n : chunks) {
            codec.decode(p, n);
            p += n;
        }
    }
    codec.packets.close();
    dispatcher.join();

    if (received.load() != static_cast<uint64_t>(state.iterations()) * frames || wrongLength.load() != 0)
        state.SkipWithError("frames were lost or cut wrongly");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames));
}
BENCHMARK(BM_CodecDecode)
    ->ArgNames({"body", "chunk"})
    ->ArgsProduct({{100, 64 << 10}, {1460, 64 << 10, 0}})
    ->UseRealTime();

struct RpcCase {
    const char* label;
    const char* body;
    const char* expect;  // a piece of the answer that shows the right path ran
};

// Requests that need no running node core: the version text, an unknown
// namespace, a body that is not JSON, and a core method after the core is gone.
const RpcCase c_rpcCases[] = {
    {"qor_version", R"({"jsonrpc":"2.0","method":"qor_version","params":[],"id":1})", "\"result\""},
    {"unknown method", R"({"jsonrpc":"2.0","method":"eth_blockNumber","params":[],"id":2})", "-32601"},
    {"parse error", R"({"jsonrpc":"2.0","method":"qor_version",)", "-32700"},
    {"core gone", R"({"jsonrpc":"2.0","method":"qor_syncing","params":[],"id":3})", "-32603"},
};

void BM_RpcHandleBody(benchmark::State& state) {
    const RpcCase& c = c_rpcCases[state.range(0)];
    state.SetLabel(c.label);
    static const bool versionSet = (dev::utils::setVersion(), true);
    (void)versionSet;
    auto api = dev::rpc::RpcApi::create(std::weak_ptr<dev::rpc::ClientFace>(), dev::rpc::V1);
    const size_t len = std::strlen(c.body);
    std::string answer;
    for (auto _ : state) {
        answer = api->handleBody(c.body, len);
        benchmark::DoNotOptimize(answer);
    }
    if (answer.find(c.expect) == std::string::npos) state.SkipWithError(("unexpected answer: " + answer).c_str());
}
BENCHMARK(BM_RpcHandleBody)->DenseRange(0, static_cast<int64_t>(std::size(c_rpcCases)) - 1);

}  // namespace
