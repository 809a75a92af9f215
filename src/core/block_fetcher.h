// BlockFetcher: brings a node that has fallen behind back up to date, and
// serves the same requests for other nodes.
//
// A sync attempt: a block with an unknown parent raises the blockchain's sync
// trigger; the fetcher marks the node Syncing and asks every peer, with a
// pre-request carrying its tip, how far its ledger reaches. From the first
// answer that is ahead it collects answers for one window (1 s), then, when a
// peer that answered is still connected, it asks all peers to stream the
// blocks from its highest block upward. Streamed blocks arrive as sync blocks
// and are handed to the node core's block intake (fetchedBlocks), which
// validates and stores them like any received block.
//
// An attempt always ends, and then sets the status back to Unsynced so that
// the seal engine's own completion check returns the node to Synced:
//   - once the ledger index reaches the highest index reported in the attempt;
//   - when, after the full request, no fetched block has arrived for
//     `stallTimeout`;
//   - when no peer answered ahead within `answerTimeout` of the pre-request;
//   - when no peer that answered ahead is connected any more at the end of the
//     window.
// A trigger that arrives during an attempt is remembered (the highest index);
// if the ledger still lacks that index when the attempt ends, a new attempt
// starts at once.
//
// Answers go to the peer that asked: requests are served on the session they
// arrived on, and answers are keyed by that session's remote node ID, not by
// the `from` text of the message.
//
// Threads, all owned and joined by stop(): the trigger worker, the request
// server, the response collector, the sync-block relay and the count-down
// thread (which closes the collection window and watches the attempt's time
// limits). Every loop ends when stop() is called or the node's stop flag is
// set; channel waits are bounded so that this is noticed promptly.
//
// Ownership: everything passed to the constructor is borrowed and must
// outlive the fetcher (stop() or destruction). The fetcher owns no channel.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/Block.h"
#include "core/SyncStatus.h"
#include "utils/Channel.h"

namespace dev::p2p {
class Session;
class RequestSyncMsg;
class ResponseSyncMsg;
}  // namespace dev::p2p

namespace dev::core {

class Ledger;
class Blockheader;
class Transaction;
class Vote;
class Punish;

// The peer a received item came from, as a reference that can be checked: an
// answer to a session that has ended is dropped. An empty reference marks an
// item that came from no peer (a transaction submitted through JSON-RPC).
using SessionRef = std::weak_ptr<p2p::Session>;
using BlockChannel = utils::Channel<std::pair<SessionRef, std::shared_ptr<Block>>>;
using RequestSyncChannel = utils::Channel<std::pair<SessionRef, p2p::RequestSyncMsg>>;
using ResponseSyncChannel = utils::Channel<std::pair<SessionRef, p2p::ResponseSyncMsg>>;

// True for the empty reference that marks a locally submitted item (as
// opposed to a session that has since ended).
inline bool isLocal(const SessionRef& s) {
    const SessionRef none;
    return !s.owner_before(none) && !none.owner_before(s);
}

// What the node core and the block fetcher need from the network side. The
// node core implements it over the Host; tests record the calls.
//
// Threading: every member may be called from any thread. The broadcast calls
// wait until the Host's broadcast thread takes the item, and give up (false)
// when the Host is gone or the node is stopping. The answers to one peer never
// wait: they queue the message on that peer's session, or drop it when the
// session has ended.
class PeerNetFace {
public:
    virtual ~PeerNetFace() = default;

    // Broadcasts to every peer.
    virtual bool announceBlock(const std::shared_ptr<Blockheader>& header) = 0;  // BlockInvMsg
    virtual bool broadcastTransaction(const std::shared_ptr<Transaction>& tx) = 0;
    virtual bool broadcastVote(const std::shared_ptr<Vote>& vote) = 0;
    virtual bool broadcastPunish(const std::shared_ptr<Punish>& punish) = 0;
    // RequestSyncMsg{header, preRequest}.
    virtual bool broadcastSyncRequest(const std::shared_ptr<Blockheader>& header, bool preRequest) = 0;

    // Answers to the one peer of `session`.
    virtual void requestBlock(const SessionRef& session, const std::shared_ptr<Blockheader>& header) = 0;  // GetBlockMsg
    virtual void sendBlock(const SessionRef& session, const std::shared_ptr<Block>& block) = 0;  // NewBlockMsg
    virtual void sendSyncResponse(const SessionRef& session, uint64_t ledgerIndex) = 0;  // ResponseSyncMsg
    virtual void sendSyncBlock(const SessionRef& session, const std::shared_ptr<Block>& block) = 0;  // SyncBlockMsg

    // The remote node ID of a live session; empty when it has ended.
    virtual std::optional<utils::bytes<64>> remoteNodeID(const SessionRef& session) const = 0;
    // Whether a live session to that node exists.
    virtual bool havePeerSession(const utils::bytes<64>& nodeID) const = 0;
};

// Time limits of a sync attempt; tests shorten them.
struct FetcherTiming {
    // Collection window from the first answer that is ahead.
    std::chrono::milliseconds window{1000};
    // Give up when no peer answered ahead within this time of the pre-request.
    std::chrono::milliseconds answerTimeout{3000};
    // Give up when no fetched block arrived for this long after the full
    // request (the node core sets a few slots' worth).
    std::chrono::milliseconds stallTimeout{6000};
    // Pause after each streamed block.
    std::chrono::milliseconds pace{100};
    // How often the count-down thread looks at the attempt, and the longest
    // a worker waits on a channel before it checks for stop.
    std::chrono::milliseconds tick{50};
    // Sleeps between streamed blocks; null means a real sleep that stop()
    // cuts short. Tests record the pauses instead.
    std::function<void(std::chrono::milliseconds)> sleep;
};

class BlockFetcher {
public:
    BlockFetcher(Ledger* ledger, utils::Channel<uint64_t>* syncTrigger, AtomicSyncStatus* syncStatus,
                 PeerNetFace* net, RequestSyncChannel* requestSyncs, ResponseSyncChannel* responseSyncs,
                 BlockChannel* syncBlocks, BlockChannel* fetchedBlocks, const std::atomic<bool>* stopped,
                 FetcherTiming timing = FetcherTiming());
    // stop().
    ~BlockFetcher();
    BlockFetcher(const BlockFetcher&) = delete;
    BlockFetcher& operator=(const BlockFetcher&) = delete;

    // syncLoop(). Called once.
    void start();
    // Starts the five threads and returns.
    void syncLoop();
    // Ends and joins every thread. Idempotent.
    void stop();

    // Closes the collection window and decides whether to request blocks.
    // Runs on the count-down thread once the window has passed.
    void countDown();

    // Answers from peers whose ledger is ahead of this node's, counted whether
    // or not an attempt was collecting them. The node core watches it to tell
    // whether anybody is ahead.
    uint64_t aheadAnswers() const { return aheadAnswers_.load(); }
    // Triggers received (blocks whose parent was unknown).
    uint64_t triggers() const { return triggers_.load(); }
    // Whether an attempt is running.
    bool attemptRunning() const;

private:
    enum class Phase {
        Idle,       // no attempt
        Awaiting,   // pre-request sent, no answer ahead yet
        Window,     // collecting answers until windowEnd_
        Fetching,   // full request sent, blocks streaming in
    };

    void triggerLoop();
    void requestLoop();
    void responseLoop();
    void relayLoop();
    void countDownLoop();

    // Starts an attempt unless one is running (then the trigger is kept
    // pending). Pushes the pre-request outside every lock.
    void beginAttempt(uint64_t missingIndex);
    // Ends the running attempt; returns the pending trigger if it still
    // matters (the ledger still lacks that index).
    std::optional<uint64_t> endAttemptLocked(const char* reason);
    void serveRequest(const SessionRef& session, const p2p::RequestSyncMsg& request);
    bool stopping() const;
    void pause(std::chrono::milliseconds d);

    Ledger* const ledger_;
    utils::Channel<uint64_t>* const syncTrigger_;
    AtomicSyncStatus* const syncStatus_;
    PeerNetFace* const net_;
    RequestSyncChannel* const requestSyncs_;
    ResponseSyncChannel* const responseSyncs_;
    BlockChannel* const syncBlocks_;
    BlockChannel* const fetchedBlocks_;
    const std::atomic<bool>* const stopped_;
    const FetcherTiming timing_;

    std::atomic<bool> collecting_{false};
    std::atomic<uint64_t> aheadAnswers_{0};
    std::atomic<uint64_t> triggers_{0};

    mutable std::mutex mutex_;
    // Ledger indexes reported in the current attempt, by the hex node ID of
    // the answering session.
    std::unordered_map<std::string, uint64_t> peerLedgerIndexes_;  // guarded by mutex_
    Phase phase_ = Phase::Idle;                                     // guarded by mutex_
    std::chrono::steady_clock::time_point phaseStart_;              // guarded by mutex_
    std::chrono::steady_clock::time_point windowEnd_;               // guarded by mutex_
    std::chrono::steady_clock::time_point lastBlockAt_;             // guarded by mutex_
    uint64_t target_ = 0;                                           // guarded by mutex_
    std::optional<uint64_t> pendingTrigger_;                        // guarded by mutex_

    std::mutex stopMutex_;
    std::condition_variable stopCv_;
    bool halt_ = false;  // guarded by stopMutex_
    std::atomic<bool> halted_{false};
    std::thread triggerThread_;    // owned; joined by stop()
    std::thread requestThread_;    // owned; joined by stop()
    std::thread responseThread_;   // owned; joined by stop()
    std::thread relayThread_;      // owned; joined by stop()
    std::thread countDownThread_;  // owned; joined by stop()
};

}  // namespace dev::core
