// Client: the node core. Owns every long-lived component of a running node
// (keystore, blockchain with its ledger, pools and seal engine, the Host, the
// block fetcher and the JSON-RPC server) and wires them together with
// channels. Its own threads:
//   - six intake threads, one per receive channel (blocks, announcements,
//     block requests, transactions, votes, punishments); the rules each one
//     applies live in PackageIntake;
//   - the proposal thread: seals, stores and announces this node's block for
//     a slot the seal engine hands it;
//   - the vote thread: issues, broadcasts and pools a new vote per trigger;
//   - the unsynced watch: lets a node that has waited as Unsynced for long
//     with nobody ahead of it treat its chain as current (UnsyncedWatch).
//
// Lifecycle: construct (keystore loaded, databases open, slot clock running,
// ports bound), start_network() (everything runs; with wait = true it parks
// the caller until stop()), then shutdown() (also run by the destructor):
// closes the receive channels so that the JSON-RPC intake returns, stops the
// RPC server, ends and joins every thread of the node core, the block fetcher,
// the Host and the seal engine, and closes the databases.
//
// Ownership: the key object is borrowed (it lives for the whole process); all
// else is owned. The RPC server holds a weak reference to the Client.
//
// Threading: stop() may be called from any thread. shutdown() runs once, on
// the thread that owns the Client (not on an RPC or intake thread). The
// ClientFace members run on the RPC worker and only read thread-safe state.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "core/Block.h"
#include "core/Pool.h"
#include "core/SyncStatus.h"
#include "core/block_fetcher.h"
#include "crypto/Key.h"
#include "db/DBFactory.h"
#include "rpc/ClientFace.h"
#include "utils/Channel.h"

namespace dev::p2p {
class Host;
}  // namespace dev::p2p
namespace dev::rpc {
class RpcServer;
}  // namespace dev::rpc

namespace dev::core {

class Blockchain;
class Genesis;

using HeaderChannel = utils::Channel<std::pair<SessionRef, std::shared_ptr<Blockheader>>>;
using TransactionChannel = utils::Channel<std::pair<SessionRef, std::shared_ptr<Transaction>>>;
using VoteChannel = utils::Channel<std::pair<SessionRef, std::shared_ptr<Vote>>>;
using PunishChannel = utils::Channel<std::pair<SessionRef, std::shared_ptr<Punish>>>;

// A node that cannot start: the message names what failed. `logged` tells
// that the component that failed has already logged it.
struct StartupError : std::runtime_error {
    explicit StartupError(const std::string& what, bool logged = false) : std::runtime_error(what), logged(logged) {}
    bool logged;
};

// A punishment for two blocks stored at one height: evidence of the first two
// blocks (hash, signature) in the order given, the first block's height and
// proposer key, sealed with `key`. Null when fewer than two blocks are given.
std::shared_ptr<Punish> makePunish(const std::vector<std::shared_ptr<Block>>& blocksAtHeight,
                                   crypto::KeyFace* key);

// The rules applied to each item received from a peer (or submitted locally),
// one call per item.
//
// Threading: each on* member is called by one intake thread only (onBlockInv
// keeps the block-request memory, private to the announcement thread); the
// members of different kinds run concurrently. The dependencies guard
// themselves.
class PackageIntake {
public:
    struct Deps {
        // Blockchain::storageNewBlock(block, true).
        std::function<bool(const std::shared_ptr<Block>&)> storeBlock;
        // The stored block with that hash, or null.
        std::function<std::shared_ptr<Block>(const utils::bytes<32>&)> findBlock;
        // Client::punishCheck.
        std::function<void(uint64_t)> punishCheck;
        Pool<Transaction>* transactions = nullptr;
        Pool<Vote>* votes = nullptr;
        Pool<Punish>* punishes = nullptr;
        const AtomicSyncStatus* syncStatus = nullptr;
        PeerNetFace* net = nullptr;
        // Clocks; null means the system's.
        std::function<uint64_t()> nowSeconds;
        std::function<std::chrono::steady_clock::time_point()> steadyNow;
    };

    // A request for an announced block is sent at most once per this period.
    static constexpr std::chrono::nanoseconds c_requestInterval{999'999'999};
    // The block-request memory is cleared when it grows past this.
    static constexpr size_t c_requestMemoryLimit = 10;
    // A stored block is announced while it is at most this many seconds old.
    static constexpr uint64_t c_announceAge = 3;

    explicit PackageIntake(Deps deps);

    // Stores a whole block; announces it when Synced and fresh; a refused
    // block leads to the punishment check.
    void onNewBlock(const SessionRef& session, const std::shared_ptr<Block>& block);
    // Asks the announcing peer for a block this node lacks.
    void onBlockInv(const SessionRef& session, const std::shared_ptr<Blockheader>& header);
    // Answers a block request with the whole block, if stored.
    void onGetBlock(const SessionRef& session, const std::shared_ptr<Blockheader>& header);
    // Pools a transaction; one submitted locally is broadcast once.
    void onTransaction(const SessionRef& session, const std::shared_ptr<Transaction>& tx);
    void onVote(const SessionRef& session, const std::shared_ptr<Vote>& vote);
    void onPunish(const SessionRef& session, const std::shared_ptr<Punish>& punish);

    // Blocks from peers that were refused for a reason other than being
    // stored already: a sign that a peer knows blocks this node cannot place.
    uint64_t refusedBlocks() const { return refused_.load(); }
    // Entries of the block-request memory (announcement thread only).
    size_t requestMemorySize() const { return requested_.size(); }

private:
    uint64_t nowSeconds() const;
    std::chrono::steady_clock::time_point steadyNow() const;

    Deps d_;
    std::atomic<uint64_t> refused_{0};
    // Hash (64 hex digits) -> when this node last asked a peer for it.
    // Announcement thread only, no lock.
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> requested_;
};

// Decides when a node that waits as Unsynced may treat its chain as current.
// The seal engine leaves Unsynced only when the chain holds the block of the
// slot just before the current one; if the whole network was down for a few
// slots nobody will ever produce those, and the node would wait forever.
// So: a node that has been Unsynced for at least `minWait` and at least
// `minSlots` slots, and has in that time seen no sign of a peer ahead (a block
// it could not place, a sync answer ahead of its chain), is told to go on.
//
// Threading: used by one thread.
class UnsyncedWatch {
public:
    explicit UnsyncedWatch(std::chrono::milliseconds minWait = std::chrono::seconds(30)) : minWait_(minWait) {}

    // Feeds the current state; true (once per Unsynced stretch) when the node
    // should become Synced. `evidence` is a counter that grows with every
    // sign of a peer ahead; `slot` is the slot counter; `minSlots` the slots
    // that must pass (two rounds' worth).
    bool observe(uint32_t status, uint64_t evidence, uint64_t slot, uint64_t minSlots,
                 std::chrono::steady_clock::time_point now);

private:
    const std::chrono::milliseconds minWait_;
    bool watching_ = false;
    std::chrono::steady_clock::time_point since_;
    uint64_t sinceSlot_ = 0;
    uint64_t evidence_ = 0;
};

class Client : public rpc::ClientFace, public std::enable_shared_from_this<Client> {
public:
    // Loads or creates the node key, creates the channels, the Host (which
    // binds the TCP and UDP ports), the genesis block, the blockchain (which
    // opens the databases and starts the slot clock) and the block fetcher.
    // Throws StartupError naming what failed; nothing is left running then.
    Client(uint16_t tcpPort, uint16_t udpPort, bool http, std::string httpAddr, uint16_t httpPort,
           crypto::KeyFace* key, boost::filesystem::path keystoreDir, const boost::filesystem::path& dataDir,
           const Genesis& genesis, db::DatabaseKind databaseKind, uint32_t blockTxLimit);
    ~Client() override;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Starts, in order: the JSON-RPC server when enabled (first, so that a
    // port that cannot be bound stops the node before anything runs), the
    // Host's network side, the consensus loop, the six intake threads, the
    // proposal thread, the vote thread, the block fetcher and the unsynced
    // watch. False (logged) when a component could not start. With wait, then
    // returns only once stop() has been called, after logging "Client is
    // shutting down.".
    bool start_network(bool wait);
    // Sets the stop flag and wakes start_network. Any thread.
    void stop();
    // Orderly teardown (see above). Idempotent.
    void shutdown();

    void handlePackageLoop();
    void proposeNewBlockLoop();
    void generateNewVoteLoop();
    // Punishes two stored blocks at `height`: builds, pools and broadcasts a
    // Punish when the ledger holds two or more blocks there.
    void punishCheck(uint64_t height) const;
    // Seals, stores and announces this node's block for `slot`. A block that
    // fails to store gives its items back to the pools.
    void proposeNewBlock(uint64_t slot) const;

    Blockchain* getBlockchain() const { return blockchain_.get(); }
    AtomicSyncStatus* getSyncStatus() { return &syncStatus_; }
    const std::shared_ptr<p2p::Host>& getHost() const { return host_; }
    TransactionChannel* getNewTransactions() { return &newTransactions_; }
    BlockFetcher* getBlockFetcher() const { return blockFetcher_.get(); }
    std::atomic<bool>* getStopFlag() { return &stopFlag_; }

    // ClientFace.
    uint64_t ledgerHeight() const override;
    std::vector<std::shared_ptr<Block>> getBlock(uint64_t height) const override;
    std::vector<std::shared_ptr<Block>> getBlockByIndex(uint64_t index) const override;
    std::shared_ptr<Block> getBlock(const utils::bytes<32>& hash) const override;
    uint32_t syncStatusWord() const override { return syncStatus_.load(); }
    crypto::KeyFace* nodeKey() const override { return key_; }
    bool submitTransaction(std::shared_ptr<Transaction> tx) override;
    uint16_t hostTcpPort() const override;
    uint16_t hostUdpPort() const override;
    bool rpcHttpEnabled() const override { return http_; }
    std::string rpcHttpAddr() const override { return httpAddr_; }
    uint16_t rpcHttpPort() const override { return httpPort_; }

private:
    class HostNet;

    template <typename T, typename F>
    void spawnIntake(utils::Channel<std::pair<SessionRef, std::shared_ptr<T>>>* channel, F handler);
    void unsyncedWatchLoop();
    // Brings the seal engine's rounds up to the slot clock, then Synced.
    void resumeAsCurrent();
    bool waitStop(std::chrono::milliseconds d);

    const uint16_t tcpPort_;
    const uint16_t udpPort_;
    const bool http_;
    const std::string httpAddr_;
    const uint16_t httpPort_;
    const int32_t blockTime_;
    crypto::KeyFace* const key_;  // borrowed

    std::atomic<bool> stopFlag_{false};    // the node's stop flag, shared by every loop
    AtomicSyncStatus syncStatus_{Synced};  // shared by pointer, atomic

    // Channels are thread-safe. The components below are created by the
    // constructor and released by shutdown() only after every thread that
    // uses them has been joined, so the threads read the pointers unlocked.

    utils::Channel<uint64_t> proposeChannel_;
    utils::Channel<bool> voteTriggerChannel_;
    BlockChannel newBlocks_;
    HeaderChannel blockInvs_;
    HeaderChannel getBlocks_;
    TransactionChannel newTransactions_;
    VoteChannel newVotes_;
    PunishChannel newPunishes_;

    std::shared_ptr<p2p::Host> host_;
    std::unique_ptr<HostNet> net_;
    std::unique_ptr<Blockchain> blockchain_;
    std::unique_ptr<BlockFetcher> blockFetcher_;
    std::unique_ptr<PackageIntake> intake_;
    std::unique_ptr<rpc::RpcServer> rpcServer_;

    std::mutex stopMutex_;
    std::condition_variable stopCv_;
    bool stopRequested_ = false;  // guarded by stopMutex_
    bool started_ = false;        // guarded by stopMutex_
    bool shutDown_ = false;       // guarded by stopMutex_

    // Owned threads, started by start_network and joined by shutdown().
    std::vector<std::thread> threads_;
};

}  // namespace dev::core
