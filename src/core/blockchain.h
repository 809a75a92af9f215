// Blockchain: the single entry point through which a block enters the node's
// chain, and the owner of the chain-side objects.
//
// Every block (this node's proposals, blocks from peers, fetched blocks)
// passes through storageNewBlock, which checks the seal, the parent link and
// the seal engine's round rules, stores the block in the ledger and retires
// its body items from the pools. A block whose parent is unknown raises the
// sync trigger, which the block fetcher consumes.
//
// Ownership: owns the ledger (which owns the database factory and so the
// databases), the three pools, the seal engine and the sync trigger channel.
// Borrows the key objects, the node core's two channels, the sync status word
// and the stop flag, which must outlive it. The destructor stops the seal
// engine's threads first (they use the ledger and the pools), then closes the
// sync trigger channel.
//
// Threading: storageNewBlock is called from the block intake thread and from
// the proposal thread; storeMutex_ serialises its checks and the ledger write,
// so two stores never interleave inside the ledger. The sync trigger is pushed
// after storeMutex_ is released, because the push waits for the block fetcher;
// so is the vote trigger of a round change made by the seal engine's check.
// storeMutex_ is taken before the seal engine's round lock and the ledger's
// own store lock.
// Every other member is safe to call from any thread; the log tag is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/filesystem/path.hpp>

#include "core/SealEngine.h"
#include "core/SyncStatus.h"
#include "crypto/Key.h"
#include "db/DBFactory.h"
#include "utils/Channel.h"

namespace dev::core {

class Blockchain {
public:
    using BlockPtr = std::shared_ptr<Block>;

    // Creates the pools (checking item seals with poolKey), opens the
    // databases of `databaseKind` under dataDir/<first 8 hex digits of the
    // genesis hash>, seeds the ledger with the genesis block and builds the
    // seal engine, whose slot clock starts at once. A null clock means the
    // system clock. Database errors propagate (the node cannot start).
    Blockchain(const BlockPtr& genesisBlock, crypto::KeyFace* key, uint32_t blockTxLimit,
               const boost::filesystem::path& dataDir, db::DatabaseKind databaseKind,
               utils::Channel<uint64_t>* proposeChannel, utils::Channel<bool>* voteTriggerChannel,
               int32_t blockTime, AtomicSyncStatus* syncStatus, crypto::KeyFace* poolKey,
               std::atomic<bool>* stopFlag, std::shared_ptr<Clock> clock = nullptr);
    ~Blockchain();
    Blockchain(const Blockchain&) = delete;
    Blockchain& operator=(const Blockchain&) = delete;

    // Starts the seal engine's consensus loop; returns at once.
    void start() const;

    // True when the block was stored. verify = true for blocks from the
    // network (seal check, and the block's items leave the pools once it is
    // stored); false for this node's own proposal.
    bool storageNewBlock(const BlockPtr& block, bool verify);
    // BlockValid, ParentNotExist, HeightNotAbove or WrongIndex (with its ERROR
    // line).
    BlockCheck validateNewBlockParent(const BlockPtr& block) const;

    Ledger* getLedger() const { return ledger_.get(); }
    SealEngine* getSealEngine() const { return sealEngine_.get(); }
    Pool<Transaction>* getTransactionPool() const { return transactionPool_.get(); }
    Pool<Vote>* getVotePool() const { return votePool_.get(); }
    Pool<Punish>* getPunishPool() const { return punishPool_.get(); }
    // Indexes of missing parents; consumed by the block fetcher.
    utils::Channel<uint64_t>* getSyncTrigger() { return &syncTrigger_; }

    // Sets the tag of the blockchain, its ledger and its seal engine.
    void setLogTag(uint16_t tag);
    uint16_t getLogTag() const { return logTag_.load(); }

private:
    std::atomic<uint16_t> logTag_{0};
    crypto::KeyFace* const key_;
    std::atomic<bool>* const stopFlag_;
    std::unique_ptr<Pool<Vote>> votePool_;
    std::unique_ptr<Pool<Transaction>> transactionPool_;
    std::unique_ptr<Pool<Punish>> punishPool_;
    std::unique_ptr<Ledger> ledger_;
    std::unique_ptr<SealEngine> sealEngine_;  // destroyed first: borrows the above
    utils::Channel<uint64_t> syncTrigger_;
    std::mutex storeMutex_;  // serialises storageNewBlock's checks and ledger write
};

}  // namespace dev::core
