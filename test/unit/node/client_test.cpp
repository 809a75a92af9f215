// Node core glue on a real, unstarted node (memory database, system-chosen
// ports): its own proposal is stored and announced, or gives its items back
// to the pools; two stored blocks at one slot are punished and broadcast.
#include "core/client.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "core/blockchain.h"
#include "core/genesis.h"
#include "core/ledger.h"
#include "p2p/host.h"
#include "utils/utils.h"

namespace dev::core {
namespace {

using namespace std::chrono_literals;
namespace fs = boost::filesystem;

// See fetcher_test.cpp: a fixed TZ keeps glibc from re-reading the zone on
// every log line of every thread.
[[maybe_unused]] const bool c_tzFixed = [] { return setenv("TZ", "UTC", 0) == 0; }();

// Fixture running one real Client whose Host is never started. A background thread empties the
// Host's announcement and punishment channels into vectors that the tests inspect.
class ClientTest : public ::testing::Test {
protected:
    // Each fixture gets its own temporary directory. The keystore folder must exist before the
    // Keystore below writes the key files into it, and the Client is then pointed at that same
    // folder and key.
    ClientTest() : dir_(fs::temp_directory_path() / fs::unique_path("qm-client-%%%%-%%%%")) {
        fs::create_directories(dir_ / "keystore");
        key_.reset(crypto::newKey());
        crypto::Keystore keystore(key_.get(), dir_ / "keystore");  // creates the key files
        Genesis::Meta meta;
        meta.blockTime = 1;
        meta.timestamp = utils::nowSecondTimestamp() - 100;
        meta.allocVotes.push_back(std::make_shared<Vote>(key_.get()));  // this node proposes slot 2
        client_ = std::make_shared<Client>(0, 0, false, "127.0.0.1", 0, key_.get(), dir_ / "keystore", dir_,
                                           Genesis(meta, key_.get()), db::DatabaseKind::MemoryDB, 100);
        // The Host is not started: take what the node core hands it.
        drain_ = std::thread([this, host = client_->getHost()] {
            // Each pass waits up to 5 ms on each channel in turn, so neither channel holds up the
            // other for long, and the loop sees done_ within about 10 ms.
            while (!done_.load()) {
                std::shared_ptr<Blockheader> header;
                if (host->blockInvBroadcasts.popFor(header, 5ms) == utils::ChannelStatus::success) {
                    // Held while appending because the test thread reads these vectors through
                    // count() and under its own lock.
                    std::lock_guard<std::mutex> lock(mutex_);
                    announced_.push_back(header);
                }
                std::shared_ptr<Punish> punish;
                if (host->punishBroadcasts.popFor(punish, 5ms) == utils::ChannelStatus::success) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    punishes_.push_back(punish);
                }
            }
        });
    }
    // Order matters here. The drain thread holds its own reference to the Host, so it is joined
    // first, which ends its pops before shutdown. The directory is removed only after the Client
    // that was given it has been released.
    ~ClientTest() override {
        done_.store(true);
        drain_.join();
        client_->shutdown();
        client_.reset();
        fs::remove_all(dir_);
    }

    // Pools a distinct transaction: the tag in the first data byte makes each sealed transaction
    // differ, and an add the pool refuses is recorded as a test failure.
    std::shared_ptr<Transaction> pooledTx(uint8_t tag) {
        auto tx = std::make_shared<Transaction>();
        utils::bytes<64> data;
        data[0] = tag;
        tx->setData(data);
        tx->seal(key_.get());
        EXPECT_TRUE(client_->getBlockchain()->getTransactionPool()->addItem(tx));
        return tx;
    }
    // Builds, without storing, a child of parent at the next index and the given slot, one second
    // later. The extra data lets two children with the same parent and slot have different hashes.
    std::shared_ptr<Block> blockOn(const std::shared_ptr<Block>& parent, uint64_t height, const std::string& extra) {
        Blockheader header(height, parent->getIndex() + 1, key_->getPublicKey());
        header.setParentHash(parent->getHash());
        header.setTimestamp(parent->getTimestamp() + 1);
        header.setExtraData(extra);
        auto block = std::make_shared<Block>(header);
        block->seal(key_.get());
        return block;
    }
    template <typename T>
    size_t count(const std::vector<T>& v) {
        std::lock_guard<std::mutex> lock(mutex_);
        return v.size();
    }
    // Polls every 2 ms for up to 5 s, then checks once more after the deadline, so a predicate
    // that turns true late still passes.
    bool waitFor(const std::function<bool()>& pred) {
        for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
            if (pred()) return true;
            std::this_thread::sleep_for(2ms);
        }
        return pred();
    }

    fs::path dir_;
    std::unique_ptr<crypto::KeyFace> key_;
    std::shared_ptr<Client> client_;
    std::atomic<bool> done_{false};
    std::mutex mutex_;
    std::vector<std::shared_ptr<Blockheader>> announced_;  // guarded by mutex_
    std::vector<std::shared_ptr<Punish>> punishes_;        // guarded by mutex_
    // Started last in the constructor and joined in the destructor body, so it never runs while
    // the vectors and mutex it uses are unbuilt or destroyed.
    std::thread drain_;
};

TEST_F(ClientTest, OwnProposalIsStoredAndAnnouncedOrGivesItsItemsBack) {
    auto* txPool = client_->getBlockchain()->getTransactionPool();
    auto* ledger = client_->getBlockchain()->getLedger();

    // Slot 50 is not this node's: the block cannot be stored.
    pooledTx(1);
    pooledTx(2);
    client_->proposeNewBlock(50);
    // Only the genesis at index 1 is in the ledger, and both transactions are back in the pool.
    EXPECT_EQ(ledger->ledgerIndex(), 1u);
    EXPECT_EQ(txPool->size(), 2u);
    EXPECT_EQ(count(announced_), 0u);

    // Slot 2 is: stored with both transactions, then announced.
    client_->proposeNewBlock(2);
    ASSERT_EQ(ledger->ledgerIndex(), 2u);
    // getBlockByIndex returns every block at an index; its front is taken as the block just
    // proposed.
    auto stored = ledger->getBlockByIndex(2).front();
    EXPECT_EQ(stored->getTransactions().size(), 2u);
    EXPECT_EQ(txPool->size(), 0u);
    // The announcement reaches the drain thread asynchronously, so it is awaited rather than read
    // at once.
    ASSERT_TRUE(waitFor([&] { return count(announced_) == 1; }));
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(announced_.front()->getHash(), stored->getHash());
}

TEST_F(ClientTest, TwoBlocksAtOneSlotArePunishedOnEveryCheck) {
    auto* ledger = client_->getBlockchain()->getLedger();
    auto genesis = ledger->getBlockByIndex(1).front();
    // An empty slot, and then a slot with a single stored block, both leave the punish pool empty.
    client_->punishCheck(7);
    ASSERT_TRUE(ledger->storageNewBlock(blockOn(genesis, 7, "a")));
    client_->punishCheck(7);
    EXPECT_EQ(client_->getBlockchain()->getPunishPool()->size(), 0u);

    // Same parent, same slot 7, differing only in extra data: two blocks now share index 2 and
    // slot 7.
    ASSERT_TRUE(ledger->storageNewBlock(blockOn(genesis, 7, "b")));
    client_->punishCheck(7);
    ASSERT_TRUE(waitFor([&] { return count(punishes_) == 1; }));
    auto atSeven = ledger->getBlock(uint64_t{7});
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto& p = *punishes_.front();
        EXPECT_EQ(p.getHeight(), 7u);
        ASSERT_EQ(p.getEvidence().size(), 2u);
        // The evidence lists the two blocks in the order the ledger returns them for slot 7.
        EXPECT_EQ(p.getEvidence()[0].key, atSeven[0]->getHash());
        EXPECT_EQ(p.getEvidence()[1].key, atSeven[1]->getHash());
    }
    EXPECT_EQ(client_->getBlockchain()->getPunishPool()->size(), 1u);

    // A later check at the same slot broadcasts again; only that second broadcast is checked, not
    // the pool size.
    client_->punishCheck(7);
    EXPECT_TRUE(waitFor([&] { return count(punishes_) == 2; }));
}

TEST_F(ClientTest, LocalTransactionsAreRefusedOnceTheNodeShutsDown) {
    // The fixture destructor calls shutdown again, so a second call after this one must be
    // harmless.
    client_->shutdown();
    auto tx = std::make_shared<Transaction>();
    tx->seal(key_.get());
    EXPECT_FALSE(client_->submitTransaction(tx));
}

}  // namespace
}  // namespace dev::core
