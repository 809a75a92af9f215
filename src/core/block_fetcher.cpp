/*
 * Brings the ledger up to peers' heads through sync attempts run by five worker threads. A
 * missing-parent trigger sets Syncing and broadcasts a pre-request. The first answer reporting a
 * higher index opens a collection window, after which countDown broadcasts a full request, and
 * fetched blocks are relayed to the intake until the target index is reached or a timeout ends the
 * attempt. phase_, the answers, the target and the timestamps are shared under mutex_. Triggers
 * that arrive during an attempt are kept as one pending index and replayed when it ends.
 */
#include "core/block_fetcher.h"

#include <algorithm>
#include <vector>

#include <glog/logging.h>

#include "core/ledger.h"
#include "p2p/message.h"

namespace dev::core {

namespace {
using Clock = std::chrono::steady_clock;
}

// Every pointer is borrowed; no thread starts until start().
BlockFetcher::BlockFetcher(Ledger* ledger, utils::Channel<uint64_t>* syncTrigger, AtomicSyncStatus* syncStatus,
                           PeerNetFace* net, RequestSyncChannel* requestSyncs, ResponseSyncChannel* responseSyncs,
                           BlockChannel* syncBlocks, BlockChannel* fetchedBlocks, const std::atomic<bool>* stopped,
                           FetcherTiming timing)
    : ledger_(ledger),
      syncTrigger_(syncTrigger),
      syncStatus_(syncStatus),
      net_(net),
      requestSyncs_(requestSyncs),
      responseSyncs_(responseSyncs),
      syncBlocks_(syncBlocks),
      fetchedBlocks_(fetchedBlocks),
      stopped_(stopped),
      timing_(std::move(timing)) {}

BlockFetcher::~BlockFetcher() { stop(); }

void BlockFetcher::start() { syncLoop(); }

void BlockFetcher::syncLoop() {
    triggerThread_ = std::thread([this] { triggerLoop(); });
    requestThread_ = std::thread([this] { requestLoop(); });
    responseThread_ = std::thread([this] { responseLoop(); });
    relayThread_ = std::thread([this] { relayLoop(); });
    countDownThread_ = std::thread([this] { countDownLoop(); });
}

void BlockFetcher::stop() {
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        // halt_ is set under stopMutex_ so that a waiter in pause or countDownLoop cannot miss the
        // notify between testing its predicate and blocking; halted_ is the lock-free copy the
        // loops poll.
        halt_ = true;
    }
    halted_.store(true);
    stopCv_.notify_all();
    // Only started threads are joined, so stop() before start() or a second stop() returns at
    // once.
    for (std::thread* t : {&triggerThread_, &requestThread_, &responseThread_, &relayThread_, &countDownThread_})
        if (t->joinable()) t->join();
}

// A null shared flag counts as not set.
bool BlockFetcher::stopping() const { return halted_.load() || (stopped_ && stopped_->load()); }

void BlockFetcher::pause(std::chrono::milliseconds d) {
    // An injected sleep replaces the wait and is not cut short by stop(); the default wait wakes
    // early when stop() is called.
    if (timing_.sleep) {
        timing_.sleep(d);
        return;
    }
    std::unique_lock<std::mutex> lock(stopMutex_);
    stopCv_.wait_for(lock, d, [this] { return halt_; });
}

bool BlockFetcher::attemptRunning() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return phase_ != Phase::Idle;
}

// Trigger worker: one value per block whose parent was unknown.
// Triggers are still taken after the node's stop flag is set, until stop(),
// so that a block intake that pushed one is never left waiting; they just
// start nothing then.
void BlockFetcher::triggerLoop() {
    while (!halted_.load()) {
        uint64_t missing = 0;
        auto st = syncTrigger_->popFor(missing, timing_.tick);
        if (st == utils::ChannelStatus::closed) break;
        if (st != utils::ChannelStatus::success) continue;
        triggers_.fetch_add(1);
        if (!stopping()) beginAttempt(missing);
    }
}

void BlockFetcher::beginAttempt(uint64_t missingIndex) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the highest missing index is kept: triggers 7 then 5 leave pendingTrigger_ at 7.
        if (phase_ != Phase::Idle || syncStatus_->load() == Syncing) {
            // Not lost: looked at again when the running attempt ends.
            pendingTrigger_ = std::max(pendingTrigger_.value_or(0), missingIndex);
            return;
        }
        phase_ = Phase::Awaiting;
        phaseStart_ = Clock::now();
        peerLedgerIndexes_.clear();
        target_ = 0;
        pendingTrigger_.reset();
        // Status, collecting_ and phase change together under the lock; the broadcast below runs
        // without it.
        syncStatus_->store(Syncing);
        collecting_.store(true);
    }
    LOG(INFO) << "进入同步状态";
    auto tips = ledger_->getMaxIndexBlock();
    if (tips.empty()) return;  // cannot happen: the ledger always holds genesis
    auto header = std::make_shared<Blockheader>(*tips.front()->getHeader());
    // The true flag marks a pre-request, which peers answer with their ledger index only.
    net_->broadcastSyncRequest(header, true);
}

std::optional<uint64_t> BlockFetcher::endAttemptLocked(const char* reason) {
    phase_ = Phase::Idle;
    collecting_.store(false);
    peerLedgerIndexes_.clear();
    uint32_t expected = Syncing;
    // Only Syncing becomes Unsynced; a status changed meanwhile by other code is left as it is.
    syncStatus_->compare_exchange_strong(expected, Unsynced);
    LOG(INFO) << "Sync attempt ended (" << reason << "), ledger index " << ledger_->ledgerIndex();
    std::optional<uint64_t> pending;
    // The caller holds mutex_ and passes the result to beginAttempt after unlocking. The pending
    // trigger is consumed either way and returned only if still ahead, e.g. pending 12 with the
    // ledger at 15 is dropped.
    pending.swap(pendingTrigger_);
    if (pending && *pending > ledger_->ledgerIndex()) return pending;
    return std::nullopt;
}

// Request server: answers other nodes' sync requests while this node is in
// step and knows the requester's tip.
void BlockFetcher::requestLoop() {
    while (!stopping()) {
        std::pair<SessionRef, p2p::RequestSyncMsg> item;
        auto st = requestSyncs_->popFor(item, timing_.tick);
        if (st == utils::ChannelStatus::closed) break;
        if (st != utils::ChannelStatus::success) continue;
        serveRequest(item.first, item.second);
    }
}

void BlockFetcher::serveRequest(const SessionRef& session, const p2p::RequestSyncMsg& request) {
    // The answer starts from the requester's tip, so this node serves only while Synced and only
    // if it holds that block.
    if (syncStatus_->load() != Synced || !request.header) return;
    if (!ledger_->blockExist(request.header->getHash())) return;
    if (!net_->remoteNodeID(session)) return;  // the asking peer is gone
    if (request.preRequest) {
        net_->sendSyncResponse(session, ledger_->ledgerIndex());
        return;
    }
    // Sends every stored block at each index, forks included, from the requester's tip index
    // upward; the ledger index is read again on each pass.
    for (uint64_t i = request.header->getIndex(); i <= ledger_->ledgerIndex(); ++i) {
        for (const auto& block : ledger_->getBlockByIndex(i)) {
            if (stopping() || !net_->remoteNodeID(session)) return;
            net_->sendSyncBlock(session, block);
            pause(timing_.pace);
        }
    }
}

// Response collector: answers to this node's pre-request.
void BlockFetcher::responseLoop() {
    while (!stopping()) {
        std::pair<SessionRef, p2p::ResponseSyncMsg> item;
        auto st = responseSyncs_->popFor(item, timing_.tick);
        if (st == utils::ChannelStatus::closed) break;
        if (st != utils::ChannelStatus::success) continue;
        const uint64_t reported = item.second.ledgerIndex;
        // Answers not ahead of the local ledger are dropped before being counted.
        if (reported <= ledger_->ledgerIndex()) continue;
        aheadAnswers_.fetch_add(1);
        if (syncStatus_->load() != Syncing || !collecting_.load()) continue;
        auto id = net_->remoteNodeID(item.first);
        if (!id) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        if (phase_ != Phase::Awaiting && phase_ != Phase::Window) continue;
        // The first answer turns Awaiting into Window and fixes windowEnd_; answers are keyed by
        // node ID, so a peer answering twice counts once, with its last index.
        if (peerLedgerIndexes_.empty()) {
            phase_ = Phase::Window;
            windowEnd_ = Clock::now() + timing_.window;
        }
        peerLedgerIndexes_[id->toString(false)] = reported;
    }
}

void BlockFetcher::countDown() {
    std::vector<std::pair<std::string, uint64_t>> answers;
    {
        // Clearing collecting_ and moving the answers out under the lock makes later answers
        // ignored, while peers are tried without holding mutex_.
        std::lock_guard<std::mutex> lock(mutex_);
        collecting_.store(false);
        answers.assign(peerLedgerIndexes_.begin(), peerLedgerIndexes_.end());
        peerLedgerIndexes_.clear();
    }
    // Highest reported index first; the first answering peer that is still connected lets the
    // fetch go ahead.
    std::sort(answers.begin(), answers.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    bool requested = false;
    for (const auto& [idHex, index] : answers) {
        if (!net_->havePeerSession(utils::bytes<64>(idHex))) continue;
        auto highest = ledger_->getHighestBlocks();
        if (highest.empty()) break;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            phase_ = Phase::Fetching;
            // The target is the highest reported index overall: answers 40 and 35 give 40 even
            // when only the peer reporting 35 is still connected.
            target_ = answers.front().second;
            lastBlockAt_ = Clock::now();
        }
        net_->broadcastSyncRequest(std::make_shared<Blockheader>(*highest.front()->getHeader()), false);
        requested = true;
        break;
    }
    // When no answering peer is connected, the attempt ends and a pending trigger still ahead of
    // the ledger starts a new one.
    if (!requested) {
        std::optional<uint64_t> again;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            again = endAttemptLocked("no peer ahead is connected");
        }
        if (again) beginAttempt(*again);
    }
}

// Count-down thread: closes the collection window and ends attempts that
// reached their target or ran out of time.
void BlockFetcher::countDownLoop() {
    while (!stopping()) {
        {
            std::unique_lock<std::mutex> lock(stopMutex_);
            stopCv_.wait_for(lock, timing_.tick, [this] { return halt_; });
        }
        if (stopping()) break;
        const auto now = Clock::now();
        bool windowOver = false;
        std::optional<uint64_t> again;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            switch (phase_) {
            case Phase::Idle:
                break;
            case Phase::Awaiting:
                if (now - phaseStart_ >= timing_.answerTimeout) again = endAttemptLocked("no peer is ahead");
                break;
            case Phase::Window:
                windowOver = now >= windowEnd_;
                break;
            case Phase::Fetching:
                // lastBlockAt_ is refreshed by relayLoop for each received block, so a stall means
                // stallTimeout passed with no sync block.
                if (ledger_->ledgerIndex() >= target_)
                    again = endAttemptLocked("caught up");
                else if (now - lastBlockAt_ >= timing_.stallTimeout)
                    again = endAttemptLocked("no block arrived in time");
                break;
            }
        }
        // Both calls take mutex_ themselves, so they run after the lock above is released.
        if (windowOver) countDown();
        if (again) beginAttempt(*again);
    }
}

// Sync-block relay: fetched blocks go to the node core's block intake.
void BlockFetcher::relayLoop() {
    while (!stopping()) {
        std::pair<SessionRef, std::shared_ptr<Block>> item;
        auto st = syncBlocks_->popFor(item, timing_.tick);
        if (st == utils::ChannelStatus::closed) break;
        if (st != utils::ChannelStatus::success || !item.second) continue;
        LOG(INFO) << "Receive sync block: " << item.second->info();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lastBlockAt_ = Clock::now();
        }
        for (;;) {
            // Retries each tick while the intake is full; a closed channel or a stop drops the
            // block.
            auto pushed = fetchedBlocks_->pushFor(item, timing_.tick);
            if (pushed != utils::ChannelStatus::timeout || stopping()) break;
        }
    }
}

}  // namespace dev::core
