// Seal engine: slot clock, proposer order, round changes, election of later
// rounds, checks of incoming blocks, proposals. The clock is a ManualClock, so
// slots pass when a test says so.
#include "core/SealEngine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <glog/logging.h>
#include <gtest/gtest.h>

#include "core/Block.h"
#include "core/Pool.h"
#include "core/genesis.h"
#include "core/ledger.h"
#include "db/DBFactory.h"
#include "utils/utils.h"
#include "testutil/log_capture.h"

namespace dev::core {
namespace {

using crypto::KeyFace;
using utils::Channel;
using VotePtr = std::shared_ptr<Vote>;
using BlockPtr = std::shared_ptr<Block>;

constexpr uint64_t c_genesisTime = 1600000000;  // seconds
constexpr int32_t c_blockTime = 10;
constexpr auto c_wait = std::chrono::seconds(10);  // upper bound for an expected event

int64_t slotStartMicros(uint64_t slot) {
    return static_cast<int64_t>(c_genesisTime + (slot - 1) * c_blockTime) * 1000000;
}

std::unique_ptr<KeyFace> makeKey() {
    std::unique_ptr<KeyFace> key(crypto::newKey());
    EXPECT_TRUE(key->randomInit());
    return key;
}

// A 64-digit number, so that string order is numeric order.
std::string number(uint64_t n) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(n));
    return std::string(48, '0') + buf;
}

VotePtr makeVote(KeyFace* key, uint64_t n) {
    auto vote = std::make_shared<Vote>(key);
    vote->setNumber(number(n));
    vote->seal(key);
    return vote;
}

BlockPtr makeBlock(const BlockPtr& parent, uint64_t height, KeyFace* proposer, std::vector<VotePtr> votes = {}) {
    Blockheader header(height, parent->getIndex() + 1, proposer->getPublicKey());
    header.setParentHash(parent->getHash());
    header.setTimestamp(parent->getTimestamp() + 1);
    auto block = std::make_shared<Block>(header);
    block->setVotes(votes);
    block->seal(proposer);
    return block;
}

// One node's engine on a memory ledger seeded with a genesis block holding
// `genesisVotes` in the given (member) order.
class Node {
public:
    Node(const std::vector<VotePtr>& genesisVotes, KeyFace* nodeKey, uint32_t blockTxLimit = 8192)
        : txPool(nodeKey), votePool(nodeKey), punishPool(nodeKey) {
        Genesis::Meta meta;
        meta.blockTime = c_blockTime;
        meta.timestamp = c_genesisTime;
        meta.allocVotes = genesisVotes;
        genesis = Genesis(meta, nodeKey).toGenesisBlock();
        auto factory = std::make_unique<db::DBFactory>(db::DatabaseKind::MemoryDB,
                                                       db::DatabasePaths("/nonexistent", genesis->getHash()));
        factory->create();
        ledger = std::make_unique<Ledger>(genesis, std::move(factory));
        clock = std::make_shared<ManualClock>(slotStartMicros(1) - 1);
        engine = std::make_unique<SealEngine>(ledger.get(), nodeKey, blockTxLimit, &proposeCh, &voteCh, &txPool,
                                              &votePool, &punishPool, c_blockTime, &status, &stop, clock);
        engine->setPollInterval(std::chrono::milliseconds(1));
    }
    ~Node() {
        engine.reset();
        proposeCh.close();
        voteCh.close();
        if (drainer.joinable()) drainer.join();
    }

    // Takes every vote trigger on a thread of its own (for tests that change
    // rounds directly).
    void drainVoteTriggers() {
        drainer = std::thread([this] {
            bool v;
            while (voteCh.pop(v)) ++voteTriggers;
        });
    }
    void setSlot(uint64_t slot) { clock->setMicros(slotStartMicros(slot)); }
    // Moves the clock to `slot` and waits until the slot clock got there.
    bool reachSlot(uint64_t slot) {
        setSlot(slot);
        return waitFor([&] { return engine->currentSlot() == slot; });
    }
    template <typename P>
    static bool waitFor(P done) {
        const auto deadline = std::chrono::steady_clock::now() + c_wait;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    bool popVoteTrigger() {
        bool v;
        return voteCh.popFor(v, c_wait) == utils::ChannelStatus::success;
    }
    uint64_t popProposal() {
        uint64_t slot = 0;
        EXPECT_EQ(proposeCh.popFor(slot, c_wait), utils::ChannelStatus::success);
        return slot;
    }
    std::vector<std::string> proposerNumbers() const {
        std::vector<std::string> out;
        for (const auto& v : engine->proposers()) out.push_back(v->getNumber());
        return out;
    }

    BlockPtr genesis;
    std::unique_ptr<Ledger> ledger;
    Pool<Transaction> txPool;
    Pool<Vote> votePool;
    Pool<Punish> punishPool;
    Channel<uint64_t> proposeCh;
    Channel<bool> voteCh;
    AtomicSyncStatus status{Synced};
    std::atomic<bool> stop{false};
    std::shared_ptr<ManualClock> clock;
    std::atomic<int> voteTriggers{0};
    std::thread drainer;
    std::unique_ptr<SealEngine> engine;
};

std::vector<std::string> numbers(std::initializer_list<uint64_t> ns) {
    std::vector<std::string> out;
    for (auto n : ns) out.push_back(number(n));
    return out;
}

class SealEngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (int i = 0; i < 40; ++i) keys_.push_back(makeKey());
        outsider_ = makeKey();
    }
    static void TearDownTestSuite() {
        keys_.clear();
        outsider_.reset();
    }
    static KeyFace* key(size_t i) { return keys_[i].get(); }
    static KeyFace* outsider() { return outsider_.get(); }

    // Four founding votes in member order v0..v3, numbers 30, 10, 40, 20: the
    // number order (v1, v3, v0, v2) differs from the member order.
    static std::vector<VotePtr> fourGenesisVotes() {
        const uint64_t ns[] = {30, 10, 40, 20};
        std::vector<VotePtr> votes;
        for (size_t i = 0; i < 4; ++i) votes.push_back(makeVote(key(i), ns[i]));
        return votes;
    }

    static std::vector<std::unique_ptr<KeyFace>> keys_;
    static std::unique_ptr<KeyFace> outsider_;
};
std::vector<std::unique_ptr<KeyFace>> SealEngineTest::keys_;
std::unique_ptr<KeyFace> SealEngineTest::outsider_;

TEST_F(SealEngineTest, SlotCounterFollowsTheClockAndCatchesUp) {
    Node node({makeVote(key(0), 1)}, key(0));
    struct Step {
        int64_t micros;
        uint64_t slot;
    };
    const int64_t bt = int64_t{c_blockTime} * 1000000;
    const Step steps[] = {
        {slotStartMicros(1) - 1, 0},       // before genesis
        {slotStartMicros(1), 1},           // the genesis slot
        {slotStartMicros(1) + bt - 1, 1},  // last microsecond of slot 1
        {slotStartMicros(1) + bt, 2},
        {slotStartMicros(1) + 10 * bt, 11},  // a late start passes every earlier deadline at once
    };
    for (const auto& s : steps) {
        node.clock->setMicros(s.micros);
        EXPECT_TRUE(Node::waitFor([&] { return node.engine->currentSlot() == s.slot; }))
            << "at " << s.micros << " want slot " << s.slot << ", have " << node.engine->currentSlot();
    }
}

TEST_F(SealEngineTest, GenesisVotesOwnRoundTwoInMemberOrder) {
    Node node(fourGenesisVotes(), outsider());
    EXPECT_EQ(node.proposerNumbers(), numbers({30, 10, 40, 20}));
    // Slot s of round 2 (slots 2..5) belongs to member s - 2 and nobody else.
    for (uint64_t slot = 2; slot <= 5; ++slot) {
        for (size_t member = 0; member < 4; ++member) {
            auto block = makeBlock(node.genesis, slot, key(member));
            const BlockCheck want = member == slot - 2 ? BlockValid : WrongProposer;
            EXPECT_EQ(node.engine->validateNewBlockProposer(block), want) << "slot " << slot << " member " << member;
        }
    }
}

// The node with the lowest number (member 1) proposes in slot 3 of round 2
// (member order), then first in rounds 3 and 4, whose lists are the same votes
// sorted by number.
TEST_F(SealEngineTest, ConsensusLoopProposesInOwnSlotAndChangesRounds) {
    Node node(fourGenesisVotes(), key(1));
    node.setSlot(1);
    node.engine->startConsensus();
    // Only the genesis block is stored but slot 2 has not begun: wait for it.
    ASSERT_TRUE(Node::waitFor([&] { return node.status.load() == Unsynced; }));

    node.setSlot(2);
    ASSERT_TRUE(node.popVoteTrigger()) << "leaving Unsynced asks for a vote";
    EXPECT_EQ(node.status.load(), Synced);

    node.setSlot(3);
    EXPECT_EQ(node.popProposal(), 3u);

    struct Round {
        uint64_t firstSlot;
        std::vector<uint64_t> ends;
    };
    for (const Round& r : {Round{6, {1, 5}}, Round{10, {1, 5, 9}}}) {
        node.setSlot(r.firstSlot);
        ASSERT_TRUE(node.popVoteTrigger()) << "round starting at slot " << r.firstSlot;
        EXPECT_EQ(node.popProposal(), r.firstSlot);
        EXPECT_EQ(node.engine->roundEnds(), r.ends);
        EXPECT_EQ(node.proposerNumbers(), numbers({10, 20, 30, 40}));
        EXPECT_TRUE(node.engine->isProposer());
    }
}

// A proposer whose slot went by while it could not propose must still open the
// next round when the current one is over; otherwise it never proposes again.
TEST_F(SealEngineTest, ProposerThatMissedItsSlotMovesOnToTheNextRound) {
    std::vector<VotePtr> votes = {makeVote(key(0), 10), makeVote(key(1), 30), makeVote(key(2), 20),
                                  makeVote(key(3), 40)};
    Node node(votes, key(0));  // member 0 owns slot 2
    node.setSlot(1);
    node.engine->startConsensus();
    ASSERT_TRUE(Node::waitFor([&] { return node.status.load() == Unsynced; }));

    node.status.store(Syncing);  // busy fetching while its slot passes
    ASSERT_TRUE(node.reachSlot(2));
    ASSERT_TRUE(node.reachSlot(6));
    node.status.store(Synced);

    ASSERT_TRUE(node.popVoteTrigger()) << "no round change after a missed slot";
    EXPECT_EQ(node.engine->roundEnds(), (std::vector<uint64_t>{1, 5}));
    EXPECT_EQ(node.popProposal(), 6u) << "lowest number opens round 3";
}

// Votes sealed in round k elect round k + 5, lowest number first, one vote per
// node, at most 32. Every round here but the elected one has one proposer
// (member 0) and so one slot: round r is slot r up to round 7.
TEST_F(SealEngineTest, VotesOfARoundElectTheRoundFiveLater) {
    struct BlockVotes {
        uint64_t slot;
        std::vector<std::pair<size_t, uint64_t>> votes;  // (voter key, number)
    };
    std::vector<std::pair<size_t, uint64_t>> forty;
    for (size_t i = 0; i < 40; ++i) forty.push_back({i, (i * 17) % 40 + 1});  // 1..40, shuffled
    std::vector<std::string> lowest32;
    for (uint64_t n = 1; n <= 32; ++n) lowest32.push_back(number(n));

    struct Case {
        const char* name;
        std::vector<BlockVotes> chain;  // each block on the previous, the first on genesis
        std::vector<std::string> round7;
        std::vector<std::string> round8;
    };
    const std::vector<Case> cases = {
        {"round 3 elects round 8", {{3, {{1, 300}, {2, 100}}}}, numbers({5}), numbers({100, 300})},
        {"empty round 3 falls back to round 2",
         {{2, {{1, 300}, {2, 100}}}},
         numbers({100, 300}),
         numbers({100, 300})},
        {"only the source round's blocks count",
         {{2, {{3, 1}}}, {3, {{1, 300}, {2, 100}}}},
         numbers({1}),
         numbers({100, 300})},
        {"a node counts with its lowest number",
         {{3, {{1, 500}, {2, 300}, {1, 200}, {1, 400}}}},
         numbers({5}),
         numbers({200, 300})},
        {"forty voters give the 32 lowest", {{3, forty}}, numbers({5}), lowest32},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Node node({makeVote(key(0), 5)}, outsider());
        node.drainVoteTriggers();
        BlockPtr tip = node.genesis;
        for (const auto& b : c.chain) {
            std::vector<VotePtr> votes;
            for (const auto& [k, n] : b.votes) votes.push_back(makeVote(key(k), n));
            tip = makeBlock(tip, b.slot, key(0), votes);
            ASSERT_TRUE(node.ledger->storageNewBlock(tip));
        }
        for (int round = 3; round <= 7; ++round) node.engine->startNewRound();
        EXPECT_EQ(node.proposerNumbers(), c.round7);
        node.engine->startNewRound();
        EXPECT_EQ(node.proposerNumbers(), c.round8);
        std::set<std::string> distinctKeys;
        for (const auto& v : node.engine->proposers()) distinctKeys.insert(v->getPublicKey().toString(false));
        EXPECT_EQ(distinctKeys.size(), c.round8.size());
        EXPECT_TRUE(Node::waitFor([&] { return node.voteTriggers.load() == 6; })) << "one vote per round change";
    }
}

TEST_F(SealEngineTest, IncomingBlockMustComeFromItsSlotsProposer) {
    Node node(fourGenesisVotes(), outsider());
    testutil::LogCapture log;
    auto prefix = [](KeyFace* k) { return k->getPublicKey().toString(false).substr(0, 5); };
    struct Case {
        uint64_t height;
        KeyFace* signer;
        BlockCheck want;
        std::string line;  // ERROR line, empty for none
    };
    const std::vector<Case> cases = {
        {2, key(0), BlockValid, ""},
        {5, key(3), BlockValid, ""},
        {4, key(3), WrongProposer, "Incoming block height 4 is proposed by an another proposer:" + prefix(key(3))},
        {3, outsider(), WrongProposer, "Incoming block height 3 is proposed by a non-proposer:" + prefix(outsider())},
        {7, key(1), WrongProposer, "Incoming block height 7 is proposed by an another proposer:" + prefix(key(1))},
        {1, key(0), NotInRound, "Incoming block height 1 is not at this round"},
    };
    for (const auto& c : cases) {
        log.clear();
        auto block = makeBlock(node.genesis, c.height, c.signer);
        EXPECT_EQ(node.engine->validateNewBlockProposer(block), c.want) << "height " << c.height;
        EXPECT_EQ(node.engine->validateNewBlock(block), c.want == BlockValid) << "height " << c.height;
        if (c.line.empty()) {
            EXPECT_EQ(log.count(google::GLOG_ERROR, "Incoming block"), 0u);
        } else {
            EXPECT_EQ(log.count(google::GLOG_ERROR, c.line), 2u) << c.line;
        }
    }
}

TEST_F(SealEngineTest, WhileSyncingBlocksAheadAdvanceTheRoundsOneByOne) {
    Node node(fourGenesisVotes(), outsider());
    node.drainVoteTriggers();
    node.status.store(Syncing);
    struct Step {
        uint64_t height;
        std::vector<uint64_t> ends;
        uint64_t fastForward;
    };
    const Step steps[] = {
        {9, {1, 5}, 9},      // two rounds ahead: one round change
        {8, {1, 5}, 9},      // inside the new round
        {9, {1, 5}, 9},      // not above the fast-forward height
        {10, {1, 5, 9}, 10},  // beyond round 3
    };
    for (const auto& s : steps) {
        // Signed by a non-proposer: while syncing nobody asks.
        EXPECT_TRUE(node.engine->validateNewBlock(makeBlock(node.genesis, s.height, outsider())));
        EXPECT_EQ(node.engine->roundEnds(), s.ends) << "height " << s.height;
        EXPECT_EQ(node.engine->fastForwardHeight(), s.fastForward);
    }
    EXPECT_TRUE(Node::waitFor([&] { return node.voteTriggers.load() == 2; }));
    EXPECT_EQ(node.proposerNumbers(), numbers({10, 20, 30, 40}));
}

TEST_F(SealEngineTest, ProposalBuildsOnARandomBlockOfTheGreatestIndex) {
    Node node({makeVote(key(0), 1)}, key(0), /*blockTxLimit=*/2);
    node.engine->setLogTag(30303);
    auto a = makeBlock(node.genesis, 2, key(1));
    auto b = makeBlock(node.genesis, 3, key(2));
    ASSERT_TRUE(node.ledger->storageNewBlock(a));
    ASSERT_TRUE(node.ledger->storageNewBlock(b));

    for (int i = 0; i < 3; ++i) {
        auto tx = std::make_shared<Transaction>();
        tx->setData(bytes<64>(std::to_string(i + 1)));
        tx->seal(key(i));
        ASSERT_TRUE(node.txPool.addItem(tx));
    }
    ASSERT_TRUE(node.votePool.addItem(makeVote(key(3), 7)));
    ASSERT_TRUE(node.votePool.addItem(makeVote(key(4), 8)));
    auto punish = std::make_shared<Punish>(a->getHash(), a->getSignature(), b->getHash(), b->getSignature());
    punish->setHeight(2).setSuspectPublicKey(a->getProposerPubKey());
    punish->seal(key(5));
    ASSERT_TRUE(node.punishPool.addItem(punish));

    testutil::LogCapture log;
    auto first = node.engine->proposeNewBlock(4);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->getHeight(), 4u);
    EXPECT_EQ(first->getIndex(), 3u);
    EXPECT_EQ(first->getProposerPubKey(), key(0)->getPublicKey());
    EXPECT_EQ(first->getHeader()->getExtraData().size(), 64u);
    EXPECT_TRUE(first->verifySeal(key(0)));
    EXPECT_EQ(first->getTransactions().size(), 2u);
    EXPECT_EQ(first->getVotes().size(), 2u);
    EXPECT_EQ(first->getPunishes().size(), 1u);
    EXPECT_EQ(node.txPool.size(), 1u);
    EXPECT_EQ(node.votePool.size(), 0u);
    EXPECT_EQ(node.punishPool.size(), 0u);
    EXPECT_EQ(log.count(google::GLOG_INFO, "30303 🔨 proposed new block, height: 4, index: 3"), 1u);

    // Either fork may be chosen; after 64 proposals both have been.
    std::set<std::string> parents;
    for (int i = 0; i < 64; ++i) {
        auto p = node.engine->proposeNewBlock(4);
        ASSERT_TRUE(p->getParentHash() == a->getHash() || p->getParentHash() == b->getHash());
        parents.insert(p->getParentHash().toString(false));
    }
    EXPECT_EQ(parents.size(), 2u);

    EXPECT_EQ(node.engine->forkChoice({}), nullptr);
    EXPECT_EQ(node.engine->forkChoice({node.genesis})->getHash(), node.genesis->getHash());
}

TEST_F(SealEngineTest, StopEndsBothThreadsWhileTheyWait) {
    // System clock, genesis an hour away: the slot clock and the consensus
    // loop both sleep until then.
    Genesis::Meta meta;
    meta.blockTime = 3600;
    meta.timestamp = utils::nowSecondTimestamp() + 3600;
    meta.allocVotes = {makeVote(key(0), 1)};
    auto genesis = Genesis(meta, key(0)).toGenesisBlock();
    auto factory = std::make_unique<db::DBFactory>(db::DatabaseKind::MemoryDB,
                                                   db::DatabasePaths("/nonexistent", genesis->getHash()));
    factory->create();
    Ledger ledger(genesis, std::move(factory));
    Pool<Transaction> txs(key(0));
    Pool<Vote> votes(key(0));
    Pool<Punish> punishes(key(0));
    Channel<uint64_t> proposeCh;
    Channel<bool> voteCh;
    AtomicSyncStatus status{Synced};
    std::atomic<bool> stop{false};
    {
        SealEngine engine(&ledger, key(0), 10, &proposeCh, &voteCh, &txs, &votes, &punishes, 3600, &status, &stop);
        engine.startConsensus();
        EXPECT_EQ(engine.currentSlot(), 0u);
    }  // joins
    EXPECT_TRUE(stop.load());
}

}  // namespace
}  // namespace dev::core
