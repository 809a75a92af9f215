// Blocks and the transaction pool: sealing and checking blocks of 0, 100 and
// 1000 transactions, their protobuf encoding and decoding, and pool traffic.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/Block.h"
#include "core/Pool.h"
#include "core/Transaction.h"
#include "crypto/Key.h"
#include "utils/bytes.h"

namespace {

using dev::core::Block;
using dev::core::Blockheader;
using dev::core::Pool;
using dev::core::Transaction;
using dev::crypto::KeyFace;
using dev::utils::bytes;
using TxList = std::vector<std::shared_ptr<Transaction>>;

KeyFace* benchKey() {
    static std::unique_ptr<KeyFace> key = [] {
        std::unique_ptr<KeyFace> k(dev::crypto::newKey());
        if (!k->randomInit()) k.reset();
        return k;
    }();
    return key.get();
}

// n distinct sealed transactions; the first 1000 are built once and reused.
TxList sealedTransactions(size_t n) {
    static TxList all = [] {
        TxList txs;
        for (uint64_t i = 0; i < 1000; ++i) {
            auto tx = std::make_shared<Transaction>();
            bytes<64> data;
            for (size_t b = 0; b < 8; ++b) data[b] = static_cast<uint8_t>(i >> (8 * b));
            tx->setData(data);
            tx->seal(benchKey());
            txs.push_back(tx);
        }
        return txs;
    }();
    return TxList(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
}

std::shared_ptr<Block> blockWith(size_t txCount) {
    Blockheader header(2, 2, benchKey()->getPublicKey());
    header.setParentHash(benchKey()->hash("parent"));
    auto block = std::make_shared<Block>(header);
    block->setTransactions(sealedTransactions(txCount));
    block->seal(benchKey());
    return block;
}

// Hashing the whole encoded block and signing it (the proposer's cost).
void BM_BlockSeal(benchmark::State& state) {
    if (!benchKey()) return state.SkipWithError("no key");
    auto block = blockWith(static_cast<size_t>(state.range(0)));
    for (auto _ : state) block->seal(benchKey());
}

// The block hash, the proposer's signature and every transaction's seal (the
// receiver's cost).
void BM_BlockVerifySeal(benchmark::State& state) {
    if (!benchKey()) return state.SkipWithError("no key");
    auto block = blockWith(static_cast<size_t>(state.range(0)));
    bool ok = true;
    for (auto _ : state) ok &= block->verifySeal(benchKey());
    if (!ok) state.SkipWithError("a sealed block was refused");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * (state.range(0) + 1));
}

void BM_BlockEncode(benchmark::State& state) {
    if (!benchKey()) return state.SkipWithError("no key");
    auto block = blockWith(static_cast<size_t>(state.range(0)));
    size_t size = 0;
    for (auto _ : state) {
        std::string raw = block->toProtoString(true);
        size = raw.size();
        benchmark::DoNotOptimize(raw);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_BlockDecode(benchmark::State& state) {
    if (!benchKey()) return state.SkipWithError("no key");
    const std::string raw = blockWith(static_cast<size_t>(state.range(0)))->toProtoString(true);
    bool ok = true;
    for (auto _ : state) {
        auto block = Block::fromBytes(raw);
        ok &= block != nullptr;
        benchmark::DoNotOptimize(block);
    }
    if (!ok) state.SkipWithError("an encoded block did not decode");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}

BENCHMARK(BM_BlockSeal)->Arg(0)->Arg(100)->Arg(1000);
BENCHMARK(BM_BlockVerifySeal)->Arg(0)->Arg(100)->Arg(1000);
BENCHMARK(BM_BlockEncode)->Arg(0)->Arg(100)->Arg(1000);
BENCHMARK(BM_BlockDecode)->Arg(0)->Arg(100)->Arg(1000);

// Admitting a received transaction: its seal check dominates. The pool holds
// at most the 1000 distinct transactions; later adds replace entries.
void BM_PoolAddTransaction(benchmark::State& state) {
    if (!benchKey()) return state.SkipWithError("no key");
    const TxList txs = sealedTransactions(1000);
    Pool<Transaction> pool(benchKey());
    size_t i = 0;
    bool ok = true;
    for (auto _ : state) ok &= pool.addItem(txs[i++ % txs.size()]);
    if (!ok) state.SkipWithError("a sealed transaction was refused");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PoolAddTransaction);

// A key that hashes for real but accepts every signature, so that the pool's
// own bookkeeping (map and lock) is not buried under SM2 verification.
class TrustingKey : public dev::crypto::GKey {
public:
    bool verifyExternal(const bytes<64>&, const bytes<32>&, const bytes<64>&) const override { return true; }
};

// Filling the pool with n transactions and taking them all out for a block,
// as a proposer does once per slot.
void BM_PoolAddAndPop(benchmark::State& state) {
    if (!benchKey()) return state.SkipWithError("no key");
    const size_t n = static_cast<size_t>(state.range(0));
    const TxList txs = sealedTransactions(n);
    TrustingKey key;
    Pool<Transaction> pool(&key);
    bool ok = true;
    for (auto _ : state) {
        for (const auto& tx : txs) pool.addItem(tx);
        ok &= pool.popItems(n).size() == n;
    }
    if (!ok) state.SkipWithError("popItems returned too few transactions");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_PoolAddAndPop)->Arg(100)->Arg(1000);

}  // namespace
