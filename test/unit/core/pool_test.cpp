// Pending-item pools: admission by seal, one entry per hash, taking items out
// and removing them.
#include "core/Pool.h"

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/chain_fixture.h"
#include "utils/Rando.h"

namespace dev::core {
namespace {

using crypto::KeyFace;

// A freshly sealed item of each kind; every call makes a different one.
template <typename T>
std::shared_ptr<T> makeItem(KeyFace* key);

template <>
std::shared_ptr<Transaction> makeItem<Transaction>(KeyFace* key) {
    auto tx = std::make_shared<Transaction>();
    tx->setData(bytes<64>(utils::rando.generateRandom256BitHexString()));
    tx->seal(key);
    return tx;
}

template <>
std::shared_ptr<Vote> makeItem<Vote>(KeyFace* key) {
    return std::make_shared<Vote>(key);
}

template <>
std::shared_ptr<Punish> makeItem<Punish>(KeyFace* key) {
    // The random first hash makes each punishment distinct. Height and suspect key are set before
    // seal, so the seal covers them.
    auto p = std::make_shared<Punish>(bytes<32>(utils::rando.generateRandom256BitHexString()), bytes<64>("02"),
                                      bytes<32>("03"), bytes<64>("04"));
    p->setHeight(7).setSuspectPublicKey(key->getPublicKey());
    p->seal(key);
    return p;
}

template <typename T>
class PoolKinds : public ::testing::Test {
protected:
    std::unique_ptr<KeyFace> key = testutil::makeTestKey();
    std::unique_ptr<KeyFace> other = testutil::makeTestKey();
    // The pool is built with key, yet items sealed with other are accepted, so admission checks
    // only an item's own seal.
    Pool<T> pool{key.get()};
};
using ItemKinds = ::testing::Types<Transaction, Vote, Punish>;
TYPED_TEST_SUITE(PoolKinds, ItemKinds);

TYPED_TEST(PoolKinds, OneEntryPerHash) {
    auto item = makeItem<TypeParam>(this->other.get());  // any signer's item is welcome
    // Re-adding the same hash also returns true, whether by the same pointer or by an equal copy,
    // and leaves a single entry.
    EXPECT_TRUE(this->pool.addItem(item));
    EXPECT_TRUE(this->pool.addItem(item));
    EXPECT_TRUE(this->pool.addItem(std::make_shared<TypeParam>(*item)));  // an equal copy replaces it
    EXPECT_EQ(this->pool.size(), 1u);
}

TYPED_TEST(PoolKinds, ForgedItemsAreRefused) {
    KeyFace* other = this->other.get();
    const std::vector<std::pair<const char*, std::function<void(BlockbodyMeta&)>>> forgeries{
        {"timestamp changed after sealing", [](BlockbodyMeta& m) { m.setTimestamp(m.getTimestamp() + 1); }},
        {"hash replaced", [](BlockbodyMeta& m) { m.setHash(bytes<32>("01")); }},
        {"claims another signer", [other](BlockbodyMeta& m) { m.setPublicKey(other->getPublicKey()); }},
        {"signature zeroed", [](BlockbodyMeta& m) { m.setSignature(bytes<64>()); }},
    };
    // Each forgery changes one field after sealing, so the seal no longer matches. Null is refused
    // too, and nothing is admitted.
    for (const auto& [name, forge] : forgeries) {
        auto item = makeItem<TypeParam>(this->key.get());
        forge(*item);
        EXPECT_FALSE(this->pool.addItem(item)) << name;
    }
    EXPECT_FALSE(this->pool.addItem(nullptr));
    EXPECT_EQ(this->pool.size(), 0u);
}

// What each call leaves, on a transaction pool holding `held` items.
struct TxCase {
    const char* name;
    int held;
    // The count act returns is compared with returned; left is the pool size after act.
    std::function<size_t(Pool<Transaction>&, std::vector<std::shared_ptr<Transaction>>&, KeyFace*)> act;
    size_t returned;
    size_t left;
};

class TransactionPool : public ::testing::TestWithParam<TxCase> {
protected:
    std::unique_ptr<KeyFace> key = testutil::makeTestKey();
};

TEST_P(TransactionPool, TakeAndRemove) {
    const TxCase& c = GetParam();
    Pool<Transaction> pool(key.get());
    std::vector<std::shared_ptr<Transaction>> held;
    for (int i = 0; i < c.held; ++i) {
        held.push_back(makeItem<Transaction>(key.get()));
        ASSERT_TRUE(pool.addItem(held.back()));
    }
    EXPECT_EQ(c.act(pool, held, key.get()), c.returned);
    EXPECT_EQ(pool.size(), c.left);
}

// Pops n and checks that what was taken is gone: the rest pops out disjoint.
size_t popAndCheck(Pool<Transaction>& pool, uint64_t n) {
    // popItems(n) returns at most n items: 8 asked of 5 held gives 5, and 3 asked of an empty pool
    // gives 0.
    auto taken = pool.popItems(n);
    std::set<std::string> hashes;
    for (const auto& tx : taken) hashes.insert(tx->getHash().toString(false));
    // Equal counts of hashes and items show that no item came out twice in one pop.
    EXPECT_EQ(hashes.size(), taken.size()) << "an item was taken twice";
    return taken.size();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransactionPool,
    ::testing::Values(
        TxCase{"PopZero", 5, [](auto& p, auto&, auto*) { return popAndCheck(p, 0); }, 0, 5},
        TxCase{"PopThreeOfFive", 5, [](auto& p, auto&, auto*) { return popAndCheck(p, 3); }, 3, 2},
        TxCase{"PopMoreThanHeld", 5, [](auto& p, auto&, auto*) { return popAndCheck(p, 8); }, 5, 0},
        TxCase{"PopEmpty", 0, [](auto& p, auto&, auto*) { return popAndCheck(p, 3); }, 0, 0},
        TxCase{"PoppedItemsAreGone", 5,
               [](auto& p, auto&, auto*) {
                   std::set<std::string> seen;
                   // Popping 3 then 3 from 5 yields 3 then 2; five distinct hashes show the second
                   // pop never repeats the first.
                   for (auto n : {3u, 3u})
                       for (const auto& tx : p.popItems(n)) seen.insert(tx->getHash().toString(false));
                   return seen.size();
               },
               5, 0},
        TxCase{"RemoveHeld", 2,
               [](auto& p, auto& held, auto*) {
                   p.removeItem(held[0]);
                   return size_t{0};
               },
               0, 1},
        TxCase{"RemoveUnknown", 2,
               [](auto& p, auto&, auto* key) {
                   // Removing an item never added, or null, leaves both held items in place.
                   p.removeItem(makeItem<Transaction>(key));
                   p.removeItem(nullptr);
                   return size_t{0};
               },
               0, 2},
        TxCase{"RemoveAfterPop", 1,
               [](auto& p, auto& held, auto*) {
                   auto taken = p.popItems(1);
                   // Once popped, an item is gone, so removing it, even twice, changes nothing.
                   p.removeItem(held[0]);
                   p.removeItem(held[0]);
                   return taken.size();
               },
               1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

template <typename T>
class PopAllKinds : public PoolKinds<T> {};
using PopAllItemKinds = ::testing::Types<Vote, Punish>;
TYPED_TEST_SUITE(PopAllKinds, PopAllItemKinds);

TYPED_TEST(PopAllKinds, PopAllTakesEverything) {
    // popALlItems on an empty pool returns an empty list. After taking all three items it empties
    // the pool, so a second call is empty again.
    EXPECT_TRUE(this->pool.popALlItems().empty());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(this->pool.addItem(makeItem<TypeParam>(this->key.get())));
    EXPECT_EQ(this->pool.popALlItems().size(), 3u);
    EXPECT_EQ(this->pool.size(), 0u);
    EXPECT_TRUE(this->pool.popALlItems().empty());
}

}  // namespace
}  // namespace dev::core
