/*
 * Runs the proposer schedule. A slot thread counts fixed-length slots from the genesis block's
 * timestamp. A consensus thread compares the slot with the ledger height to track sync status,
 * finds this node's place in the current proposer list, and pushes its slot to the propose channel
 * or asks for a vote when a round ends. Proposer lists are built from the votes in stored blocks
 * of an earlier round, then sorted and capped. roundMutex_ guards the round state shared by the
 * consensus thread, validation and proposing callers, and channel pushes happen only after it is
 * released.
 */
#include "core/SealEngine.h"

#include <algorithm>

#include <glog/logging.h>

#include "core/Block.h"
#include "core/Pool.h"
#include "core/ledger.h"
#include "utils/Rando.h"
#include "utils/utils.h"

namespace dev::core {

namespace {

// Ledger timestamps are in seconds and clocks work in microseconds; a genesis timestamp of 100
// becomes 100,000,000.
constexpr int64_t c_microsPerSecond = 1000000;

// The first five hex characters of a key, without prefix, keep log lines short.
std::string shortKey(const bytes<64>& key) { return key.toString(false).substr(0, 5); }

}  // namespace

// ---- clocks ----------------------------------------------------------------

int64_t SystemClock::nowMicros() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void SystemClock::sleepUntil(int64_t deadlineMicros, const std::function<bool()>& cancelled) {
    const std::chrono::system_clock::time_point deadline{std::chrono::microseconds(deadlineMicros)};
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate guards against spurious wakeups. interrupt() makes it be checked again, so a
    // stop does not have to wait out the deadline.
    cv_.wait_until(lock, deadline, [&] { return cancelled() || nowMicros() >= deadlineMicros; });
}

void SystemClock::interrupt() {
    // Because the mutex is held while notifying, a sleeper is either before its predicate check or
    // already waiting, so the wakeup cannot be lost between the two.
    std::lock_guard<std::mutex> lock(mutex_);
    cv_.notify_all();
}

int64_t ManualClock::nowMicros() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
}

void ManualClock::sleepUntil(int64_t deadlineMicros, const std::function<bool()>& cancelled) {
    std::unique_lock<std::mutex> lock(mutex_);
    // There is no timeout: the sleeper wakes only through setMicros or interrupt, so time moves
    // only when a test moves it.
    cv_.wait(lock, [&] { return cancelled() || now_ >= deadlineMicros; });
}

void ManualClock::interrupt() {
    std::lock_guard<std::mutex> lock(mutex_);
    cv_.notify_all();
}

void ManualClock::setMicros(int64_t micros) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ = micros;
    cv_.notify_all();
}

// ---- life cycle ------------------------------------------------------------

SealEngine::SealEngine(Ledger* ledger, crypto::KeyFace* key, uint32_t blockTxLimit,
                       utils::Channel<uint64_t>* proposeChannel, utils::Channel<bool>* voteTriggerChannel,
                       Pool<Transaction>* transactionPool, Pool<Vote>* votePool, Pool<Punish>* punishPool,
                       int32_t blockTime, AtomicSyncStatus* syncStatus, std::atomic<bool>* stopFlag,
                       std::shared_ptr<Clock> clock)
    : ledger_(ledger),
      key_(key),
      transactionPool_(transactionPool),
      votePool_(votePool),
      punishPool_(punishPool),
      blockTxLimit_(blockTxLimit),
      blockTime_(blockTime),
      syncStatus_(syncStatus),
      proposeChannel_(proposeChannel),
      voteTriggerChannel_(voteTriggerChannel),
      stopFlag_(stopFlag),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()) {
    // The genesis votes, in genesis member order, are the first proposer list.
    auto genesis = ledger_->getBlock(uint64_t{1});
    // Without a genesis block there are no proposers and no slot thread, and consensusLoop also
    // returns at once.
    if (genesis.empty()) {
        LOG(ERROR) << "The ledger holds no genesis block";
        return;
    }
    // The genesis votes seed the first proposer list.
    processBlockVotes(genesis.front());
    if (blockTime_ <= 0) {
        // Every slot deadline would already be due: the counter would spin.
        LOG(ERROR) << "Block time " << blockTime_ << " is not positive, the slot clock does not run";
        return;
    }
    const int64_t genesisMicros = static_cast<int64_t>(genesis.front()->getTimestamp()) * c_microsPerSecond;
    // The slot thread starts at construction; the consensus thread starts only through
    // startConsensus.
    slotThread_ = std::thread([this, genesisMicros] { slotClockLoop(genesisMicros); });
}

SealEngine::~SealEngine() { stop(); }

void SealEngine::startConsensus() {
    std::lock_guard<std::mutex> lock(stopMutex_);
    // Nothing happens after stop or while the thread already runs, so the handle is assigned at
    // most once and stop can join it.
    if (stopped_ || consensusThread_.joinable()) return;
    consensusThread_ = std::thread([this] { consensusLoop(); });
}

void SealEngine::stop() {
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        // The second and later calls return here, which lets the destructor call stop after an
        // explicit stop.
        if (stopped_) return;
        stopped_ = true;
        // halt_ wakes pause through stopCv_, the shared flag informs other users, and interrupt
        // wakes any clock sleep, so both threads notice stopping() and the joins below end.
        halt_.store(true);
        stopCv_.notify_all();
    }
    if (stopFlag_) stopFlag_->store(true);
    clock_->interrupt();
    // After stopped_ is set nobody starts a thread, so the handles are stable.
    if (slotThread_.joinable()) slotThread_.join();
    if (consensusThread_.joinable()) consensusThread_.join();
}

bool SealEngine::stopping() const { return halt_.load() || (stopFlag_ && stopFlag_->load()); }

void SealEngine::pause(std::chrono::milliseconds interval) {
    std::unique_lock<std::mutex> lock(stopMutex_);
    // Only halt_ ends the wait early; an external stop flag is seen when the interval ends.
    stopCv_.wait_for(lock, interval, [this] { return halt_.load(); });
}

template <typename T>
bool SealEngine::pushUntilStopped(utils::Channel<T>* channel, T value) {
    if (!channel) return false;
    // A plain push could wait forever once the consumer is gone; retry in
    // short steps so that the loop still ends on the stop flag.
    while (!stopping()) {
        // Returns true only on success; it returns false for a null channel, a closed channel, or
        // once stopping.
        switch (channel->pushFor(value, c_consensusPollInterval)) {
            case utils::ChannelStatus::success:
                return true;
            case utils::ChannelStatus::closed:
                return false;
            case utils::ChannelStatus::timeout:
                break;
        }
    }
    return false;
}

// ---- threads ---------------------------------------------------------------

void SealEngine::slotClockLoop(int64_t genesisMicros) {
    // Each deadline reached counts one slot, first at genesis and then every blockTime_ seconds.
    // If the clock is already past several deadlines, the sleeps return at once and slot_ catches
    // up: with a blockTime_ of 3 and a start 10 s after genesis, four slots (0, 3, 6, 9 s) are
    // counted at once.
    const int64_t step = static_cast<int64_t>(blockTime_) * c_microsPerSecond;
    int64_t target = genesisMicros;
    while (!stopping()) {
        clock_->sleepUntil(target, [this] { return stopping(); });
        if (stopping()) break;
        slot_.fetch_add(1);
        target += step;
    }
}

void SealEngine::consensusLoop() {
    auto genesis = ledger_->getBlock(uint64_t{1});
    if (genesis.empty()) return;
    const int64_t genesisMicros = static_cast<int64_t>(genesis.front()->getTimestamp()) * c_microsPerSecond;
    clock_->sleepUntil(genesisMicros, [this] { return stopping(); });
    if (stopping()) return;

    // The node counts as in step when the next height equals the current slot, e.g. slot 8 with
    // ledger height 7; otherwise it starts Unsynced.
    if (slot_.load() != ledger_->ledgerHeight() + 1) syncStatus_->store(Unsynced);
    {
        std::lock_guard<std::mutex> lock(roundMutex_);
        // The position is read under roundMutex_ because validation can replace proposers_
        // concurrently.
        position_ = positionLocked();
        isProposer_ = position_ != -1;
    }

    while (!stopping()) {
        pause(pollInterval_);
        if (stopping()) break;

        const uint32_t status = syncStatus_->load();
        if (status == Unsynced) {
            // The node stays Unsynced until the ledger catches up with the slot, then becomes
            // Synced and asks for a vote.
            if (slot_.load() != ledger_->ledgerHeight() + 1) continue;
            LOG(INFO) << "同步完成";
            syncStatus_->store(Synced);
            pushUntilStopped(voteTriggerChannel_, true);
        } else if (status != Synced) {
            // Any other status, such as Syncing, skips the round logic for this pass.
            continue;
        }

        const uint64_t slot = slot_.load();
        bool propose = false;
        bool newRound = false;
        {
            std::lock_guard<std::mutex> lock(roundMutex_);
            // A round started elsewhere (validation while syncing, startNewRound) is picked up
            // here: the position is recomputed for the new list and the proposal mark is cleared.
            if (roundChanged_) {
                position_ = positionLocked();
                isProposer_ = position_ != -1;
                proposedInRound_ = false;
                roundChanged_ = false;
            }
            const uint64_t last = lastRoundEndLocked();
            // The proposer at position i owns slot last + 1 + i, and proposes once per round: with
            // last 10 and position 2 it proposes at slot 13.
            if (isProposer_ && !proposedInRound_ && slot > last &&
                slot - last - 1 == static_cast<uint64_t>(position_)) {
                // Marked before the push: a round change while the proposal
                // thread is busy clears the mark again.
                proposedInRound_ = true;
                propose = true;
            }
            // Every node, a proposer whose slot went by unused included, opens
            // the next round once the current one is over. An empty proposer
            // list (no votes anywhere) has no slots, so it never ends.
            if (!proposers_.empty() && slot > last + proposers_.size()) {
                startNewRoundLocked();
                newRound = true;
            }
        }
        // Both pushes run after roundMutex_ is released, because they can block until a consumer
        // takes the value or the engine stops.
        if (propose) pushUntilStopped(proposeChannel_, slot);
        if (newRound) requestNewVote();
    }
}

// ---- rounds ----------------------------------------------------------------

int64_t SealEngine::positionLocked() const {
    // Returns the index of this node's key in proposers_, or -1; the caller holds roundMutex_.
    const auto& mine = key_->getPublicKey();
    for (size_t i = 0; i < proposers_.size(); ++i) {
        if (proposers_[i]->getPublicKey() == mine) return static_cast<int64_t>(i);
    }
    return -1;
}

void SealEngine::startNewRound() {
    {
        std::lock_guard<std::mutex> lock(roundMutex_);
        startNewRoundLocked();
    }
    // The vote trigger is pushed outside the lock because it can block.
    requestNewVote();
}

void SealEngine::requestNewVote() { pushUntilStopped(voteTriggerChannel_, true); }

void SealEngine::startNewRoundLocked() {
    // A round end is recorded only for a non-empty list; an empty list has no slots to add.
    if (!proposers_.empty()) {
        roundEnds_.push_back(lastRoundEndLocked() + proposers_.size());
        proposers_.clear();
    }
    const uint64_t n = roundEnds_.size();
    for (uint64_t i = 0;; ++i) {
        // Round n + 1 opens: its votes come from round n + 1 - c_roundLag, or
        // from an earlier round when that one holds no block.
        const uint64_t source = (n <= 4 || n + 1 < i + c_roundLag) ? 0 : n + 1 - c_roundLag - i;
        auto blocks = getBlocksAtRoundLocked(source);
        for (const auto& block : blocks) processBlockVotesLocked(block);
        // Votes accumulate across passes, so a source round with blocks but no votes adds nothing
        // and the search goes one round further back.
        if (!blocks.empty() && !proposers_.empty()) break;
        // Nothing is older than the genesis block.
        if (source == 0) break;
    }
    // The compareLess order decides both each proposer's slot and who is cut off at
    // c_maxProposers.
    std::sort(proposers_.begin(), proposers_.end(), Vote::compareLess);
    if (proposers_.size() > c_maxProposers) proposers_.resize(c_maxProposers);
    // Tells the consensus thread to recompute its position on its next pass.
    roundChanged_ = true;
}

std::vector<SealEngine::BlockPtr> SealEngine::getBlocksAtRound(uint64_t round) const {
    std::lock_guard<std::mutex> lock(roundMutex_);
    return getBlocksAtRoundLocked(round);
}

std::vector<SealEngine::BlockPtr> SealEngine::getBlocksAtRoundLocked(uint64_t round) const {
    LOG(INFO) << "getBlocksAtRound: " << round;
    // Round 0 stands for the genesis block at height 1.
    if (round == 0) return ledger_->getBlock(uint64_t{1});
    // A round without a recorded end has no bounds and yields nothing.
    if (roundEnds_.size() < round) return {};
    // Round r covers the heights above roundEnds_[r - 2] (0 for round 1) up to roundEnds_[r - 1].
    const uint64_t upper = roundEnds_[round - 1];
    uint64_t lower = 0;
    if (round == 1) {
        LOG(INFO) << "getBlocksAtRound: " << 1;
    } else {
        lower = roundEnds_[round - 2];
    }
    std::vector<BlockPtr> segment;
    // With roundEnds_ [5, 9] and round 2, if heights 9 and 8 are empty, the first block at height
    // 7 is taken and its parents are followed while above 5, giving 7 and 6 when they chain. Other
    // forks in the round are not included.
    for (uint64_t h = upper; h > lower; --h) {
        auto atHeight = ledger_->getBlock(h);
        if (atHeight.empty()) continue;
        // The chain that ends in the round's highest block, down to the
        // round's first slot.
        for (BlockPtr block = atHeight.front(); block && block->getHeight() > lower;
             block = ledger_->getBlock(block->getParentHash())) {
            segment.push_back(block);
        }
        break;
    }
    return segment;
}

bool SealEngine::processBlockVotes(const BlockPtr& block) {
    std::lock_guard<std::mutex> lock(roundMutex_);
    processBlockVotesLocked(block);
    return true;
}

// One vote is kept per public key; a later vote from the same key replaces it only when
// compareLess ranks it first. A null block adds nothing.
void SealEngine::processBlockVotesLocked(const BlockPtr& block) {
    if (!block) return;
    for (const auto& vote : block->getVotes()) {
        auto same = std::find_if(proposers_.begin(), proposers_.end(), [&](const VotePtr& v) {
            return v->getPublicKey() == vote->getPublicKey();
        });
        if (same == proposers_.end()) {
            proposers_.push_back(vote);
        } else if (Vote::compareLess(vote, *same)) {
            *same = vote;
        }
    }
}

// ---- checks ----------------------------------------------------------------

BlockCheck SealEngine::validateNewBlockProposer(const BlockPtr& block) const {
    // block must not be null. Heights at or below the last round end belong to an earlier round.
    const uint64_t h = block->getHeight();
    std::lock_guard<std::mutex> lock(roundMutex_);
    const uint64_t last = lastRoundEndLocked();
    if (h <= last) {
        LOG(ERROR) << "Incoming block height " << h << " is not at this round";
        return NotInRound;
    }
    const auto& proposer = block->getProposerPubKey();
    for (size_t i = 0; i < proposers_.size(); ++i) {
        if (proposers_[i]->getPublicKey() != proposer) continue;
        // Proposer i may only propose height last + 1 + i, so with last 10 index 1 gets height 12.
        // A height past the round's end matches no index and is reported as WrongProposer.
        if (h - last - 1 == i) return BlockValid;
        LOG(ERROR) << "Incoming block height " << h << " is proposed by an another proposer:" << shortKey(proposer);
        return WrongProposer;
    }
    LOG(ERROR) << "Incoming block height " << h << " is proposed by a non-proposer:" << shortKey(proposer);
    return WrongProposer;
}

bool SealEngine::validateNewBlock(const BlockPtr& block) {
    bool roundChanged = false;
    const bool valid = validateNewBlock(block, roundChanged);
    // The vote is requested after the round lock has been released.
    if (roundChanged) requestNewVote();
    return valid;
}

bool SealEngine::validateNewBlock(const BlockPtr& block, bool& roundChanged) {
    roundChanged = false;
    // While syncing, the proposer check is skipped. A block beyond the current round's end that is
    // also above fastForwardHeight_ opens one new round, so a repeated or lower block does not
    // advance the schedule again. With last 10 and four proposers, a block at 15 opens a round and
    // a second block at 15 does not.
    if (syncStatus_->load() == Syncing) {
        // Blocks fetched while syncing skip the proposer check; each one
        // beyond the current round moves the schedule on by one round.
        const uint64_t h = block->getHeight();
        std::lock_guard<std::mutex> lock(roundMutex_);
        if (h > lastRoundEndLocked() + proposers_.size() && h > fastForwardHeight_) {
            startNewRoundLocked();
            fastForwardHeight_ = h;
            roundChanged = true;
        }
        return true;
    }
    return validateNewBlockProposer(block) == BlockValid;
}

// ---- proposing -------------------------------------------------------------

SealEngine::BlockPtr SealEngine::proposeNewBlock(uint64_t slot) const {
    auto parent = forkChoice(ledger_->getMaxIndexBlock());
    if (!parent) {
        LOG(ERROR) << "No parent block to propose on for slot " << slot;
        return nullptr;
    }
    return proposeNewBlockFromParent(slot, parent);
}

SealEngine::BlockPtr SealEngine::forkChoice(const std::vector<BlockPtr>& blocks) const {
    // The input blocks only supply the highest index. The candidates are read again from the
    // ledger by that index, and a tie is broken at random.
    if (blocks.empty()) return nullptr;
    uint64_t maxIndex = 0;
    for (const auto& b : blocks) maxIndex = std::max(maxIndex, b->getIndex());
    auto candidates = ledger_->getBlockByIndex(maxIndex);
    if (candidates.empty()) return nullptr;
    if (candidates.size() == 1) return candidates.front();
    return candidates[utils::rando.getRandomUlong(0, candidates.size() - 1)];
}

SealEngine::BlockPtr SealEngine::proposeNewBlockFromParent(uint64_t slot, const BlockPtr& parent) const {
    if (!parent) return nullptr;
    // Height is the slot and index is the parent's index plus one, so heights skip empty slots
    // while the index counts blocks along the chain; a parent at index 6 in slot 9 gives height 9,
    // index 7.
    Blockheader header(slot, parent->getIndex() + 1, key_->getPublicKey());
    header.setParentHash(parent->getHash());
    header.setTimestamp(utils::nowSecondTimestamp());
    header.setExtraData(utils::rando.generateRandom256BitHexString());
    auto block = std::make_shared<Block>(header);
    // The items are taken out of the pools here: up to blockTxLimit_ transactions and every
    // pending vote and punishment.
    block->setTransactions(transactionPool_->popItems(blockTxLimit_));
    block->setVotes(votePool_->popALlItems());
    block->setPunishes(punishPool_->popALlItems());
    // Sealing comes last because the hash covers the header and every item. The header already
    // carries this node's key, since seal does not set it.
    block->seal(key_);
    LOG(INFO) << logTag_.load() << " 🔨 proposed new block," << block->info();
    return block;
}

// ---- observers -------------------------------------------------------------

std::vector<uint64_t> SealEngine::roundEnds() const {
    // The observers return copies taken under roundMutex_, so callers can read them without
    // holding the lock.
    std::lock_guard<std::mutex> lock(roundMutex_);
    return roundEnds_;
}

std::vector<SealEngine::VotePtr> SealEngine::proposers() const {
    std::lock_guard<std::mutex> lock(roundMutex_);
    return proposers_;
}

bool SealEngine::isProposer() const {
    std::lock_guard<std::mutex> lock(roundMutex_);
    return isProposer_;
}

uint64_t SealEngine::fastForwardHeight() const {
    std::lock_guard<std::mutex> lock(roundMutex_);
    return fastForwardHeight_;
}

}  // namespace dev::core
