// Ledger: the block store. Keeps every accepted block in the blocks database,
// indexed by hash, by height and by index, and remembers the highest height
// and index stored. Several blocks may share a height or an index (competing
// proposals); all are kept and returned as lists in storage order.
//
// Keys of the blocks database (hex is lower case without "0x"; heights and
// indexes without leading zeros, hashes always 64 digits):
//   "H" + hash        -> the sealed block, BlockProto serialized
//   "h" + height      -> the 64-digit hashes of every block of that height,
//                        concatenated in storage order
//   "i" + index       -> the same for every block of that index
//   "LatestHeight"    -> the highest height stored
//   "LatestIndex"     -> the highest index stored
// All keys of one block are written in one batch: a block and its list entries
// appear together or not at all.
//
// The ledger refuses a block whose parent is not stored or does not fit under
// it (see storageNewBlock); it does not check seals, that is the caller's job.
//
// Ownership: owns the DBFactory (and so both databases) until it is destroyed.
// Blocks returned are new objects rebuilt from storage on every call.
//
// Threading: reads may come from any thread and rely on the database's own
// thread safety. Stores are serialised by storeMutex_ (one lock across the
// read-append-write of the lists), so concurrent stores of blocks of one
// height or index each list their hash exactly once. latestHeight and
// latestIndex are atomic and only grow.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/DBFactory.h"
#include "utils/bytes.h"

namespace dev::core {

class Block;

class Ledger {
public:
    // Takes over an opened factory, restores the counters from the store and
    // seeds an empty store with the genesis block. Ends the process (FATAL
    // "The database is already used by another chain") when the store holds
    // blocks but not this genesis block.
    Ledger(const std::shared_ptr<Block>& genesis, std::unique_ptr<dev::db::DBFactory> factory);
    ~Ledger();
    Ledger(const Ledger&) = delete;
    Ledger& operator=(const Ledger&) = delete;

    // True when the block is stored now (also when it already was); false,
    // with nothing written and nothing logged, when the block (other than one
    // of height 1) has no stored parent, a lower height than its parent, an
    // index other than the parent's + 1, or a timestamp not after the parent's.
    // A failed commit logs two ERROR lines and ends the process with status -1.
    bool storageNewBlock(const std::shared_ptr<Block>& block);

    bool blockExist(const dev::utils::bytes<32>& hash) const;
    // Null when absent.
    std::shared_ptr<Block> getBlock(const dev::utils::bytes<32>& hash) const;
    // Listed blocks in storage order; a listed hash whose block record is
    // missing is skipped.
    std::vector<std::shared_ptr<Block>> getBlock(uint64_t height) const;
    std::vector<std::shared_ptr<Block>> getBlockByIndex(uint64_t index) const;
    // The blocks at the highest height.
    std::vector<std::shared_ptr<Block>> getHighestBlocks() const;
    // The blocks at the highest index (a list).
    std::vector<std::shared_ptr<Block>> getMaxIndexBlock() const;

    uint64_t ledgerHeight() const { return latestHeight.load(); }
    uint64_t ledgerIndex() const { return latestIndex.load(); }

    // The log tag: the node's TCP port, set by the node core after
    // construction; it prefixes the "storage new block" line.
    void setNodePort(uint16_t port) { nodePort.store(port); }
    uint16_t getNodePort() const { return nodePort.load(); }

private:
    std::vector<std::shared_ptr<Block>> getBlockList(const std::string& key) const;

    std::atomic<uint64_t> latestHeight{0};  // written under storeMutex_, read lock-free
    std::atomic<uint64_t> latestIndex{0};   // written under storeMutex_, read lock-free
    std::unique_ptr<dev::db::DBFactory> dbFactory;
    std::atomic<uint16_t> nodePort{0};
    dev::db::DatabaseFace* blocksDB_;  // owned by dbFactory
    std::mutex storeMutex_;            // serialises storageNewBlock
};

}  // namespace dev::core
