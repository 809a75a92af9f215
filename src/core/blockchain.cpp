/*
 * Implements the block entry point and the owner of the chain-side objects. The constructor builds
 * the three pools, then the database factory and the ledger, then the seal engine that borrows
 * them all. storageNewBlock does its duplicate, seal, parent and round checks and the ledger write
 * under storeMutex_. It then makes the two pushes that wait on other threads only after that lock
 * is released: the vote request of a round change and the sync trigger for a missing parent.
 */
#include "core/blockchain.h"

#include <chrono>

#include <glog/logging.h>

#include "core/Block.h"
#include "core/Pool.h"
#include "core/ledger.h"

namespace dev::core {

namespace {

// How long one attempt to hand over a sync trigger waits before the stop flag
// is looked at again.
constexpr std::chrono::milliseconds c_triggerRetry{100};

}  // namespace

Blockchain::Blockchain(const BlockPtr& genesisBlock, crypto::KeyFace* key, uint32_t blockTxLimit,
                       const boost::filesystem::path& dataDir, db::DatabaseKind databaseKind,
                       utils::Channel<uint64_t>* proposeChannel, utils::Channel<bool>* voteTriggerChannel,
                       int32_t blockTime, AtomicSyncStatus* syncStatus, crypto::KeyFace* poolKey,
                       std::atomic<bool>* stopFlag, std::shared_ptr<Clock> clock)
    : key_(key), stopFlag_(stopFlag) {
    // The pools are built before the seal engine, which is handed raw pointers to all three.
    votePool_ = std::make_unique<Pool<Vote>>(poolKey);
    transactionPool_ = std::make_unique<Pool<Transaction>>(poolKey);
    punishPool_ = std::make_unique<Pool<Punish>>(poolKey);

    // Each network gets its own database directory, named by its genesis hash.
    auto factory = std::make_unique<db::DBFactory>(databaseKind,
                                                   db::DatabasePaths(dataDir, genesisBlock->getHash()));
    // The database directories are created before the ledger opens them; a database error thrown
    // here leaves the constructor.
    factory->create();
    ledger_ = std::make_unique<Ledger>(genesisBlock, std::move(factory));
    // logTag_ is still 0 here; setLogTag later gives the ledger and the engine the real tag.
    ledger_->setNodePort(logTag_.load());

    // Built last, because it borrows the ledger, the three pools and the caller's channels and
    // flags.
    sealEngine_ = std::make_unique<SealEngine>(ledger_.get(), key, blockTxLimit, proposeChannel,
                                               voteTriggerChannel, transactionPool_.get(), votePool_.get(),
                                               punishPool_.get(), blockTime, syncStatus, stopFlag,
                                               std::move(clock));
}

Blockchain::~Blockchain() {
    // The engine's threads read the ledger and the pools: stop them first.
    if (sealEngine_) sealEngine_->stop();
    // Closed after the engine has stopped, so that no thread of the engine is left using the chain
    // while the channel goes away.
    syncTrigger_.close();
}

void Blockchain::start() const { sealEngine_->startConsensus(); }

void Blockchain::setLogTag(uint16_t tag) {
    logTag_.store(tag);
    ledger_->setNodePort(tag);
    sealEngine_->setLogTag(tag);
}

bool Blockchain::storageNewBlock(const BlockPtr& block, bool verify) {
    if (!block) return false;
    bool stored = false;
    bool parentMissing = false;
    bool roundChanged = false;
    {
        std::lock_guard<std::mutex> lock(storeMutex_);
        // A block already in the ledger is refused before any check, and raises no trigger and no
        // vote request.
        if (ledger_->blockExist(block->getHash())) return false;

        // With verify false (this node's own proposal) the seal is not checked.
        if (verify && !block->verifySeal(key_)) {
            LOG(ERROR) << logTag_.load() << " 区块Seal验证不通过," << block->info();
            return false;
        }

        const BlockCheck parent = validateNewBlockParent(block);
        // Only ParentNotExist raises a sync trigger; HeightNotAbove and WrongIndex just refuse the
        // block.
        if (parent != BlockValid) {
            parentMissing = parent == ParentNotExist;
        } else if (sealEngine_->validateNewBlock(block, roundChanged)) {
            stored = ledger_->storageNewBlock(block);
            // Only network blocks retire their items from the pools once stored.
            if (stored && verify) {
                for (const auto& v : block->getVotes()) votePool_->removeItem(v);
                for (const auto& t : block->getTransactions()) transactionPool_->removeItem(t);
                for (const auto& p : block->getPunishes()) punishPool_->removeItem(p);
            }
        }
    }
    // Both pushes wait for another thread (the vote thread, the block
    // fetcher), so they are made without the store lock.
    if (roundChanged) sealEngine_->requestNewVote();
    if (parentMissing) {
        // The index just below the orphan's; a block with index 10 asks the fetcher for index 9.
        const uint64_t wanted = block->getIndex() - 1;
        // Each try waits 100 ms. The loop ends on success or on a closed channel, and otherwise
        // only when the stop flag is set. A null stop flag keeps trying.
        while (!(stopFlag_ && stopFlag_->load())) {
            if (syncTrigger_.pushFor(wanted, c_triggerRetry) != utils::ChannelStatus::timeout) break;
        }
    }
    // A block with a missing parent still returns false, even when its trigger was handed over.
    return stored;
}

// Checks run in order: the parent must exist, the height must rise, and the index must be the
// parent's plus one. For a parent at height 5 and index 7, a block at height 6 and index 8 passes,
// while height 5 gives HeightNotAbove.
BlockCheck Blockchain::validateNewBlockParent(const BlockPtr& block) const {
    auto parent = ledger_->getBlock(block->getParentHash());
    if (!parent) {
        LOG(ERROR) << logTag_.load() << " Incoimg block's parent is not exist, height: " << block->getHeight()
                   << ", parent hash: " << block->getParentHash().toString(false).substr(0, 5);
        return ParentNotExist;
    }
    if (block->getHeight() <= parent->getHeight()) {
        LOG(ERROR) << "Incoimg block height " << block->getHeight() << " is less than parent height "
                   << parent->getHeight();
        return HeightNotAbove;
    }
    if (block->getIndex() != parent->getIndex() + 1) {
        LOG(ERROR) << "Wrong incoimg block index " << block->getIndex() << " is wrong, want "
                   << parent->getIndex() + 1;
        return WrongIndex;
    }
    return BlockValid;
}

}  // namespace dev::core
