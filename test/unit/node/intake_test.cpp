// Intake of network packages: what is stored, pooled, answered, announced or
// passed on, and the punishment of two blocks at one slot. The chain side is a
// map of blocks, the network a recording fake, the clocks are set by the test.
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Block.h"
#include "core/Pool.h"
#include "core/client.h"
#include "utils/utils.h"

namespace dev::core {
namespace {

using crypto::KeyFace;
using utils::bytes;
using BlockPtr = std::shared_ptr<Block>;
using namespace std::chrono_literals;

// The wall-clock second that the intake's nowSeconds returns unless a test moves now_.
constexpr uint64_t c_now = 1700000000;

// Log lines from several threads make glibc re-read the time zone on every
// line unless TZ is set, which the thread sanitizer reports as a race inside
// the C library. A fixed TZ makes the re-read a no-op.
[[maybe_unused]] const bool c_tzFixed = [] { return setenv("TZ", "UTC", 0) == 0; }();

struct FakePeer {
    FakePeer() : owner(std::make_shared<int>(0)) {
        session = std::shared_ptr<p2p::Session>(owner, reinterpret_cast<p2p::Session*>(owner.get()));
    }
    std::shared_ptr<int> owner;
    std::shared_ptr<p2p::Session> session;
};

// Records every call; used from the test thread only.
class FakeNet : public PeerNetFace {
public:
    bool announceBlock(const std::shared_ptr<Blockheader>& h) override {
        announced.push_back(h->getHash());
        return true;
    }
    bool broadcastTransaction(const std::shared_ptr<Transaction>& tx) override {
        broadcastTxs.push_back(tx->getHash());
        return true;
    }
    bool broadcastVote(const std::shared_ptr<Vote>&) override { return true; }
    bool broadcastPunish(const std::shared_ptr<Punish>&) override { return true; }
    bool broadcastSyncRequest(const std::shared_ptr<Blockheader>&, bool) override { return true; }
    // Block requests are recorded as the raw session address and the requested hash.
    void requestBlock(const SessionRef& s, const std::shared_ptr<Blockheader>& h) override {
        requests.emplace_back(s.lock().get(), h->getHash());
    }
    void sendBlock(const SessionRef& s, const std::shared_ptr<Block>& b) override {
        blocksSent.emplace_back(s.lock().get(), b->getHash());
    }
    void sendSyncResponse(const SessionRef&, uint64_t) override {}
    void sendSyncBlock(const SessionRef&, const std::shared_ptr<Block>&) override {}
    // Here no session ever has a node id, and no node ever has a Host session.
    std::optional<bytes<64>> remoteNodeID(const SessionRef&) const override { return std::nullopt; }
    bool havePeerSession(const bytes<64>&) const override { return false; }

    std::vector<bytes<32>> announced;
    std::vector<bytes<32>> broadcastTxs;
    std::vector<std::pair<const void*, bytes<32>>> requests;
    std::vector<std::pair<const void*, bytes<32>>> blocksSent;
};

// Fixture around one PackageIntake whose dependencies are closures over this fixture: a map of
// stored blocks, three pools, the shared status, the fake network and two settable clocks.
class IntakeTest : public ::testing::Test {
protected:
    IntakeTest() : key_(crypto::newKey()), transactions_(key_.get()), votes_(key_.get()), punishes_(key_.get()) {
        key_->randomInit();
        PackageIntake::Deps deps;
        // Refuses when acceptBlocks_ is false or the hash is already stored; otherwise keeps the
        // block.
        deps.storeBlock = [this](const BlockPtr& b) {
            if (!acceptBlocks_ || stored_.count(b->getHash())) return false;
            stored_[b->getHash()] = b;
            return true;
        };
        // nullptr tells the intake that no stored block has this hash.
        deps.findBlock = [this](const bytes<32>& h) {
            auto it = stored_.find(h);
            return it == stored_.end() ? nullptr : it->second;
        };
        // Looks only at blocks added through storedBlock, in the order they were added. makePunish
        // gives nullptr for fewer than two blocks, so only a real punishment is recorded.
        deps.punishCheck = [this](uint64_t height) {
            std::vector<BlockPtr> atHeight;
            for (const auto& order : storeOrder_)
                if (order->getHeight() == height) atHeight.push_back(order);
            if (auto p = makePunish(atHeight, key_.get())) punishments_.push_back(p);
        };
        deps.transactions = &transactions_;
        deps.votes = &votes_;
        deps.punishes = &punishes_;
        deps.syncStatus = &status_;
        deps.net = &net_;
        // The intake reads time only through these, so tests set block freshness and request
        // intervals by moving now_ and steady_.
        deps.nowSeconds = [this] { return now_; };
        deps.steadyNow = [this] { return steady_; };
        intake_ = std::make_unique<PackageIntake>(std::move(deps));
    }

    // A block at the given slot, with index equal to slot and no parent set; extra data tells
    // apart blocks with the same slot and time.
    BlockPtr makeBlock(uint64_t height, uint64_t timestamp, const std::string& extra = "") {
        Blockheader header(height, height, key_->getPublicKey());
        header.setTimestamp(timestamp);
        header.setExtraData(extra);
        auto block = std::make_shared<Block>(header);
        block->seal(key_.get());
        return block;
    }
    // A block already in the chain (for the punishment check: in ledger order).
    BlockPtr storedBlock(uint64_t height, const std::string& extra) {
        auto b = makeBlock(height, c_now, extra);
        // Written straight into the map rather than through storeBlock, so acceptBlocks_ does not
        // stop it.
        stored_[b->getHash()] = b;
        storeOrder_.push_back(b);
        return b;
    }
    // Distinct tags give distinct sealed transactions.
    std::shared_ptr<Transaction> makeTx(uint8_t tag) {
        auto tx = std::make_shared<Transaction>();
        bytes<64> data;
        data[0] = tag;
        tx->setData(data);
        tx->seal(key_.get());
        return tx;
    }

    std::unique_ptr<KeyFace> key_;
    Pool<Transaction> transactions_;
    Pool<Vote> votes_;
    Pool<Punish> punishes_;
    AtomicSyncStatus status_{Synced};
    FakeNet net_;
    uint64_t now_ = c_now;
    // Starts an hour past the clock's epoch; tests only move it forward.
    std::chrono::steady_clock::time_point steady_ = std::chrono::steady_clock::time_point(1h);
    bool acceptBlocks_ = true;
    std::map<bytes<32>, BlockPtr> stored_;
    std::vector<BlockPtr> storeOrder_;
    std::vector<std::shared_ptr<Punish>> punishments_;
    std::unique_ptr<PackageIntake> intake_;
    FakePeer peer_;
};

TEST_F(IntakeTest, StoredBlockIsAnnouncedOnlyWhileSyncedAndFresh) {
    struct Case {
        const char* name;
        uint32_t status;
        int64_t age;  // seconds; negative: from the future
        bool announced;
    };
    const std::vector<Case> cases = {
        {"synced, just made", Synced, 0, true},
        {"synced, 3 s old", Synced, 3, true},
        {"synced, 4 s old", Synced, 4, false},
        {"synced, 1 s in the future", Synced, -1, false},
        {"syncing", Syncing, 0, false},
        {"unsynced", Unsynced, 0, false},
    };
    // Each case uses a new slot, so every block is new to the map and gets stored.
    uint64_t height = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        net_.announced.clear();
        status_.store(c.status);
        // The age is applied in signed arithmetic, so an age of -1 gives a timestamp one second
        // after c_now.
        auto block = makeBlock(height++, static_cast<uint64_t>(static_cast<int64_t>(c_now) - c.age));
        intake_->onNewBlock(peer_.session, block);
        EXPECT_TRUE(stored_.count(block->getHash()));
        // Fresh means 0 to 3 seconds old by nowSeconds. A block 4 seconds old, or from any time in
        // the future, is not announced.
        EXPECT_EQ(net_.announced.size(), c.announced ? 1u : 0u);
        EXPECT_TRUE(punishments_.empty());
    }
}

TEST_F(IntakeTest, SameBlockTwiceIsAnnouncedOnceAndCountsAsNoRefusal) {
    auto block = makeBlock(5, c_now);
    intake_->onNewBlock(peer_.session, block);
    // The second copy is already stored; it is neither announced again nor counted as refused.
    intake_->onNewBlock(peer_.session, block);
    EXPECT_EQ(net_.announced.size(), 1u);
    EXPECT_EQ(intake_->refusedBlocks(), 0u);
}

TEST_F(IntakeTest, RefusedBlockAtSlotWithTwoStoredBlocksYieldsOnePunish) {
    auto first = storedBlock(7, "a");
    auto second = storedBlock(7, "b");
    storedBlock(8, "c");
    // From here on, the store refuses every block the intake offers.
    acceptBlocks_ = false;

    // Slot 8 holds one stored block, too few for makePunish, so there is no punishment; the
    // refusal is still counted.
    intake_->onNewBlock(peer_.session, makeBlock(8, c_now, "refused at a slot with one block"));
    EXPECT_TRUE(punishments_.empty());
    EXPECT_EQ(intake_->refusedBlocks(), 1u);

    // Slot 7 holds first and second. The punishment names first's proposer and lists each stored
    // block's hash and signature in stored order; the refused block itself is not evidence.
    intake_->onNewBlock(peer_.session, makeBlock(7, c_now, "refused"));
    ASSERT_EQ(punishments_.size(), 1u);
    const auto& p = *punishments_.front();
    EXPECT_EQ(p.getHeight(), 7u);
    EXPECT_EQ(p.getSuspectPublicKey(), first->getProposerPubKey());
    ASSERT_EQ(p.getEvidence().size(), 2u);
    EXPECT_EQ(p.getEvidence()[0].key, first->getHash());
    EXPECT_EQ(p.getEvidence()[0].value, first->getSignature());
    EXPECT_EQ(p.getEvidence()[1].key, second->getHash());
    EXPECT_EQ(p.getEvidence()[1].value, second->getSignature());
    // Sealed with the node key, since punishCheck passes key_ to makePunish.
    EXPECT_TRUE(p.verifySeal(key_.get()));
    EXPECT_TRUE(net_.announced.empty());

    // Every refusal at that slot punishes again.
    intake_->onNewBlock(peer_.session, makeBlock(7, c_now, "refused again"));
    EXPECT_EQ(punishments_.size(), 2u);
}

TEST_F(IntakeTest, AnnouncementRequestsAnUnknownBlockAtMostOncePerSecond) {
    auto known = storedBlock(3, "known");
    auto unknown = makeBlock(4, c_now);
    FakePeer other;

    intake_->onBlockInv(peer_.session, known->getHeader());
    EXPECT_TRUE(net_.requests.empty());

    intake_->onBlockInv(peer_.session, unknown->getHeader());
    ASSERT_EQ(net_.requests.size(), 1u);
    EXPECT_EQ(net_.requests[0].first, peer_.session.get());  // the announcing peer alone
    EXPECT_EQ(net_.requests[0].second, unknown->getHash());

    // 999 ms after the request, the same hash is still held back, even when another peer announces
    // it.
    steady_ += 999ms;
    intake_->onBlockInv(other.session, unknown->getHeader());
    EXPECT_EQ(net_.requests.size(), 1u);

    // 1001 ms after the first request it is asked for again, this time from the peer that
    // announced it now.
    steady_ += 2ms;
    intake_->onBlockInv(other.session, unknown->getHeader());
    ASSERT_EQ(net_.requests.size(), 2u);
    EXPECT_EQ(net_.requests[1].first, other.session.get());
}

TEST_F(IntakeTest, RequestMemoryIsClearedPastTenEntries) {
    std::vector<BlockPtr> blocks;
    for (uint64_t h = 2; h < 13; ++h) blocks.push_back(makeBlock(h, c_now));
    // Ten announced blocks, each requested once and remembered.
    for (size_t i = 0; i < 10; ++i) intake_->onBlockInv(peer_.session, blocks[i]->getHeader());
    EXPECT_EQ(intake_->requestMemorySize(), 10u);
    // The eleventh announcement clears the memory; its request is still sent, and the memory ends
    // up empty.
    intake_->onBlockInv(peer_.session, blocks[10]->getHeader());
    EXPECT_EQ(intake_->requestMemorySize(), 0u);
    // Forgotten: asked again at once.
    intake_->onBlockInv(peer_.session, blocks[0]->getHeader());
    // Eleven first requests plus the repeat for blocks[0], with the clock unchanged.
    EXPECT_EQ(net_.requests.size(), 12u);
}

TEST_F(IntakeTest, BlockRequestIsAnsweredToTheAskingPeerOnlyWhenStored) {
    auto known = storedBlock(3, "known");
    intake_->onGetBlock(peer_.session, makeBlock(9, c_now)->getHeader());
    EXPECT_TRUE(net_.blocksSent.empty());
    intake_->onGetBlock(peer_.session, known->getHeader());
    ASSERT_EQ(net_.blocksSent.size(), 1u);
    EXPECT_EQ(net_.blocksSent[0].first, peer_.session.get());
    EXPECT_EQ(net_.blocksSent[0].second, known->getHash());
}

TEST_F(IntakeTest, OnlyLocallySubmittedTransactionsAreBroadcast) {
    auto local = makeTx(1);
    // An empty SessionRef marks a local submission, which is pooled and broadcast.
    intake_->onTransaction(SessionRef(), local);
    // Already pooled from the local submission, so it is neither pooled again nor broadcast; the
    // pool's count of 3 is local, fromPeer and late.
    intake_->onTransaction(peer_.session, local);  // the same one, back from a peer
    auto fromPeer = makeTx(2);
    intake_->onTransaction(peer_.session, fromPeer);
    auto late = makeTx(3);
    now_ += 5;  // submitted, but taken by the intake seconds later
    // Five seconds later by nowSeconds, it is still broadcast as local.
    intake_->onTransaction(SessionRef(), late);

    EXPECT_EQ(transactions_.size(), 3u);
    EXPECT_EQ(net_.broadcastTxs, (std::vector<bytes<32>>{local->getHash(), late->getHash()}));
}

TEST_F(IntakeTest, PeerWhoseSessionEndedIsNotTakenForLocal) {
    std::weak_ptr<p2p::Session> ended;
    {
        FakePeer gone;
        ended = gone.session;
    }
    // An empty SessionRef and an expired one both lock to null. The intake treats only the empty
    // one as local, so this transaction is pooled without broadcast.
    intake_->onTransaction(ended, makeTx(4));
    EXPECT_EQ(transactions_.size(), 1u);
    EXPECT_TRUE(net_.broadcastTxs.empty());
}

TEST_F(IntakeTest, ForgedItemsAreDropped) {
    auto tx = makeTx(9);
    bytes<64> other;
    other[1] = 1;
    // The seal no longer matches the data.
    tx->setData(other);  // changed after sealing
    intake_->onTransaction(SessionRef(), tx);

    auto vote = std::make_shared<Vote>(key_.get());
    // The number is changed after the vote was constructed.
    vote->setNumber(std::string(64, 'f'));
    intake_->onVote(peer_.session, vote);

    auto a = makeBlock(3, c_now, "a");
    auto b = makeBlock(3, c_now, "b");
    auto punish = makePunish({a, b}, key_.get());
    // The height is changed after makePunish made it.
    punish->setHeight(4);
    intake_->onPunish(peer_.session, punish);

    EXPECT_EQ(transactions_.size(), 0u);
    EXPECT_EQ(votes_.size(), 0u);
    EXPECT_EQ(punishes_.size(), 0u);
    EXPECT_TRUE(net_.broadcastTxs.empty());

    // Their genuine counterparts are pooled, and not passed on.
    intake_->onVote(peer_.session, std::make_shared<Vote>(key_.get()));
    intake_->onPunish(peer_.session, makePunish({a, b}, key_.get()));
    EXPECT_EQ(votes_.size(), 1u);
    EXPECT_EQ(punishes_.size(), 1u);
}

// Fewer than two blocks give no punishment: both empty input and a single block yield nullptr.
TEST(MakePunish, NeedsTwoBlocks) {
    std::unique_ptr<KeyFace> key(crypto::newKey());
    key->randomInit();
    auto block = std::make_shared<Block>(Blockheader(3, 3, key->getPublicKey()));
    block->seal(key.get());
    EXPECT_EQ(makePunish({}, key.get()), nullptr);
    EXPECT_EQ(makePunish({block}, key.get()), nullptr);
}

TEST(UnsyncedWatch, GoesOnOnlyAfterTimeAndSlotsWithoutSignOfAPeerAhead) {
    using std::chrono::steady_clock;
    const auto t0 = steady_clock::time_point(1h);
    struct Step {
        uint32_t status;
        uint64_t evidence;
        uint64_t slot;
        std::chrono::seconds at;
        bool goOn;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // Worked traces. Quiet for 30 s and 30 slots, it goes on; 29 s or only 3 slots is not enough.
    // Evidence moving from 0 to 1 at 20 s restarts the wait at slot 30, so at 50 s, 30 s and 20
    // slots later, it goes on. Synced at 20 s restarts the wait from 25 s and slot 30, so at 55 s
    // and slot 40 it goes on. Syncing never starts the wait.
    const std::vector<Case> cases = {
        {"quiet for 30 s and two rounds", {{Unsynced, 0, 10, 0s, false}, {Unsynced, 0, 40, 30s, true}}},
        {"not long enough", {{Unsynced, 0, 10, 0s, false}, {Unsynced, 0, 40, 29s, false}}},
        {"too few slots", {{Unsynced, 0, 10, 0s, false}, {Unsynced, 0, 13, 60s, false}}},
        {"a peer is ahead: the wait starts again",
         {{Unsynced, 0, 10, 0s, false}, {Unsynced, 1, 30, 20s, false}, {Unsynced, 1, 40, 40s, false},
          {Unsynced, 1, 50, 50s, true}}},
        {"synced in between: the wait starts again",
         {{Unsynced, 0, 10, 0s, false}, {Synced, 0, 20, 20s, false}, {Unsynced, 0, 30, 25s, false},
          {Unsynced, 0, 40, 50s, false}, {Unsynced, 0, 40, 55s, true}}},
        {"syncing does not count", {{Syncing, 0, 10, 0s, false}, {Syncing, 0, 100, 100s, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UnsyncedWatch watch(30s);
        // Each step feeds the status, the evidence value, the current slot and the time. The wait
        // restarts whenever the evidence changes or the status leaves Unsynced.
        for (const auto& s : c.steps) EXPECT_EQ(watch.observe(s.status, s.evidence, s.slot, 4, t0 + s.at), s.goOn);
    }
}

}  // namespace
}  // namespace dev::core
