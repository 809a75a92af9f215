// Ledger: seeding and reopening, the key schema, the parent rules, lists of
// competing blocks, and concurrent stores.
#include "core/ledger.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <glog/logging.h>
#include <gtest/gtest.h>

#include "core/Block.h"
#include "db/DBFactory.h"
#include "db/Exceptions.h"
#include "db/MemoryDB.h"
#include "testutil/chain_fixture.h"
#include "testutil/log_capture.h"

namespace dev::core {
namespace {

namespace fs = boost::filesystem;
using BlockPtr = std::shared_ptr<Block>;
using db::DatabaseKind;
using db::DBFactory;
using testutil::makeBlock;
using testutil::makeChild;

// One fixed genesis timestamp for every genesis made here, so in AnotherChainsStoreStopsTheProcess
// only the extra text passed to makeGenesis tells the two chains apart.
constexpr uint64_t c_genesisTime = 1600000000;

// Each instance names its own random path under the system temp directory, and the destructor
// removes it with everything in it, so every LevelDB test starts on an empty directory and leaves
// nothing behind.
struct TempDir {
    fs::path path = fs::temp_directory_path() / fs::unique_path("qm-ledger-%%%%-%%%%-%%%%");
    ~TempDir() { fs::remove_all(path); }
};

// Copies every key/value pair of the store into an ordered map, with the callback returning true
// for each pair. Comparing two such maps with == checks the whole store regardless of iteration
// order, which is how tests prove that a refused or repeated store wrote nothing.
std::map<std::string, std::string> snapshot(const db::DatabaseFace* database) {
    std::map<std::string, std::string> all;
    database->forEach([&](std::string k, std::string v) {
        all[k] = v;
        return true;
    });
    return all;
}

// Unprefixed hex hashes in the order the ledger returned the blocks, so comparing vectors checks
// both which blocks came back and their order.
std::vector<std::string> hashesOf(const std::vector<BlockPtr>& blocks) {
    std::vector<std::string> out;
    for (const auto& b : blocks) out.push_back(b->getHash().toString(false));
    return out;
}

std::string hex(const BlockPtr& b) { return b->getHash().toString(false); }

// Every test gets a fresh key and a genesis signed with it, so stores from different tests never
// share blocks.
class LedgerTest : public ::testing::Test {
protected:
    std::unique_ptr<crypto::KeyFace> key = testutil::makeTestKey();
    BlockPtr genesis = testutil::makeGenesis(key.get(), c_genesisTime);

    // A ledger on a fresh memory store; raw stays valid while the ledger lives.
    std::unique_ptr<Ledger> memoryLedger(db::DatabaseFace** raw = nullptr) {
        // A memory store ignores the path; the empty genesis hash is passed because no directory
        // is derived from it.
        auto factory = std::make_unique<DBFactory>(DatabaseKind::MemoryDB, db::DatabasePaths("/unused", {}));
        factory->create();
        // Taken before the factory is moved into the ledger: the pointer names the blocks store
        // that the ledger then owns, so it dangles once the ledger is destroyed.
        if (raw) *raw = factory->blocksDB();
        return std::make_unique<Ledger>(genesis, std::move(factory));
    }

    std::unique_ptr<Ledger> levelLedger(const fs::path& root, const BlockPtr& gen) {
        // The store's location is built from root and the genesis hash, so reopening with the same
        // pair finds the same files.
        auto factory = std::make_unique<DBFactory>(DatabaseKind::LevelDB, db::DatabasePaths(root, gen->getHash()));
        factory->create();
        return std::make_unique<Ledger>(gen, std::move(factory));
    }
};

TEST_F(LedgerTest, EmptyStoreIsSeededWithGenesis) {
    testutil::LogCapture log;
    db::DatabaseFace* raw = nullptr;
    auto ledger = memoryLedger(&raw);

    // The whole key schema after seeding: "H" plus hash holds the block's proto string; "h" plus
    // height and "i" plus index hold concatenated hashes; the two Latest counters hold 1 for
    // genesis.
    EXPECT_EQ(snapshot(raw), (std::map<std::string, std::string>{
                                 {"H" + hex(genesis), genesis->toProtoString(true)},
                                 {"h1", hex(genesis)},
                                 {"i1", hex(genesis)},
                                 {"LatestHeight", "1"},
                                 {"LatestIndex", "1"},
                             }));
    EXPECT_EQ(ledger->ledgerHeight(), 1u);
    EXPECT_EQ(ledger->ledgerIndex(), 1u);
    EXPECT_EQ(hashesOf(ledger->getBlock(uint64_t{1})), std::vector<std::string>{hex(genesis)});
    // Seeding writes genesis directly and is not logged as a stored block.
    EXPECT_FALSE(log.contains("storage new block"));
}

TEST_F(LedgerTest, LevelDBStoreIsReadBackByAFreshInstance) {
    TempDir dir;
    const BlockPtr b2 = makeChild(key.get(), genesis);
    // Height 0x100 with index 3, so the reopened counters must read 256 and 3, not the number of
    // blocks.
    const BlockPtr b3 = makeBlock(key.get(), b2, 0x100, 3);
    {
        auto ledger = levelLedger(dir.path, genesis);
        ASSERT_TRUE(ledger->storageNewBlock(b2));
        ASSERT_TRUE(ledger->storageNewBlock(b3));
    }
    testutil::LogCapture log;
    auto reopened = levelLedger(dir.path, genesis);
    EXPECT_EQ(reopened->ledgerHeight(), 0x100u);
    EXPECT_EQ(reopened->ledgerIndex(), 3u);
    EXPECT_EQ(hashesOf(reopened->getBlock(uint64_t{1})), std::vector<std::string>{hex(genesis)});
    for (const BlockPtr& b : {genesis, b2, b3}) {
        auto back = reopened->getBlock(b->getHash());
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->toProtoString(true), b->toProtoString(true));
    }
    EXPECT_EQ(hashesOf(reopened->getHighestBlocks()), std::vector<std::string>{hex(b3)});
    EXPECT_EQ(hashesOf(reopened->getMaxIndexBlock()), std::vector<std::string>{hex(b3)});
    // Reopening a seeded store must neither reseed it nor log a new block.
    EXPECT_FALSE(log.contains("storage new block"));
}

TEST_F(LedgerTest, AnotherChainsStoreStopsTheProcess) {
    // With this style gtest re-executes the test binary for the death statement instead of forking
    // a process that is already running threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    {
        // Seeds the directory with this chain's genesis and closes it again.
        auto ledger = levelLedger(dir.path, genesis);
    }
    auto otherGenesis = testutil::makeGenesis(key.get(), c_genesisTime, "another chain");
    // The same directory, as if both chains' hashes shared their first digits.
    auto factory = std::make_unique<DBFactory>(DatabaseKind::LevelDB, db::DatabasePaths(dir.path, genesis->getHash()));
    EXPECT_DEATH(
        {
            factory->create();
            Ledger ledger(otherGenesis, std::move(factory));
        },
        "The database is already used by another chain");
}

TEST_F(LedgerTest, CompetingBlocksAreListedInStorageOrder) {
    testutil::LogCapture log;
    db::DatabaseFace* raw = nullptr;
    auto ledger = memoryLedger(&raw);
    // The port becomes the prefix of the ledger's log lines, checked in the last expectation.
    ledger->setNodePort(30303);
    const BlockPtr parent = makeBlock(key.get(), genesis, 4, 2);
    // Same parent, height and index; the last two arguments differ, so the two hashes differ.
    BlockPtr first = makeBlock(key.get(), parent, 5, 3, 1, "a");
    BlockPtr second = makeBlock(key.get(), parent, 5, 3, 2, "b");
    // Store the greater hash first so that storage order is not hash order.
    if (first->getHash() < second->getHash()) std::swap(first, second);

    ASSERT_TRUE(ledger->storageNewBlock(parent));
    ASSERT_TRUE(ledger->storageNewBlock(first));
    ASSERT_TRUE(ledger->storageNewBlock(second));

    const std::vector<std::string> expected{hex(first), hex(second)};
    EXPECT_EQ(hashesOf(ledger->getBlock(uint64_t{5})), expected);
    EXPECT_EQ(hashesOf(ledger->getBlockByIndex(3)), expected);
    // A raw list is the hashes' 64-digit hex strings joined with no separator, appended in storage
    // order.
    EXPECT_EQ(raw->lookup("h5"), hex(first) + hex(second));
    EXPECT_EQ(raw->lookup("i3"), hex(first) + hex(second));
    // A height with no list gives an empty vector rather than an error.
    EXPECT_TRUE(ledger->getBlock(uint64_t{6}).empty());
    EXPECT_TRUE(log.contains("30303 🔗 storage new block" + first->info()))
        << ::testing::PrintToString(log.lines());
}

TEST_F(LedgerTest, ListedHashWithoutRecordIsSkipped) {
    db::DatabaseFace* raw = nullptr;
    auto ledger = memoryLedger(&raw);
    // One entry for which no "H" record exists, then genesis, then a 3-character tail too short to
    // be a hash; only genesis may come back.
    raw->insert("h1", std::string(64, 'e') + hex(genesis) + "abc");  // unknown hash, genesis, a torn tail
    EXPECT_EQ(hashesOf(ledger->getBlock(uint64_t{1})), std::vector<std::string>{hex(genesis)});
    // Looking up a hash with no record returns nullptr.
    EXPECT_EQ(ledger->getBlock(bytes<32>(std::string(64, 'e'))), nullptr);
}

// One parent-rule case; the deltas are applied to a parent at height 3 and index 2.
struct Refusal {
    const char* name;
    bool parentStored;
    int64_t heightDelta;  // block height - parent height
    int64_t indexDelta;   // block index - parent index
    int64_t after;        // block timestamp - parent timestamp
    bool stored;
};

class LedgerParentRules : public LedgerTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(LedgerParentRules, StoreOrRefuse) {
    const Refusal& c = GetParam();
    testutil::LogCapture log;
    db::DatabaseFace* raw = nullptr;
    auto ledger = memoryLedger(&raw);
    const BlockPtr parent = makeBlock(key.get(), genesis, 3, 2);
    if (c.parentStored) {
        ASSERT_TRUE(ledger->storageNewBlock(parent));
    }
    // Taken after the parent is stored, so a refusal must leave exactly that state: no store
    // writes and no log lines.
    const auto before = snapshot(raw);
    const auto logBefore = log.lines();

    // For example, HeightSkipsSlots builds height 3 + 9 = 12, index 2 + 1 = 3, timestamp one after
    // the parent's.
    auto block = makeBlock(key.get(), parent, parent->getHeight() + c.heightDelta,
                           parent->getIndex() + c.indexDelta, c.after);
    EXPECT_EQ(ledger->storageNewBlock(block), c.stored);
    if (!c.stored) {
        EXPECT_EQ(snapshot(raw), before);
        EXPECT_EQ(log.lines(), logBefore);
        // A refused block leaves the index at the parent's 2, or at genesis's 1 when the parent
        // was never stored.
        EXPECT_EQ(ledger->ledgerIndex(), c.parentStored ? 2u : 1u);
    } else {
        EXPECT_TRUE(ledger->blockExist(block->getHash()));
    }
}

// Taken together, the cases require a stored parent, an index exactly one above it and a strictly
// later timestamp. The height may equal the parent's or jump ahead, but may not fall below it.
INSTANTIATE_TEST_SUITE_P(
    Cases, LedgerParentRules,
    ::testing::Values(Refusal{"UnknownParent", false, 1, 1, 1, false},
                      Refusal{"EqualTimestamp", true, 1, 1, 0, false},
                      Refusal{"EarlierTimestamp", true, 1, 1, -1, false},
                      Refusal{"IndexPlusTwo", true, 1, 2, 1, false},
                      Refusal{"SameIndex", true, 1, 0, 1, false},
                      Refusal{"LowerHeight", true, -1, 1, 1, false},
                      Refusal{"SameHeight", true, 0, 1, 1, true},
                      Refusal{"HeightSkipsSlots", true, 9, 1, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LedgerTest, StoringTwiceChangesNothing) {
    db::DatabaseFace* raw = nullptr;
    auto ledger = memoryLedger(&raw);
    auto block = makeChild(key.get(), genesis);
    ASSERT_TRUE(ledger->storageNewBlock(block));
    const auto before = snapshot(raw);
    // Storing a known block again reports success and writes nothing; the same holds for genesis,
    // which was only seeded.
    EXPECT_TRUE(ledger->storageNewBlock(block));
    EXPECT_TRUE(ledger->storageNewBlock(genesis));
    EXPECT_EQ(snapshot(raw), before);
}

TEST_F(LedgerTest, LowerBlockDoesNotLowerTheCounters) {
    db::DatabaseFace* raw = nullptr;
    auto ledger = memoryLedger(&raw);
    // The branch reaches height 0xff at index 2; low later adds height 3 at the same index 2.
    auto high = makeBlock(key.get(), genesis, 0xff, 2);
    auto highChild = makeBlock(key.get(), high, 0x100, 3);
    auto low = makeBlock(key.get(), genesis, 3, 2);
    ASSERT_TRUE(ledger->storageNewBlock(high));
    ASSERT_TRUE(ledger->storageNewBlock(highChild));
    ASSERT_TRUE(ledger->storageNewBlock(low));

    EXPECT_EQ(ledger->ledgerHeight(), 0x100u);
    EXPECT_EQ(ledger->ledgerIndex(), 3u);
    // Counters keep the maxima and are written as unprefixed hex, so "100" is 0x100 and the
    // height-255 list lives under "hff".
    EXPECT_EQ(raw->lookup("LatestHeight"), "100");
    EXPECT_EQ(raw->lookup("LatestIndex"), "3");
    EXPECT_EQ(raw->lookup("hff"), hex(high));
    EXPECT_EQ(hashesOf(ledger->getHighestBlocks()), std::vector<std::string>{hex(highChild)});
    // The index-2 list keeps storage order, high before low, even though low is lower.
    EXPECT_EQ(hashesOf(ledger->getBlockByIndex(2)), (std::vector<std::string>{hex(high), hex(low)}));
}

// Delegates to a memory store but refuses every commit after the first.
class CommitFailsAfterGenesis : public db::MemoryDB {
public:
    // commits_ counts before comparing, so the first commit, made while the ledger seeds genesis,
    // goes through. Every later commit throws a DatabaseError carrying the comment text.
    void commit(std::unique_ptr<db::WriteBatchFace> batch) override {
        if (commits_++ > 0) BOOST_THROW_EXCEPTION(db::DatabaseError() << core::tag_comment("disk on fire"));
        MemoryDB::commit(std::move(batch));
    }

private:
    int commits_ = 0;
};

TEST_F(LedgerTest, FailedCommitEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The failing store is passed first, in the position of the blocks store, the same store whose
    // lists the concurrent test reads back.
    auto factory = std::make_unique<DBFactory>(DatabaseKind::MemoryDB, db::DatabasePaths("/unused", {}),
                                               std::make_unique<CommitFailsAfterGenesis>(),
                                               std::make_unique<db::MemoryDB>());
    Ledger ledger(genesis, std::move(factory));
    auto block = makeChild(key.get(), genesis);
    // The process must exit with code 255 after logging the database error with its comment,
    // followed by the bombing-out message.
    EXPECT_EXIT(ledger.storageNewBlock(block), ::testing::ExitedWithCode(255),
                "Error writing to blockchain database: .*disk on fire.*"
                "Fail writing to blockchain database. Bombing out.");
}

// A memory store whose list reads dawdle, so that two unserialised stores
// would both read a list before either writes it back.
class SlowListReads : public db::MemoryDB {
public:
    std::string lookup(std::string key) const override {
        // Only the height ("h") and index ("i") list reads are delayed, widening the
        // read-extend-write window; block records under uppercase "H" are read at full speed.
        if (!key.empty() && (key[0] == 'h' || key[0] == 'i'))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        return MemoryDB::lookup(key);
    }
};

// Blocks of one height and index stored from two threads at once must each be
// listed exactly once: the list is read, extended and written back.
TEST_F(LedgerTest, ConcurrentStoresListEveryBlockOnce) {
    constexpr int c_perThread = 40;
    auto slow = std::make_unique<SlowListReads>();
    db::DatabaseFace* raw = slow.get();
    auto ledger = std::make_unique<Ledger>(
        genesis, std::make_unique<DBFactory>(DatabaseKind::MemoryDB, db::DatabasePaths("/unused", {}),
                                             std::move(slow), std::make_unique<db::MemoryDB>()));
    std::vector<BlockPtr> blocks[2];
    for (int t = 0; t < 2; ++t)
        for (int i = 0; i < c_perThread; ++i)
            blocks[t].push_back(makeBlock(key.get(), genesis, 2, 2, 1, std::to_string(t) + "/" + std::to_string(i)));

    // A barrier: each thread spins until both have arrived, so their stores overlap instead of
    // running one after the other.
    std::atomic<int> ready{0};
    auto store = [&](int t) {
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
        for (const auto& b : blocks[t]) EXPECT_TRUE(ledger->storageNewBlock(b));
    };
    std::thread a(store, 0), b(store, 1);
    a.join();
    b.join();

    for (const std::string key : {"h2", "i2"}) {
        const std::string list = raw->lookup(key);
        // 80 hashes of 64 digits make 5120 characters; any lost or duplicated entry changes the
        // length.
        ASSERT_EQ(list.size(), 64u * 2 * c_perThread) << key;
        for (const auto& group : blocks)
            for (const auto& block : group) {
                auto pos = list.find(hex(block));
                ASSERT_NE(pos, std::string::npos);
                // A match not at a multiple of 64 would straddle two entries rather than be one.
                EXPECT_EQ(pos % 64, 0u);
                EXPECT_EQ(list.find(hex(block), pos + 64), std::string::npos);
            }
    }
    // All 80 blocks share the greatest index, 2; genesis, at index 1, is not among them.
    EXPECT_EQ(ledger->getMaxIndexBlock().size(), 2u * c_perThread);
}

}  // namespace
}  // namespace dev::core
