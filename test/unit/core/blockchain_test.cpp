// Blockchain front: seal, parent and proposer checks before a block is stored,
// the sync trigger for an unknown parent, and the pools after a store. The
// seal engine's clock is a ManualClock held before genesis, so no slot passes.
#include "core/blockchain.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <glog/logging.h>
#include <gtest/gtest.h>

#include "core/Block.h"
#include "core/Pool.h"
#include "core/genesis.h"
#include "core/ledger.h"
#include "utils/Rando.h"
#include "testutil/log_capture.h"

namespace dev::core {
namespace {

using crypto::KeyFace;
using utils::Channel;
using BlockPtr = std::shared_ptr<Block>;
using VotePtr = std::shared_ptr<Vote>;

// Genesis time for every chain; the ManualClock set to 0 in open sits far before it.
constexpr uint64_t c_genesisTime = 1600000000;
// Upper bound for waitFor; only a failing test waits this long.
constexpr auto c_wait = std::chrono::seconds(10);

std::unique_ptr<KeyFace> makeKey() {
    std::unique_ptr<KeyFace> key(crypto::newKey());
    // A failed randomInit is reported, but the key is still returned.
    EXPECT_TRUE(key->randomInit());
    return key;
}

VotePtr makeVote(KeyFace* key, const std::string& number) {
    auto vote = std::make_shared<Vote>(key);
    vote->setNumber(number);
    vote->seal(key);
    return vote;
}

std::shared_ptr<Transaction> makeTx(KeyFace* key, const std::string& data) {
    auto tx = std::make_shared<Transaction>();
    // bytes<64> right-aligns short hex, so "42" becomes 63 zero bytes then 0x42; different text
    // gives a different transaction.
    tx->setData(bytes<64>(data));
    tx->seal(key);
    return tx;
}

std::shared_ptr<Punish> makePunish(KeyFace* key, uint64_t height) {
    // Short hex right-aligns: "01" becomes 31 zero bytes then 0x01.
    auto p = std::make_shared<Punish>(bytes<32>("01"), bytes<64>("02"), bytes<32>("03"), bytes<64>("04"));
    p->setHeight(height).setSuspectPublicKey(key->getPublicKey());
    p->seal(key);
    return p;
}

struct Body {
    std::vector<VotePtr> votes;
    std::vector<std::shared_ptr<Transaction>> transactions;
    std::vector<std::shared_ptr<Punish>> punishes;
};

// A sealed block; `extra` tells otherwise equal blocks apart.
BlockPtr makeBlock(const BlockPtr& parent, uint64_t height, KeyFace* proposer, const std::string& extra = "",
                   const Body& body = {}, uint64_t index = 0) {
    // An index of 0 means the next index after the parent's; a test passes an explicit index to
    // break that rule.
    Blockheader header(height, index ? index : parent->getIndex() + 1, proposer->getPublicKey());
    header.setParentHash(parent->getHash());
    header.setTimestamp(parent->getTimestamp() + 1);
    header.setExtraData(extra);
    auto block = std::make_shared<Block>(header);
    block->setVotes(body.votes);
    block->setTransactions(body.transactions);
    block->setPunishes(body.punishes);
    // The block is sealed last, after the body is set, because the seal covers the items.
    block->seal(proposer);
    return block;
}

template <typename P>
bool waitFor(P done) {
    const auto deadline = std::chrono::steady_clock::now() + c_wait;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Two founding voters, p0 then p1: slot 2 belongs to p0, slot 3 to p1.
class BlockchainTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        p0_ = makeKey();
        p1_ = makeKey();
        outsider_ = makeKey();
    }
    static void TearDownTestSuite() {
        p0_.reset();
        p1_.reset();
        outsider_.reset();
    }

    void SetUp() override { open(db::DatabaseKind::MemoryDB, ::testing::TempDir()); }
    void TearDown() override { close(); }

    void open(db::DatabaseKind kind, const boost::filesystem::path& dir) {
        stop.store(false);  // the previous chain's engine set it when it stopped
        Genesis::Meta meta;
        meta.blockTime = 10;
        meta.timestamp = c_genesisTime;
        meta.allocVotes = {makeVote(p0(), std::string(64, '1')), makeVote(p1(), std::string(64, '2'))};
        genesis = Genesis(meta, p0()).toGenesisBlock();
        auto clock = std::make_shared<ManualClock>(0);
        chain = std::make_unique<Blockchain>(genesis, outsider(), 8192, dir, kind, &proposeCh, &voteCh, 10, &status,
                                             outsider(), &stop, clock);
        // The tag 30303 is the prefix the expected log lines start with.
        chain->setLogTag(30303);
        // Records every index the chain asks to sync. pop returns false once close() closes the
        // channel, which ends the thread.
        triggerDrain = std::thread([this] {
            uint64_t index;
            while (chain->getSyncTrigger()->pop(index)) {
                std::lock_guard<std::mutex> lock(mutex);
                triggers.push_back(index);
            }
        });
        // Counts the signals the chain sends on voteCh until close() closes it.
        voteDrain = std::thread([this] {
            bool v;
            while (voteCh.pop(v)) ++voteTriggers;
        });
    }
    void close() {
        // A second close does nothing: DatabaseLivesUnderTheGenesisHash closes at its end, and
        // TearDown closes again.
        if (!chain) return;
        // The trigger channel is closed and its drain joined before the chain is destroyed, since
        // that thread calls chain->getSyncTrigger(). voteCh is closed only after the chain is
        // gone, so the vote drain keeps reading while the chain can still send.
        chain->getSyncTrigger()->close();
        triggerDrain.join();
        chain.reset();
        voteCh.close();
        voteDrain.join();
    }
    std::vector<uint64_t> syncTriggers() {
        // Returns a copy taken under the lock, since the drain thread appends concurrently.
        std::lock_guard<std::mutex> lock(mutex);
        return triggers;
    }
    Ledger* ledger() { return chain->getLedger(); }
    bool stored(const BlockPtr& b) { return ledger()->blockExist(b->getHash()); }

    static KeyFace* p0() { return p0_.get(); }
    static KeyFace* p1() { return p1_.get(); }
    static KeyFace* outsider() { return outsider_.get(); }

    Channel<uint64_t> proposeCh;
    Channel<bool> voteCh;
    AtomicSyncStatus status{Synced};
    std::atomic<bool> stop{false};
    BlockPtr genesis;
    std::unique_ptr<Blockchain> chain;
    std::thread triggerDrain;
    std::thread voteDrain;
    std::mutex mutex;
    std::vector<uint64_t> triggers;  // guarded by mutex
    std::atomic<int> voteTriggers{0};

    static std::unique_ptr<KeyFace> p0_, p1_, outsider_;
};
std::unique_ptr<KeyFace> BlockchainTest::p0_, BlockchainTest::p1_, BlockchainTest::outsider_;

TEST_F(BlockchainTest, DatabaseLivesUnderTheGenesisHash) {
    // Drops the MemoryDB chain that SetUp opened, then reopens on LevelDB in a directory of its
    // own.
    close();
    const auto dir = boost::filesystem::path(::testing::TempDir()) /
                     ("blockchain_test_" + utils::rando.generateRandom256BitHexString().substr(0, 12));
    open(db::DatabaseKind::LevelDB, dir);
    // The chain's database directory is named by the first 8 hex digits of the genesis hash and
    // holds blocks and extras.
    const auto chainDir = dir / genesis->getHash().toString(false).substr(0, 8);
    EXPECT_TRUE(boost::filesystem::is_directory(chainDir / "blocks"));
    EXPECT_TRUE(boost::filesystem::is_directory(chainDir / "extras"));
    EXPECT_EQ(ledger()->ledgerHeight(), 1u);
    close();
    boost::filesystem::remove_all(dir);
}

TEST_F(BlockchainTest, SameBlockOfferedTwiceIsStoredOnce) {
    testutil::LogCapture log;
    // Height 2 is p0's slot, so the block passes the proposer check.
    auto block = makeBlock(genesis, 2, p0());
    EXPECT_TRUE(chain->storageNewBlock(block, true));
    // The repeat is refused quietly: no error is logged, and height 2 holds one block.
    EXPECT_FALSE(chain->storageNewBlock(block, true));
    EXPECT_EQ(ledger()->getBlock(uint64_t{2}).size(), 1u);
    EXPECT_TRUE(log.lines(google::GLOG_ERROR).empty());
}

TEST_F(BlockchainTest, ConcurrentOffersOfOneBlockStoreItOnce) {
    for (int round = 0; round < 5; ++round) {
        // A new extra string each round makes five distinct blocks at height 2, all stored side by
        // side.
        auto block = makeBlock(genesis, 2, p0(), "fork" + std::to_string(round));
        std::atomic<int> accepted{0};
        std::vector<std::thread> offers;
        for (int t = 0; t < 4; ++t) {
            // Half the threads offer with seal checking and half without; the test expects exactly
            // one offer per round to succeed.
            offers.emplace_back([&, t] { accepted += chain->storageNewBlock(block, t % 2 == 0) ? 1 : 0; });
        }
        for (auto& t : offers) t.join();
        EXPECT_EQ(accepted.load(), 1) << "offer round " << round;
    }
    EXPECT_EQ(ledger()->getBlock(uint64_t{2}).size(), 5u);
}

TEST_F(BlockchainTest, UnknownParentAsksForSync) {
    testutil::LogCapture log;
    // p1 signs for its own slot 3, so only the unknown parent stops this block.
    Blockheader header(3, 5, p1()->getPublicKey());
    // Short hex right-aligns, giving a parent hash that no stored block has.
    header.setParentHash(bytes<32>("abcdef0123456789"));
    header.setTimestamp(c_genesisTime + 2);
    auto orphan = std::make_shared<Block>(header);
    orphan->seal(p1());
    const std::string parentPrefix = orphan->getParentHash().toString(false).substr(0, 5);

    EXPECT_FALSE(chain->storageNewBlock(orphan, true));
    EXPECT_TRUE(waitFor([&] { return syncTriggers().size() == 1; }));
    // The sync request is for index 4, one below the orphan's index 5.
    EXPECT_EQ(syncTriggers(), std::vector<uint64_t>{4});
    // The log line shows the first five hex digits of the parent hash.
    EXPECT_EQ(log.lines(google::GLOG_ERROR),
              std::vector<std::string>{"30303 Incoimg block's parent is not exist, height: 3, parent hash: " +
                                       parentPrefix});
    EXPECT_FALSE(stored(orphan));
}

TEST_F(BlockchainTest, ParentCheck) {
    // A parent at height 5, index 2 (stored directly: it is nobody's slot).
    auto parent = makeBlock(genesis, 5, p0());
    ASSERT_TRUE(ledger()->storageNewBlock(parent));
    struct Case {
        uint64_t height;
        uint64_t index;
        BlockCheck want;
        std::string line;
    };
    // The rules, traced with a parent at height 5 and index 2: the height must be above 5, the
    // index must be exactly 2 + 1 = 3, and the height may jump straight to 9.
    const std::vector<Case> cases = {
        {5, 3, HeightNotAbove, "Incoimg block height 5 is less than parent height 5"},
        {4, 3, HeightNotAbove, "Incoimg block height 4 is less than parent height 5"},
        {9, 2, WrongIndex, "Wrong incoimg block index 2 is wrong, want 3"},
        {9, 4, WrongIndex, "Wrong incoimg block index 4 is wrong, want 3"},
        {9, 3, BlockValid, ""},  // heights may skip slots
    };
    testutil::LogCapture log;
    for (const auto& c : cases) {
        log.clear();
        auto block = makeBlock(parent, c.height, p0(), "", {}, c.index);
        EXPECT_EQ(chain->validateNewBlockParent(block), c.want) << c.height << "/" << c.index;
        if (c.line.empty()) {
            EXPECT_TRUE(log.lines(google::GLOG_ERROR).empty());
            continue;
        }
        EXPECT_EQ(log.lines(google::GLOG_ERROR), std::vector<std::string>{c.line});
        // A block that the parent check refuses is also refused by storageNewBlock and never
        // stored.
        EXPECT_FALSE(chain->storageNewBlock(block, true));
        EXPECT_FALSE(stored(block));
    }
    EXPECT_TRUE(syncTriggers().empty()) << "only a missing parent asks for sync";
}

TEST_F(BlockchainTest, TamperedBlockFailsOnlyTheSealCheck) {
    struct Case {
        const char* name;
        std::function<void(Block&)> tamper;
    };
    // Each change is made after sealing, so the sealed hash and signature no longer match the
    // contents.
    const std::vector<Case> cases = {
        {"extraData", [](Block& b) { b.getHeader()->setExtraData("00"); }},
        {"timestamp", [](Block& b) { b.getHeader()->setTimestamp(b.getHeader()->getTimestamp() + 1); }},
        {"transaction swapped", [](Block& b) { b.setTransactions({makeTx(p1(), "99")}); }},
        {"vote number", [](Block& b) { b.getVotes()[0]->setNumber(std::string(64, '0')); }},
    };
    testutil::LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // The body is rebuilt for each case because the vote-number case changes the vote itself.
        Body body{{makeVote(p1(), std::string(64, '5'))}, {makeTx(p1(), "42")}, {}};
        // Using the case name as extra data keeps the blocks distinct, so the unverified store
        // below is not refused as a repeat.
        auto block = makeBlock(genesis, 2, p0(), c.name, body);
        c.tamper(*block);
        EXPECT_FALSE(chain->storageNewBlock(block, true));
        const auto errors = log.lines(google::GLOG_ERROR);
        ASSERT_EQ(errors.size(), 1u);
        // rfind from position 0 matches only at the start, so the line must begin with this
        // prefix.
        EXPECT_EQ(errors[0].rfind("30303 区块Seal验证不通过, height: 2, index: 2", 0), 0u) << errors[0];
        // Without the seal check the same block passes the parent and proposer
        // checks and is stored.
        EXPECT_TRUE(chain->storageNewBlock(block, false));
    }
}

TEST_F(BlockchainTest, StoredBlockTakesExactlyItsItemsOutOfThePools) {
    struct Case {
        const char* name;
        KeyFace* proposer;
        bool verify;
        bool stored;
        size_t txLeft, votesLeft, punishesLeft;
    };
    // Worked counts: the pools hold 3 transactions, 2 votes and 2 punishments, and the block
    // carries t1, t2, v1 and x1. Stored from the network, it leaves 1, 1 and 1. Stored unverified
    // as an own proposal, or refused, it leaves 3, 2 and 2.
    const std::vector<Case> cases = {
        {"from the network", p0(), true, true, 1, 1, 1},
        {"own proposal: items already left when it was built", p0(), false, true, 3, 2, 2},
        {"refused (wrong proposer)", p1(), true, false, 3, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs empty pools and a chain holding only genesis, so the chain is reopened.
        close();
        open(db::DatabaseKind::MemoryDB, ::testing::TempDir());
        auto t1 = makeTx(p0(), "01"), t2 = makeTx(p0(), "02"), t3 = makeTx(p0(), "03");
        auto v1 = makeVote(p0(), std::string(64, '7')), v2 = makeVote(p1(), std::string(64, '8'));
        auto x1 = makePunish(p0(), 4), x2 = makePunish(p1(), 5);
        for (auto& t : {t1, t2, t3}) ASSERT_TRUE(chain->getTransactionPool()->addItem(t));
        for (auto& v : {v1, v2}) ASSERT_TRUE(chain->getVotePool()->addItem(v));
        for (auto& x : {x1, x2}) ASSERT_TRUE(chain->getPunishPool()->addItem(x));

        auto block = makeBlock(genesis, 2, c.proposer, "", Body{{v1}, {t1, t2}, {x1}});
        EXPECT_EQ(chain->storageNewBlock(block, c.verify), c.stored);
        EXPECT_EQ(stored(block), c.stored);
        EXPECT_EQ(chain->getTransactionPool()->size(), c.txLeft);
        EXPECT_EQ(chain->getVotePool()->size(), c.votesLeft);
        EXPECT_EQ(chain->getPunishPool()->size(), c.punishesLeft);
        if (c.txLeft == 1) {
            // The items left are exactly those the block did not carry: t3, v2 and x2.
            auto left = chain->getTransactionPool()->popItems(10);
            ASSERT_EQ(left.size(), 1u);
            EXPECT_EQ(left[0]->getHash(), t3->getHash());
            EXPECT_EQ(chain->getVotePool()->popALlItems()[0]->getHash(), v2->getHash());
            EXPECT_EQ(chain->getPunishPool()->popALlItems()[0]->getHash(), x2->getHash());
        }
    }
}

TEST_F(BlockchainTest, WhileSyncingABlockBeyondTheRoundIsStoredAndMovesTheRound) {
    // While syncing, an outsider's block for slot 4 is accepted, with no proposer check.
    status.store(Syncing);
    // Round 2 is slots 2-3; slot 4 is beyond it, and an outsider signed it.
    auto block = makeBlock(genesis, 4, outsider());
    EXPECT_TRUE(chain->storageNewBlock(block, true));
    // roundEnds now reads {1, 3}, showing that storing slot 4 moved the engine past round 2.
    EXPECT_EQ(chain->getSealEngine()->roundEnds(), (std::vector<uint64_t>{1, 3}));
    // The move also sends a signal on voteCh, which the vote drain counts.
    EXPECT_TRUE(waitFor([&] { return voteTriggers.load() == 1; }));

    status.store(Synced);
    // Back in Synced, the outsider's block at height 5 is refused again.
    EXPECT_FALSE(chain->storageNewBlock(makeBlock(block, 5, outsider()), true)) << "proposer check is back";
}

}  // namespace
}  // namespace dev::core
