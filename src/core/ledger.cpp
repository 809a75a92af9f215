/*
 * Stores blocks in one key-value database under keys built from a one-letter prefix and hex text,
 * and reads them back by hash, height or index. The constructor restores the two counters from the
 * store before any block is stored, then seeds an empty store with the genesis block.
 * storageNewBlock checks a block against its stored parent and writes the record, both list
 * entries and any raised counter in one batch. The atomic counters are raised only after that
 * batch commits. The lookups by height and index split a stored list into 64-digit hashes and
 * decode each block through getBlock.
 */
#include "core/ledger.h"

#include <cstdlib>
#include <exception>

#include <boost/exception/diagnostic_information.hpp>
#include <glog/logging.h>

#include "core/Block.h"
#include "db/DatabaseFace.h"
#include "utils/utils.h"

namespace dev::core {

namespace {

const char* const kLatestHeight = "LatestHeight";
const char* const kLatestIndex = "LatestIndex";
// Every hash in a height or index list takes exactly this many hex digits, so a list is cut into
// hashes by position alone.
constexpr size_t kHashHexLength = 64;

// A key is its one-letter prefix followed by hex text.
std::string prefixed(char prefix, const std::string& hex) {
    std::string key(1, prefix);
    key += hex;
    return key;
}
std::string hashKey(const std::string& hashHex) { return prefixed('H', hashHex); }
std::string heightKey(uint64_t height) { return prefixed('h', dev::utils::uint64ToHex(height, false)); }
std::string indexKey(uint64_t index) { return prefixed('i', dev::utils::uint64ToHex(index, false)); }

}  // namespace

// Members are built in declaration order, and dbFactory is declared before blocksDB_, so the
// factory has already been moved in when dbFactory->blocksDB() runs.
Ledger::Ledger(const std::shared_ptr<Block>& genesis, std::unique_ptr<dev::db::DBFactory> factory)
    : dbFactory(std::move(factory)), blocksDB_(dbFactory->blocksDB()) {
    CHECK(blocksDB_) << "the database factory must be opened before the ledger takes it";

    std::string value = blocksDB_->lookup(kLatestHeight);
    // An absent key reads back as an empty string, and the counter then keeps its initial 0.
    if (!value.empty()) latestHeight.store(dev::utils::hexToUint64(value));
    value = blocksDB_->lookup(kLatestIndex);
    if (!value.empty()) latestIndex.store(dev::utils::hexToUint64(value));

    // A store whose height is above 0 but which lacks this genesis hash belongs to another chain.
    if (!blockExist(genesis->getHash()) && latestHeight.load() != 0)
        LOG(FATAL) << "The database is already used by another chain";

    // An index of 0 means nothing has been stored yet, so the genesis block is written once,
    // through the same checks and batch as any other block.
    if (latestIndex.load() == 0) storageNewBlock(genesis);
}

Ledger::~Ledger() = default;

bool Ledger::storageNewBlock(const std::shared_ptr<Block>& block) {
    // One store at a time: the lists below are read, extended and written
    // back, and a second store of the same height or index in between would
    // lose one of the two hashes.
    std::lock_guard<std::mutex> lock(storeMutex_);

    const std::string hashHex = block->getHash().toString(false);
    // A block that is already stored is accepted without a second write, so its hash is never
    // appended twice to the same list.
    if (blocksDB_->exists(hashKey(hashHex))) return true;

    const uint64_t height = block->getHeight();
    const uint64_t index = block->getIndex();
    // A block of height 1 skips all four parent checks. Any other block is refused unless its
    // parent is stored, its height is not lower, its index is exactly one more and its timestamp
    // is later.
    if (height != 1) {
        auto parent = getBlock(block->getParentHash());
        if (!parent) return false;
        if (height < parent->getHeight()) return false;
        if (index != parent->getIndex() + 1) return false;
        if (block->getTimestamp() <= parent->getTimestamp()) return false;
    }

    const std::string hKey = heightKey(height);
    const std::string iKey = indexKey(index);
    // A missing list reads as empty, so the first block at height 5 gives a list that is just its
    // own 64-digit hash. The second block at that height gives 128 digits.
    const std::string heightList = blocksDB_->lookup(hKey) + hashHex;
    const std::string indexList = blocksDB_->lookup(iKey) + hashHex;

    auto batch = blocksDB_->createWriteBatch();
    batch->insert(hashKey(hashHex), block->toProtoString(true));
    batch->insert(hKey, heightList);
    batch->insert(iKey, indexList);
    // The counters go into the same batch as the block, so the stored counters never point past
    // blocks that are not yet written.
    if (height > latestHeight.load()) batch->insert(kLatestHeight, dev::utils::uint64ToHex(height, false));
    if (index > latestIndex.load()) batch->insert(kLatestIndex, dev::utils::uint64ToHex(index, false));

    try {
        blocksDB_->commit(std::move(batch));
    } catch (const std::exception& e) {
        LOG(ERROR) << "Error writing to blockchain database: " << boost::diagnostic_information(e);
        LOG(ERROR) << "Fail writing to blockchain database. Bombing out.";
        std::exit(-1);
    }

    // The in-memory counters are raised only after the commit succeeds, so readers never see a
    // height whose list is not yet stored.
    if (height > latestHeight.load()) latestHeight.store(height);
    if (index > latestIndex.load()) latestIndex.store(index);

    if (height > 1) LOG(INFO) << nodePort.load() << " 🔗 storage new block" << block->info();
    return true;
}

bool Ledger::blockExist(const dev::utils::bytes<32>& hash) const {
    return blocksDB_->exists(hashKey(hash.toString(false)));
}

std::shared_ptr<Block> Ledger::getBlock(const dev::utils::bytes<32>& hash) const {
    std::string raw = blocksDB_->lookup(hashKey(hash.toString(false)));
    if (raw.empty()) return nullptr;
    return Block::fromBytes(raw);
}

std::vector<std::shared_ptr<Block>> Ledger::getBlockList(const std::string& key) const {
    const std::string list = blocksDB_->lookup(key);
    std::vector<std::shared_ptr<Block>> out;
    out.reserve(list.size() / kHashHexLength);
    // Take a 130-character list: the loop reads at positions 0 and 64, then stops because 128 + 64
    // exceeds 130. The 2 trailing characters are ignored.
    for (size_t pos = 0; pos + kHashHexLength <= list.size(); pos += kHashHexLength) {
        // A listed hash without its record (or with an undecodable one) is
        // left out rather than handed on as a null block.
        if (auto block = getBlock(dev::utils::bytes<32>(list.substr(pos, kHashHexLength))))
            out.push_back(std::move(block));
    }
    return out;
}

std::vector<std::shared_ptr<Block>> Ledger::getBlock(uint64_t height) const {
    return getBlockList(heightKey(height));
}

std::vector<std::shared_ptr<Block>> Ledger::getBlockByIndex(uint64_t index) const {
    return getBlockList(indexKey(index));
}

// The counter is read once, so a store that runs at the same moment can raise it without changing
// which list this call returns.
std::vector<std::shared_ptr<Block>> Ledger::getHighestBlocks() const { return getBlock(latestHeight.load()); }

std::vector<std::shared_ptr<Block>> Ledger::getMaxIndexBlock() const { return getBlockByIndex(latestIndex.load()); }

}  // namespace dev::core
