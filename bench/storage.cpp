// The ledger on both database back ends: storing a chain of blocks and reading
// blocks back by hash and by index. LevelDB runs in a temporary directory that
// is removed afterwards.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>
#include <glog/logging.h>

#include "core/Block.h"
#include "core/Transaction.h"
#include "core/ledger.h"
#include "crypto/Key.h"
#include "db/DBFactory.h"
#include "utils/bytes.h"

namespace {

namespace fs = boost::filesystem;
using dev::core::Block;
using dev::core::Blockheader;
using dev::core::Ledger;
using dev::core::Transaction;
using dev::crypto::KeyFace;
using dev::db::DatabaseKind;
using dev::utils::bytes;
using BlockPtr = std::shared_ptr<Block>;

constexpr uint64_t c_genesisTime = 1600000000;
// Blocks per stored chain, and the chain that the lookups read from.
constexpr size_t c_chainLength = 200;

KeyFace* benchKey() {
    static std::unique_ptr<KeyFace> key = [] {
        std::unique_ptr<KeyFace> k(dev::crypto::newKey());
        if (!k->randomInit()) k.reset();
        return k;
    }();
    return key.get();
}

// Every stored block logs a progress line; keep the measurement about storage.
void quietLogs() { FLAGS_minloglevel = google::GLOG_WARNING; }

// The genesis block and c_chainLength blocks on top of it, each carrying
// txCount sealed transactions (the same ones: the ledger does not care).
struct Chain {
    BlockPtr genesis;
    std::vector<BlockPtr> blocks;
};

const Chain& chainWith(size_t txCount) {
    static std::vector<std::unique_ptr<Chain>> cache(2);
    auto& slot = cache[txCount == 0 ? 0 : 1];
    if (slot) return *slot;
    KeyFace* key = benchKey();
    std::vector<std::shared_ptr<Transaction>> txs;
    for (uint64_t i = 0; i < txCount; ++i) {
        auto tx = std::make_shared<Transaction>();
        bytes<64> data;
        for (unsigned b = 0; b < 8; ++b) data[b] = static_cast<uint8_t>(i >> (8 * b));
        tx->setData(data);
        tx->seal(key);
        txs.push_back(tx);
    }
    slot = std::make_unique<Chain>();
    Blockheader genesisHeader(1, 1, bytes<64>());
    genesisHeader.setTimestamp(c_genesisTime);
    slot->genesis = std::make_shared<Block>(genesisHeader);
    slot->genesis->getHeader()->setHash(slot->genesis->calculateHash(key));
    BlockPtr parent = slot->genesis;
    for (size_t i = 0; i < c_chainLength; ++i) {
        Blockheader header(parent->getHeight() + 1, parent->getIndex() + 1, key->getPublicKey());
        header.setTimestamp(parent->getTimestamp() + 1);
        header.setParentHash(parent->getHash());
        auto block = std::make_shared<Block>(header);
        block->setTransactions(txs);
        block->seal(key);
        slot->blocks.push_back(block);
        parent = block;
    }
    return *slot;
}

// A fresh, empty ledger of the given kind; for LevelDB in its own temporary
// directory, which is removed together with the ledger.
class ScratchLedger {
public:
    ScratchLedger(DatabaseKind kind, const BlockPtr& genesis)
        : root_(fs::temp_directory_path() / fs::unique_path("qm-bench-%%%%-%%%%-%%%%")) {
        auto factory =
            std::make_unique<dev::db::DBFactory>(kind, dev::db::DatabasePaths(root_, genesis->getHash()));
        factory->create();
        ledger_ = std::make_unique<Ledger>(genesis, std::move(factory));
    }
    ~ScratchLedger() {
        ledger_.reset();  // closes the databases before their files go
        boost::system::error_code ec;
        fs::remove_all(root_, ec);
    }
    ScratchLedger(const ScratchLedger&) = delete;
    ScratchLedger& operator=(const ScratchLedger&) = delete;

    Ledger& operator*() { return *ledger_; }
    Ledger* operator->() { return ledger_.get(); }

private:
    fs::path root_;
    std::unique_ptr<Ledger> ledger_;
};

DatabaseKind kindOf(const benchmark::State& state) {
    return state.range(0) == 0 ? DatabaseKind::MemoryDB : DatabaseKind::LevelDB;
}

void labelKind(benchmark::State& state) { state.SetLabel(state.range(0) == 0 ? "memorydb" : "leveldb"); }

// Stores the whole chain, block by block, into a new ledger per iteration.
// Opening and removing the database are not timed.
void BM_LedgerStoreChain(benchmark::State& state) {
    quietLogs();
    labelKind(state);
    if (!benchKey()) return state.SkipWithError("no key");
    const Chain& chain = chainWith(static_cast<size_t>(state.range(1)));
    bool ok = true;
    for (auto _ : state) {
        state.PauseTiming();
        auto ledger = std::make_unique<ScratchLedger>(kindOf(state), chain.genesis);
        state.ResumeTiming();
        for (const auto& block : chain.blocks) ok &= (*ledger)->storageNewBlock(block);
        state.PauseTiming();
        ok &= (*ledger)->ledgerIndex() == c_chainLength + 1;
        ledger.reset();
        state.ResumeTiming();
    }
    if (!ok) state.SkipWithError("a block of the chain was refused");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c_chainLength));
}
// Args: database (0 memorydb, 1 leveldb), transactions per block.
BENCHMARK(BM_LedgerStoreChain)->ArgsProduct({{0, 1}, {0, 100}})->Unit(benchmark::kMillisecond);

// Lookups on a stored chain of empty blocks. Each returns a block rebuilt
// from its stored encoding.
void BM_LedgerGetBlockByHash(benchmark::State& state) {
    quietLogs();
    labelKind(state);
    if (!benchKey()) return state.SkipWithError("no key");
    const Chain& chain = chainWith(0);
    ScratchLedger ledger(kindOf(state), chain.genesis);
    for (const auto& block : chain.blocks) ledger->storageNewBlock(block);
    size_t i = 0;
    bool ok = true;
    for (auto _ : state) {
        const BlockPtr& wanted = chain.blocks[(i++ * 7919) % chain.blocks.size()];
        auto found = ledger->getBlock(wanted->getHash());
        ok &= found && found->getIndex() == wanted->getIndex();
    }
    if (!ok) state.SkipWithError("a stored block was not found");
}
BENCHMARK(BM_LedgerGetBlockByHash)->Arg(0)->Arg(1);

void BM_LedgerGetBlockByIndex(benchmark::State& state) {
    quietLogs();
    labelKind(state);
    if (!benchKey()) return state.SkipWithError("no key");
    const Chain& chain = chainWith(0);
    ScratchLedger ledger(kindOf(state), chain.genesis);
    for (const auto& block : chain.blocks) ledger->storageNewBlock(block);
    size_t i = 0;
    bool ok = true;
    for (auto _ : state) {
        const uint64_t index = 2 + (i++ * 7919) % c_chainLength;
        auto found = ledger->getBlockByIndex(index);
        ok &= found.size() == 1 && found[0]->getIndex() == index;
    }
    if (!ok) state.SkipWithError("a stored index was not found");
}
BENCHMARK(BM_LedgerGetBlockByIndex)->Arg(0)->Arg(1);

}  // namespace
