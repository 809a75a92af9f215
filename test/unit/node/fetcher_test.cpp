// Block fetcher: when it asks, whom it answers and how, and how a sync attempt
// ends. The network side is a recording fake; the ledger is a real one over a
// memory database. Time limits are shortened; nothing asserts a duration.
#include "core/block_fetcher.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Block.h"
#include "core/genesis.h"
#include "core/ledger.h"
#include "db/DBFactory.h"
#include "p2p/message.h"
#include "p2p/node.h"

namespace dev::core {
namespace {

using crypto::KeyFace;
using utils::bytes;
using BlockPtr = std::shared_ptr<Block>;
using namespace std::chrono_literals;

// Only bounds how long a test waits for something it expects; every wait returns as soon as the
// event is seen.
constexpr auto c_wait = 5s;  // upper bound for an expected event

// Log lines from several threads make glibc re-read the time zone on every
// line unless TZ is set, which the thread sanitizer reports as a race inside
// the C library. A fixed TZ makes the re-read a no-op.
[[maybe_unused]] const bool c_tzFixed = [] { return setenv("TZ", "UTC", 0) == 0; }();
// A fixed genesis time; blocks made by store() follow it one second apart.
constexpr uint64_t c_genesisTime = 1600000000;

// A peer session stand-in: a live reference with an identity of its own. The
// pointer is never dereferenced; only the fake network looks at it.
struct FakePeer {
    // The session pointer shares owner's control block but points at owner's int, so it is never a
    // real Session. Each peer's separate allocation gives it a distinct address, which FakeNet
    // uses as the session's identity. The session stays alive as long as owner or any copy of it.
    explicit FakePeer(uint8_t tag) : owner(std::make_shared<int>(tag)) {
        session = std::shared_ptr<p2p::Session>(owner, reinterpret_cast<p2p::Session*>(owner.get()));
        // Distinct tags give distinct node ids.
        id[0] = tag;
        id[63] = 1;
    }
    // The node's enode text, used as the default `from` field of the messages this peer sends.
    std::string enode() const { return p2p::NodeInfo::calculateEnodeID(id, "127.0.0.1", 30303, 30303); }
    std::shared_ptr<int> owner;
    std::shared_ptr<p2p::Session> session;
    bytes<64> id;
};

// Network side for the fetcher. It records sync requests, responses and sync blocks under one
// mutex and wakes waitUntil after each record. Identity and connection queries are answered from
// the peers registered with addPeer.
class FakeNet : public PeerNetFace {
public:
    struct SyncRequest {
        uint64_t index;
        bytes<32> hash;
        bool preRequest;
    };

    bool announceBlock(const std::shared_ptr<Blockheader>&) override { return true; }
    bool broadcastTransaction(const std::shared_ptr<Transaction>&) override { return true; }
    bool broadcastVote(const std::shared_ptr<Vote>&) override { return true; }
    bool broadcastPunish(const std::shared_ptr<Punish>&) override { return true; }
    // Records the index and hash of the header sent, together with the pre-request flag.
    bool broadcastSyncRequest(const std::shared_ptr<Blockheader>& h, bool pre) override {
        record([&] { syncRequests.push_back({h->getIndex(), h->getHash(), pre}); });
        return true;
    }
    void requestBlock(const SessionRef&, const std::shared_ptr<Blockheader>&) override {}
    void sendBlock(const SessionRef&, const std::shared_ptr<Block>&) override {}
    // Keeps the raw session address so tests can compare it with FakePeer::session; an ended
    // session records a null address.
    void sendSyncResponse(const SessionRef& s, uint64_t index) override {
        record([&] { responses.emplace_back(s.lock().get(), index); });
    }
    void sendSyncBlock(const SessionRef& s, const std::shared_ptr<Block>& b) override {
        record([&] { sent.emplace_back(s.lock().get(), b); });
    }
    // A session never registered with addPeer has no node id; the fetcher then sends it nothing,
    // as RequestFromEndedSessionIsIgnored checks.
    std::optional<bytes<64>> remoteNodeID(const SessionRef& s) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = ids_.find(s.lock().get());
        if (it == ids_.end()) return std::nullopt;
        return it->second;
    }
    // The connection is looked up by the id's string form, the same form addPeer stores.
    bool havePeerSession(const bytes<64>& id) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return connected_.count(id.toString(false)) > 0;
    }

    // A session that delivers messages; `connected` tells whether the Host
    // still has a session to that node when the window closes.
    void addPeer(const FakePeer& p, bool connected) {
        std::lock_guard<std::mutex> lock(mutex_);
        ids_[p.session.get()] = p.id;
        if (connected) connected_.insert(p.id.toString(false));
    }

    // Forgets every record and peer; the tests that loop over cases call it after stopping the
    // previous fetcher.
    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        syncRequests.clear();
        responses.clear();
        sent.clear();
        ids_.clear();
        connected_.clear();
    }

    // The predicate runs with mutex_ held, so it may read the guarded vectors directly. Returns
    // false if nothing matches within c_wait.
    template <typename Pred>
    bool waitUntil(Pred pred) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, c_wait, [&] { return pred(); });
    }
    // Runs f under mutex_ and returns its result by value, so callers get copies they can inspect
    // without the lock.
    template <typename F>
    auto read(F f) {
        std::lock_guard<std::mutex> lock(mutex_);
        return f();
    }

    std::vector<SyncRequest> syncRequests;                     // guarded by mutex_
    std::vector<std::pair<const void*, uint64_t>> responses;  // guarded by mutex_
    std::vector<std::pair<const void*, BlockPtr>> sent;        // guarded by mutex_

private:
    // Notifies after the lock is released, so a woken waiter can take the mutex at once.
    template <typename F>
    void record(F f) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            f();
        }
        cv_.notify_all();
    }

    // Mutable so the const queries can lock it.
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    // Node id by raw session address, filled by addPeer.
    std::map<const void*, bytes<64>> ids_;  // guarded by mutex_
    std::set<std::string> connected_;       // guarded by mutex_
};

class FetcherTest : public ::testing::Test {
protected:
    // Builds a ledger over an in-memory database that holds only the genesis. The genesis time is
    // fixed and its proposer is a fresh random key. tip_ tracks the newest block that grow() has
    // added.
    FetcherTest() {
        key_.reset(crypto::newKey());
        key_->randomInit();
        Genesis::Meta meta;
        meta.blockTime = 1;
        meta.timestamp = c_genesisTime;
        genesis_ = Genesis(meta, key_.get()).toGenesisBlock();
        auto factory = std::make_unique<db::DBFactory>(db::DatabaseKind::MemoryDB,
                                                       db::DatabasePaths("/nonexistent", genesis_->getHash()));
        factory->create();
        ledger_ = std::make_unique<Ledger>(genesis_, std::move(factory));
        tip_ = genesis_;
    }

    // fetcher_ is declared last, so after this stop it is destroyed first, while the ledger,
    // channels and fake network it points to still exist.
    ~FetcherTest() override {
        if (fetcher_) fetcher_->stop();
    }

    // Extends the chain by n blocks, one index and one slot each.
    void grow(int n) {
        // Each new block sits one slot above the current tip, so index and slot advance together.
        for (int i = 0; i < n; ++i) tip_ = store(tip_, tip_->getHeight() + 1);
    }
    // Stores a child of parent at the next index and the given slot, with extra data to tell
    // siblings apart. A refused store is a test failure, but the block is returned either way.
    BlockPtr store(const BlockPtr& parent, uint64_t height, const std::string& extra = "") {
        Blockheader header(height, parent->getIndex() + 1, key_->getPublicKey());
        header.setParentHash(parent->getHash());
        header.setTimestamp(parent->getTimestamp() + 1);
        header.setExtraData(extra);
        auto block = std::make_shared<Block>(header);
        block->seal(key_.get());
        EXPECT_TRUE(ledger_->storageNewBlock(block));
        return block;
    }

    void start(FetcherTiming timing = fastTiming()) {
        // The fetcher's pauses are recorded instead of slept, so streaming tests finish at once
        // and can check each pause the fetcher asked for.
        timing.sleep = [this](std::chrono::milliseconds d) {
            std::lock_guard<std::mutex> lock(pausesMutex_);
            pauses_.push_back(d);
        };
        fetcher_ = std::make_unique<BlockFetcher>(ledger_.get(), &trigger_, &status_, &net_, &requestSyncs_,
                                                  &responseSyncs_, &syncBlocks_, &fetched_, &stopFlag_, timing);
        fetcher_->start();
    }
    // Short limits, so that attempts open and close within the tests' waits.
    static FetcherTiming fastTiming() {
        FetcherTiming t;
        t.window = 100ms;
        t.answerTimeout = 300ms;
        t.stallTimeout = 300ms;
        t.tick = 5ms;
        return t;
    }

    // The fetcher's workers take one item at a time, so once a second push
    // has been taken the first one has been handled completely.
    void request(const FakePeer& from, const BlockPtr& tip, bool pre, const std::string& fromText = "") {
        // Sends a copy of tip's header as a sync request arriving on from's session.
        auto header = std::make_shared<Blockheader>(*tip->getHeader());
        p2p::RequestSyncMsg msg(RequestSyncPacket, fromText.empty() ? from.enode() : fromText, 0, header, pre);
        ASSERT_TRUE(requestSyncs_.push({from.session, msg}));
    }
    // Pushed after a request as the second push described above. Its empty session has no node id,
    // so nothing is sent back for it.
    void flushRequests() { ASSERT_TRUE(requestSyncs_.push({SessionRef(), p2p::RequestSyncMsg()})); }
    // A sync response reporting index, arriving on from's session.
    void answer(const FakePeer& from, uint64_t index, const std::string& fromText = "") {
        p2p::ResponseSyncMsg msg(ResponseSyncPacket, fromText.empty() ? from.enode() : fromText, index);
        ASSERT_TRUE(responseSyncs_.push({from.session, msg}));
    }
    void triggerSync(uint64_t missing) { ASSERT_TRUE(trigger_.push(missing)); }
    // Polls the shared status every 2 ms until it equals want or c_wait passes.
    bool waitStatus(uint32_t want) {
        auto deadline = std::chrono::steady_clock::now() + c_wait;
        while (status_.load() != want) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    // Counts recorded sync requests of one kind: pre-requests when pre is true, full requests
    // otherwise.
    size_t countRequests(bool pre) {
        return net_.read([&] {
            return std::count_if(net_.syncRequests.begin(), net_.syncRequests.end(),
                                 [&](const auto& r) { return r.preRequest == pre; });
        });
    }

    std::unique_ptr<KeyFace> key_;
    BlockPtr genesis_;
    BlockPtr tip_;
    std::unique_ptr<Ledger> ledger_;
    // Missing indexes that make the fetcher start a sync attempt.
    utils::Channel<uint64_t> trigger_;
    // Shared sync status, read and written by both the fetcher and the tests.
    AtomicSyncStatus status_{Synced};
    FakeNet net_;
    RequestSyncChannel requestSyncs_;
    ResponseSyncChannel responseSyncs_;
    BlockChannel syncBlocks_;
    BlockChannel fetched_;
    std::atomic<bool> stopFlag_{false};
    std::mutex pausesMutex_;
    std::vector<std::chrono::milliseconds> pauses_;  // guarded by pausesMutex_
    std::unique_ptr<BlockFetcher> fetcher_;
};

TEST_F(FetcherTest, TriggerStartsAttemptWithPreRequestOfTheTip) {
    // Genesis plus three blocks: the tip is at index 4, which the pre-request carries.
    grow(3);
    start();
    triggerSync(9);
    ASSERT_TRUE(net_.waitUntil([&] { return net_.syncRequests.size() == 1; }));
    EXPECT_EQ(status_.load(), Syncing);
    auto req = net_.read([&] { return net_.syncRequests.front(); });
    EXPECT_TRUE(req.preRequest);
    EXPECT_EQ(req.index, 4u);
    EXPECT_EQ(req.hash, tip_->getHash());
}

TEST_F(FetcherTest, TriggerWhileSyncingSendsNothing) {
    status_.store(Syncing);
    start();
    triggerSync(5);
    triggerSync(6);
    triggerSync(7);  // taken only once the two before were handled
    EXPECT_EQ(countRequests(true) + countRequests(false), 0u);
    EXPECT_EQ(status_.load(), Syncing);
}

TEST_F(FetcherTest, PreRequestAnsweredOnlyWhenSyncedAndTipKnown) {
    // Genesis plus four blocks: the ledger index is 5, the index a synced node answers with.
    grow(4);
    // A header at index 3 with a hash that no stored block has, so this tip is unknown to the
    // ledger.
    Blockheader foreign(3, 3, key_->getPublicKey());
    foreign.setHash(bytes<32>("ab"));
    auto unknownTip = std::make_shared<Block>(foreign);
    struct Case {
        const char* name;
        uint32_t status;
        bool knownTip;
        bool answered;
    };
    const std::vector<Case> cases = {
        {"synced, tip known", Synced, true, true},
        {"unsynced", Unsynced, true, false},
        {"syncing", Syncing, true, false},
        {"synced, tip unknown", Synced, false, false},
    };
    start();
    FakePeer asker(1), other(2);
    net_.addPeer(asker, true);
    net_.addPeer(other, true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case's responses are dropped under the lock before the next request.
        net_.read([&] {
            net_.responses.clear();
            return 0;
        });
        status_.store(c.status);
        // The `from` text names another node: the answer still goes to the
        // session the request came on.
        request(asker, c.knownTip ? genesis_ : unknownTip, true, other.enode());
        // Once this second push is taken, the request above has been fully handled, so the
        // responses can be read at once.
        flushRequests();
        auto responses = net_.read([&] { return net_.responses; });
        if (!c.answered) {
            EXPECT_TRUE(responses.empty());
            continue;
        }
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses[0].first, asker.session.get());
        EXPECT_EQ(responses[0].second, 5u);
    }
}

TEST_F(FetcherTest, RequestFromEndedSessionIsIgnored) {
    start();
    FakePeer gone(1);  // never registered: its session has ended
    request(gone, genesis_, true);
    flushRequests();
    EXPECT_TRUE(net_.read([&] { return net_.responses.empty(); }));
}

TEST_F(FetcherTest, FullRequestStreamsEveryBlockFromTheRequestersIndex) {
    grow(31);  // indexes 1..32
    auto at31 = ledger_->getBlockByIndex(31).front();
    auto fork32 = store(at31, tip_->getHeight() + 5, "fork");  // a second block at index 32
    grow(1);                                                     // index 33
    start();
    FakePeer asker(7);
    net_.addPeer(asker, true);
    // The requester's tip is at index 30, so sending starts there; counting both blocks at 32,
    // five blocks go out.
    request(asker, ledger_->getBlockByIndex(30).front(), false);
    flushRequests();

    auto sent = net_.read([&] { return net_.sent; });
    std::vector<uint64_t> indexes;
    for (const auto& [session, block] : sent) {
        EXPECT_EQ(session, asker.session.get());
        indexes.push_back(block->getIndex());
    }
    // Blocks go out in index order, both blocks at 32 included; which of those two comes first is
    // not checked.
    EXPECT_EQ(indexes, (std::vector<uint64_t>{30, 31, 32, 32, 33}));
    EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [&](const auto& s) { return s.second->getHash() == fork32->getHash(); }));
    std::lock_guard<std::mutex> lock(pausesMutex_);
    // One 100 ms pause is recorded per block sent.
    EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>(5, 100ms));
}

TEST_F(FetcherTest, AnswersNotAheadOpenNoWindowAndTheAttemptGivesUp) {
    grow(9);  // ledger index 10
    start();
    FakePeer peer(1);
    net_.addPeer(peer, true);
    // Asks for index 12, two beyond the ledger's 10, which starts an attempt.
    triggerSync(12);
    ASSERT_TRUE(waitStatus(Syncing));
    // One answer equals the ledger index and the other is behind it, so neither counts as ahead.
    answer(peer, 10);
    answer(peer, 3);
    EXPECT_EQ(fetcher_->aheadAnswers(), 0u);
    // With no peer ahead, the attempt ends and no full request is sent.
    ASSERT_TRUE(waitStatus(Unsynced));
    EXPECT_EQ(countRequests(false), 0u);
    EXPECT_FALSE(fetcher_->attemptRunning());
}

TEST_F(FetcherTest, FullRequestGoesOutWhenAnAnsweringPeerIsConnected) {
    struct Case {
        const char* name;
        bool connected55;
        bool connected40;
        bool requested;
    };
    const std::vector<Case> cases = {
        {"both connected", true, true, true},
        {"only the peer at 40 connected", false, true, true},
        {"none connected", false, false, false},
    };
    // Ledger index 10; both answers below are ahead of it.
    grow(9);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case restarts the fetcher with a cleared network and status, so no records or peers
        // carry over.
        if (fetcher_) fetcher_->stop();
        net_.reset();
        status_.store(Synced);
        FakePeer at55(55), at40(40);
        net_.addPeer(at55, c.connected55);
        net_.addPeer(at40, c.connected40);
        start();
        triggerSync(20);
        ASSERT_TRUE(waitStatus(Syncing));
        answer(at55, 55);
        answer(at40, 40);
        // A full request goes out when at least one answering peer still has a session when the
        // window closes, even if that peer is not the furthest ahead.
        if (c.requested) {
            ASSERT_TRUE(net_.waitUntil([&] {
                return std::any_of(net_.syncRequests.begin(), net_.syncRequests.end(),
                                   [](const auto& r) { return !r.preRequest; });
            }));
            auto full = net_.read([&] { return net_.syncRequests.back(); });
            EXPECT_EQ(full.hash, tip_->getHash());  // the highest block
        } else {
            ASSERT_TRUE(waitStatus(Unsynced));
            EXPECT_EQ(countRequests(false), 0u);
        }
    }
}

TEST_F(FetcherTest, AnswersAreKeyedByTheAnsweringSessionNotTheFromText) {
    grow(9);
    start();
    FakePeer away(1), near(2);
    net_.addPeer(away, false);
    net_.addPeer(near, true);
    triggerSync(20);
    ASSERT_TRUE(waitStatus(Syncing));
    // Both claim to be `away`; keyed by that text, the connected peer's answer
    // would be filed under a node without a session and nothing requested.
    answer(away, 55, away.enode());
    // near's answer arrives on near's own session, whose registered id is connected.
    answer(near, 40, away.enode());
    EXPECT_TRUE(net_.waitUntil([&] {
        return std::any_of(net_.syncRequests.begin(), net_.syncRequests.end(),
                           [](const auto& r) { return !r.preRequest; });
    }));
}

TEST_F(FetcherTest, AttemptEndsOnceTheLedgerReachesTheHighestReportedIndex) {
    grow(9);
    FetcherTiming timing = fastTiming();
    timing.stallTimeout = 1h;  // only reaching the target may end it
    start(timing);
    FakePeer peer(1);
    net_.addPeer(peer, true);
    triggerSync(12);
    ASSERT_TRUE(waitStatus(Syncing));
    answer(peer, 13);
    // Two requests: the pre-request, then the full request sent after the ahead answer.
    ASSERT_TRUE(net_.waitUntil([&] { return net_.syncRequests.size() == 2; }));
    // Ledger index 12, one short of the reported 13, so the attempt keeps going.
    grow(2);
    EXPECT_TRUE(fetcher_->attemptRunning());
    EXPECT_EQ(status_.load(), Syncing);
    grow(1);  // index 13
    EXPECT_TRUE(waitStatus(Unsynced));
}

TEST_F(FetcherTest, AttemptEndsWhenFetchedBlocksStopArriving) {
    grow(9);
    start();
    FakePeer peer(1);
    net_.addPeer(peer, true);
    triggerSync(12);
    ASSERT_TRUE(waitStatus(Syncing));
    // An answer at 30 is far ahead and no block arrives after the full request, so only the 300 ms
    // stall limit can end the attempt.
    answer(peer, 30);
    ASSERT_TRUE(net_.waitUntil([&] { return net_.syncRequests.size() == 2; }));
    EXPECT_TRUE(waitStatus(Unsynced));
    EXPECT_FALSE(fetcher_->attemptRunning());
}

TEST_F(FetcherTest, TriggerDuringAnAttemptStartsAnotherIfStillNeeded) {
    struct Case {
        const char* name;
        uint64_t missing;
        size_t preRequests;
    };
    grow(9);  // ledger index 10
    const std::vector<Case> cases = {
        {"index still missing", 15, 2},
        {"index already held", 8, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (fetcher_) fetcher_->stop();
        net_.reset();
        status_.store(Synced);
        start();
        // Starts an attempt; no answers come, so it later ends on its own.
        triggerSync(12);
        ASSERT_TRUE(waitStatus(Syncing));
        // A second trigger arrives during the attempt. 15 is beyond the ledger's 10 and starts
        // another attempt with its own pre-request, while 8 is already held and adds none.
        triggerSync(c.missing);
        ASSERT_TRUE(net_.waitUntil([&] { return net_.syncRequests.size() >= c.preRequests; }));
        ASSERT_TRUE(waitStatus(Unsynced));
        // Stopping before counting means no later request can change the count.
        fetcher_->stop();
        EXPECT_EQ(countRequests(true), c.preRequests);
    }
}

TEST_F(FetcherTest, SyncBlocksAreRelayedToTheBlockIntake) {
    grow(2);
    start();
    FakePeer peer(3);
    // A block pushed on the sync channel comes out on the fetched channel unchanged, still paired
    // with its session.
    ASSERT_TRUE(syncBlocks_.push({peer.session, tip_}));
    std::pair<SessionRef, BlockPtr> got;
    ASSERT_EQ(fetched_.popFor(got, c_wait), utils::ChannelStatus::success);
    EXPECT_EQ(got.second->getHash(), tip_->getHash());
    EXPECT_EQ(got.first.lock(), peer.session);
}

TEST_F(FetcherTest, StopEndsEveryWorker) {
    start();
    fetcher_->stop();
    // With every worker stopped, nothing takes from the trigger channel, so the push times out.
    EXPECT_EQ(trigger_.pushFor(uint64_t{1}, 50ms), utils::ChannelStatus::timeout);
}

}  // namespace
}  // namespace dev::core
