// SealEngine: slots, rounds, proposers and fork choice.
//
// Time from the genesis timestamp is cut into slots of `blockTime` seconds;
// slot 1 is the genesis slot and a block's height is the slot it was proposed
// in. Slots are grouped into rounds; each round has an ordered list of at most
// 32 proposers (one slot each), built from the votes sealed in the blocks of
// the round five rounds earlier, lowest `number` first. The genesis votes, in
// genesis member order, serve as the first list.
//
// The engine runs two threads, both owned and joined by stop():
//   - the slot clock (started by the constructor) advances the slot counter at
//     every slot start, sleeping to absolute microsecond deadlines of the
//     engine's Clock so that slot starts do not drift;
//   - the consensus loop (started by startConsensus) polls every 100 ms: it
//     asks the node core to propose in this node's slot and opens new rounds.
// It also offers the checks that the blockchain front runs on every incoming
// block and the proposal operations of the node core's proposal thread.
//
// Ownership: the ledger, the key object, the pools, the channels, the sync
// status word and the stop flag are borrowed and must outlive the engine.
//
// Threading: every public member may be called from any thread. The round
// state (round-end list, proposer list, flags, fast-forward height) is guarded
// by roundMutex_; the slot counter is atomic. roundMutex_ is never held while
// pushing onto a channel. Lock order: the blockchain's store lock, then
// roundMutex_, then the database's own lock (ledger reads made while the round
// state is built). The two pushes (propose channel, vote-trigger channel) wait
// for the node core's threads to take the value, or until the channel is
// closed or the stop flag is set.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/SyncStatus.h"
#include "crypto/Key.h"
#include "utils/Channel.h"

namespace dev::core {

class Block;
class Ledger;
class Vote;
class Transaction;
class Punish;
template <typename T>
class Pool;

// Time source of the slot clock, in microseconds since the Unix epoch.
// Injectable so that tests can step through slots without real waiting.
//
// Threading: all members are thread-safe.
class Clock {
public:
    virtual ~Clock() = default;
    virtual int64_t nowMicros() const = 0;
    // Returns once nowMicros() >= deadline, or once cancelled() is true. The
    // predicate is checked at least whenever interrupt() is called.
    virtual void sleepUntil(int64_t deadlineMicros, const std::function<bool()>& cancelled) = 0;
    // Wakes every sleeper so that it checks its predicate again.
    virtual void interrupt() = 0;
};

// The system clock (wall time).
class SystemClock : public Clock {
public:
    int64_t nowMicros() const override;
    void sleepUntil(int64_t deadlineMicros, const std::function<bool()>& cancelled) override;
    void interrupt() override;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
};

// A clock that moves only when told to. Sleepers wake as soon as the time set
// reaches their deadline.
class ManualClock : public Clock {
public:
    explicit ManualClock(int64_t startMicros = 0) : now_(startMicros) {}
    int64_t nowMicros() const override;
    void sleepUntil(int64_t deadlineMicros, const std::function<bool()>& cancelled) override;
    void interrupt() override;
    void setMicros(int64_t micros);
    void setSeconds(uint64_t seconds) { setMicros(static_cast<int64_t>(seconds) * 1000000); }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    int64_t now_;  // guarded by mutex_
};

// The largest proposer list of a round built from votes.
constexpr size_t c_maxProposers = 32;
// Votes sealed in round k elect the proposers of round k + c_roundLag.
constexpr uint64_t c_roundLag = 5;
// Poll interval of the consensus loop.
constexpr std::chrono::milliseconds c_consensusPollInterval{100};

class SealEngine {
public:
    using BlockPtr = std::shared_ptr<Block>;
    using VotePtr = std::shared_ptr<Vote>;

    // Stores the arguments, folds the genesis block's votes into the first
    // proposer list (genesis member order, neither sorted nor cut) and starts
    // the slot clock. A null clock means the system clock. A block time of 0
    // or less leaves the slot clock stopped (logged at ERROR): such a clock
    // would only spin.
    SealEngine(Ledger* ledger, crypto::KeyFace* key, uint32_t blockTxLimit,
               utils::Channel<uint64_t>* proposeChannel, utils::Channel<bool>* voteTriggerChannel,
               Pool<Transaction>* transactionPool, Pool<Vote>* votePool, Pool<Punish>* punishPool,
               int32_t blockTime, AtomicSyncStatus* syncStatus, std::atomic<bool>* stopFlag,
               std::shared_ptr<Clock> clock = nullptr);
    // stop().
    ~SealEngine();
    SealEngine(const SealEngine&) = delete;
    SealEngine& operator=(const SealEngine&) = delete;

    // Starts the consensus loop and returns at once. Called once.
    void startConsensus();
    // Sets the shared stop flag, wakes both threads and joins them. Idempotent.
    void stop();

    // Closes the current round and builds the next one; then asks the vote
    // thread for a fresh vote.
    void startNewRound();
    // The chain segment of round r, highest slot first; round 0 is the genesis
    // block.
    std::vector<BlockPtr> getBlocksAtRound(uint64_t round) const;
    // Folds the block's votes into the proposer list: one vote per public key,
    // the lowest number wins. Always true.
    bool processBlockVotes(const BlockPtr& block);
    // One of the stored blocks of the greatest index among `blocks` (chosen at
    // random when there are several), or null for an empty list.
    BlockPtr forkChoice(const std::vector<BlockPtr>& blocks) const;
    // BlockValid, NotInRound or WrongProposer (with its ERROR line).
    BlockCheck validateNewBlockProposer(const BlockPtr& block) const;
    // While Syncing: true, and a block beyond the current round (and beyond
    // the fast-forward height) opens the next round. Otherwise: the proposer
    // check.
    bool validateNewBlock(const BlockPtr& block);
    // The same check without the channel push: roundChanged tells whether a
    // round was opened, and the caller then calls requestNewVote() once it
    // holds no lock (the blockchain front checks under its store lock).
    bool validateNewBlock(const BlockPtr& block, bool& roundChanged);
    // Pushes `true` onto the vote-trigger channel; waits for the vote thread,
    // the channel's closing or the stop flag.
    void requestNewVote();
    // A sealed block for `slot` on the fork-choice parent among the blocks of
    // greatest index; null only if the ledger holds no block at all. Takes
    // the block body out of the pools.
    BlockPtr proposeNewBlock(uint64_t slot) const;
    BlockPtr proposeNewBlockFromParent(uint64_t slot, const BlockPtr& parent) const;

    // Observers (copies taken under the lock).
    uint64_t currentSlot() const { return slot_.load(); }
    std::vector<uint64_t> roundEnds() const;
    std::vector<VotePtr> proposers() const;
    bool isProposer() const;
    uint64_t fastForwardHeight() const;

    void setLogTag(uint16_t tag) { logTag_.store(tag); }
    uint16_t logTag() const { return logTag_.load(); }
    // Poll interval of the consensus loop; set before startConsensus.
    void setPollInterval(std::chrono::milliseconds interval) { pollInterval_ = interval; }

private:
    void slotClockLoop(int64_t genesisMicros);
    void consensusLoop();
    // Index of this node's key in the proposer list, or -1.
    int64_t positionLocked() const;
    // Steps 1-4 and the flag of a round change; the caller pushes the trigger.
    void startNewRoundLocked();
    std::vector<BlockPtr> getBlocksAtRoundLocked(uint64_t round) const;
    void processBlockVotesLocked(const BlockPtr& block);
    uint64_t lastRoundEndLocked() const { return roundEnds_.back(); }
    bool stopping() const;
    // Waits `interval` of real time, or less when stop() is called.
    void pause(std::chrono::milliseconds interval);
    // push() that also gives up when the engine stops; true when taken.
    template <typename T>
    bool pushUntilStopped(utils::Channel<T>* channel, T value);

    std::atomic<uint16_t> logTag_{0};
    Ledger* const ledger_;
    crypto::KeyFace* const key_;
    Pool<Transaction>* const transactionPool_;
    Pool<Vote>* const votePool_;
    Pool<Punish>* const punishPool_;
    const uint32_t blockTxLimit_;
    const int32_t blockTime_;
    AtomicSyncStatus* const syncStatus_;
    utils::Channel<uint64_t>* const proposeChannel_;
    utils::Channel<bool>* const voteTriggerChannel_;
    std::atomic<bool>* const stopFlag_;
    const std::shared_ptr<Clock> clock_;
    std::chrono::milliseconds pollInterval_ = c_consensusPollInterval;  // set before the loop starts

    mutable std::mutex roundMutex_;
    std::vector<uint64_t> roundEnds_{1};  // guarded by roundMutex_; only grows
    std::vector<VotePtr> proposers_;      // guarded by roundMutex_
    bool isProposer_ = false;             // guarded by roundMutex_
    int64_t position_ = -1;               // guarded by roundMutex_; this node's place, or -1
    bool roundChanged_ = true;            // guarded by roundMutex_
    bool proposedInRound_ = false;        // guarded by roundMutex_
    uint64_t fastForwardHeight_ = 0;      // guarded by roundMutex_

    std::atomic<uint64_t> slot_{0};  // written only by the slot clock thread

    std::mutex stopMutex_;
    std::condition_variable stopCv_;
    bool stopped_ = false;      // guarded by stopMutex_
    std::atomic<bool> halt_{false};  // set by stop(); every loop also ends on it
    std::thread slotThread_;       // owned; joined by stop()
    std::thread consensusThread_;  // owned; joined by stop()
};

}  // namespace dev::core
