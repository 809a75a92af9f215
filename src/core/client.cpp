/*
 * Builds and runs a node. The constructor checks the keystore and the UDP port, then creates the
 * Host and the HostNet adapter that the node core and the block fetcher use to reach peers. It
 * goes on to open the Blockchain, then wires the block fetcher and the package intake to the
 * Host's and the Client's own channels. start_network starts the RPC server, the Host, the
 * consensus loop, one intake thread per receive channel, the proposal and vote threads, the
 * fetcher and the unsynced watch, in that order. shutdown undoes this: it closes the channels,
 * joins the Client's threads, stops the fetcher, the seal engine and the Host, and then releases
 * the objects in borrowing order.
 */
#include "core/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <glog/logging.h>

#include "core/blockchain.h"
#include "core/genesis.h"
#include "core/ledger.h"
#include "db/Exceptions.h"
#include "p2p/host.h"
#include "p2p/message.h"
#include "p2p/node.h"
#include "p2p/session.h"
#include "rpc/server.h"
#include "utils/Rando.h"

namespace dev::core {

namespace {

// The time each broadcast push waits before the stop flag is looked at again.
constexpr std::chrono::milliseconds c_pushStep{100};
// Period of the unsynced watch; it is also how quickly that loop notices stop().
constexpr std::chrono::milliseconds c_watchTick{200};

// Pushes until taken, the channel closes or the stop flag is set.
template <typename T>
bool pushUntilStopped(utils::Channel<T>* channel, const T& value, const std::atomic<bool>* stop) {
    if (!channel) return false;
    // A push that keeps timing out while the stop flag is unset is retried for as long as the
    // consumer stays busy.
    for (;;) {
        switch (channel->pushFor(value, c_pushStep)) {
        case utils::ChannelStatus::success: return true;
        case utils::ChannelStatus::closed: return false;
        case utils::ChannelStatus::timeout:
            if (stop->load()) return false;
            break;
        }
    }
}

// Builds "at <path>: " when a path is attached, followed by the database status text or, without
// one, the attached comment. It is empty when neither is present.
std::string describeDatabaseError(const db::DatabaseError& e) {
    std::string text;
    if (auto path = boost::get_error_info<tag_path>(e)) text += "at " + *path + ": ";
    if (auto status = boost::get_error_info<db::tag_dbStatusString>(e))
        text += *status;
    else if (auto comment = boost::get_error_info<tag_comment>(e))
        text += *comment;
    return text;
}

// The discovery socket is bound with address reuse, which on Linux lets a
// second node share a UDP port that another node already uses (and steal part
// of its datagrams). A plain bind without reuse tells whether the port is free.
std::string udpPortInUse(uint16_t port) {
    // Port 0 and a socket that cannot be created both count as not in use.
    if (port == 0) return std::string();
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return std::string();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    std::string error;
    // Only EADDRINUSE is reported. errno is read before close() can change it.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 && errno == EADDRINUSE)
        error = "Bind UDP port error: " + std::string(std::strerror(errno)) + ". Address: 0.0.0.0:" + std::to_string(port);
    ::close(fd);
    return error;
}

}  // namespace

// The network operations of the node core and the fetcher, over the Host.
class Client::HostNet : public PeerNetFace {
public:
    // Holds its own shared reference to the Host, so the Host lives at least as long as this
    // adapter.
    HostNet(std::shared_ptr<p2p::Host> host, const std::atomic<bool>* stop) : host_(std::move(host)), stop_(stop) {}

    bool announceBlock(const std::shared_ptr<Blockheader>& header) override {
        // Each broadcast waits until the Host's broadcast thread takes the item, or gives up with
        // false on a closed channel or a set stop flag.
        return pushUntilStopped(&host_->blockInvBroadcasts, header, stop_);
    }
    bool broadcastTransaction(const std::shared_ptr<Transaction>& tx) override {
        return pushUntilStopped(&host_->transactionBroadcasts, tx, stop_);
    }
    bool broadcastVote(const std::shared_ptr<Vote>& vote) override {
        return pushUntilStopped(&host_->voteBroadcasts, vote, stop_);
    }
    bool broadcastPunish(const std::shared_ptr<Punish>& punish) override {
        return pushUntilStopped(&host_->punishBroadcasts, punish, stop_);
    }
    bool broadcastSyncRequest(const std::shared_ptr<Blockheader>& header, bool preRequest) override {
        return pushUntilStopped(&host_->syncBroadcasts, std::make_pair(header, preRequest), stop_);
    }

    void requestBlock(const SessionRef& session, const std::shared_ptr<Blockheader>& header) override {
        // The `from` text is left empty; answers are matched by the session's remote node ID
        // instead.
        p2p::GetBlockMsg msg(GetBlockPacket, std::string(), header);
        send(session, msg);
    }
    void sendBlock(const SessionRef& session, const std::shared_ptr<Block>& block) override {
        p2p::NewBlockMsg msg(NewBlockPacket, std::string(), 0, block);
        send(session, msg);
    }
    void sendSyncResponse(const SessionRef& session, uint64_t ledgerIndex) override {
        p2p::ResponseSyncMsg msg(ResponseSyncPacket, std::string(), ledgerIndex);
        send(session, msg);
    }
    void sendSyncBlock(const SessionRef& session, const std::shared_ptr<Block>& block) override {
        p2p::SyncBlockMsg msg(SyncBlockPacket, std::string(), 0, block);
        send(session, msg);
    }

    std::optional<utils::bytes<64>> remoteNodeID(const SessionRef& session) const override {
        auto s = session.lock();
        // An expired reference and a session that has ended give the same empty result.
        if (!s || s->isEnded()) return std::nullopt;
        return s->remote.nodeID;
    }
    bool havePeerSession(const utils::bytes<64>& nodeID) const override { return host_->havePeerSession(nodeID); }

private:
    void send(const SessionRef& session, p2p::TCPMessage& msg) { host_->tcpSend(session, &msg); }

    std::shared_ptr<p2p::Host> host_;
    const std::atomic<bool>* stop_;
};

Client::Client(uint16_t tcpPort, uint16_t udpPort, bool http, std::string httpAddr, uint16_t httpPort,
               crypto::KeyFace* key, boost::filesystem::path keystoreDir, const boost::filesystem::path& dataDir,
               const Genesis& genesis, db::DatabaseKind databaseKind, uint32_t blockTxLimit)
    : tcpPort_(tcpPort),
      udpPort_(udpPort),
      http_(http),
      httpAddr_(std::move(httpAddr)),
      httpPort_(httpPort),
      blockTime_(genesis.meta.blockTime),
      key_(key) {
    crypto::Keystore keystore(key, keystoreDir);
    if (!keystore.ok()) throw StartupError("Cannot load or create the node key in " + keystoreDir.string(), true);

    const auto nodeID = p2p::Node::calculateNodeID(key);
    // Checked before the Host binds its own UDP socket with address reuse, which would otherwise
    // share an occupied port.
    if (auto inUse = udpPortInUse(udpPort); !inUse.empty()) throw StartupError(inUse);
    try {
        // The Host is handed pointers to the Client's receive channels and stop flag, which
        // outlive it because shutdown stops the Host first.
        host_ = std::make_shared<p2p::Host>(nodeID, genesis.meta.bootNodes, tcpPort, udpPort, key, &newBlocks_,
                                            &blockInvs_, &getBlocks_, &newTransactions_, &newVotes_,
                                            &newPunishes_, &stopFlag_);
    } catch (const p2p::SocketError& e) {
        // The Host has logged which port it could not bind.
        throw StartupError(e.what(), true);
    }
    net_ = std::make_unique<HostNet>(host_, &stopFlag_);

    auto genesisBlock = genesis.toGenesisBlock();
    try {
        blockchain_ = std::make_unique<Blockchain>(genesisBlock, key, blockTxLimit, dataDir, databaseKind,
                                                   &proposeChannel_, &voteTriggerChannel_, genesis.meta.blockTime,
                                                   &syncStatus_, key, &stopFlag_);
    } catch (const db::DatabaseError& e) {
        host_.reset();
        throw StartupError("Cannot open the blockchain database " + describeDatabaseError(e));
    }
    // The TCP port serves as the log tag of the chain, the ledger and the engine.
    blockchain_->setLogTag(tcpPort);

    FetcherTiming timing;
    // "A few slots" without a fetched block end an attempt.
    timing.stallTimeout = std::max<std::chrono::milliseconds>(std::chrono::seconds(6),
                                                              std::chrono::seconds(3 * std::max(1, blockTime_)));
    // Fetched blocks go to newBlocks_, the same channel as peers' blocks, so the block intake
    // validates and stores them like any other.
    blockFetcher_ = std::make_unique<BlockFetcher>(
        blockchain_->getLedger(), blockchain_->getSyncTrigger(), &syncStatus_, net_.get(), &host_->requestSyncs,
        &host_->responseSyncs, &host_->syncBlocks, &newBlocks_, &stopFlag_, timing);

    PackageIntake::Deps deps;
    Blockchain* chain = blockchain_.get();
    Ledger* ledger = blockchain_->getLedger();
    // Every block through the intake is stored with verify = true: its seal is checked and its
    // items leave the pools.
    deps.storeBlock = [chain](const std::shared_ptr<Block>& b) { return chain->storageNewBlock(b, true); };
    deps.findBlock = [ledger](const utils::bytes<32>& h) { return ledger->getBlock(h); };
    // Captures this, so the intake must be gone before the Client is; shutdown resets it.
    deps.punishCheck = [this](uint64_t height) { punishCheck(height); };
    deps.transactions = blockchain_->getTransactionPool();
    deps.votes = blockchain_->getVotePool();
    deps.punishes = blockchain_->getPunishPool();
    deps.syncStatus = &syncStatus_;
    deps.net = net_.get();
    intake_ = std::make_unique<PackageIntake>(std::move(deps));
}

Client::~Client() { shutdown(); }

bool Client::start_network(bool wait) {
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        // Allows one start; a call after shutdown, or a second call, returns false.
        if (started_ || shutDown_) return false;
        started_ = true;
    }
    if (http_) {
        // shared_from_this requires the Client to be owned by a std::shared_ptr.
        rpcServer_ = std::make_unique<rpc::RpcServer>(std::weak_ptr<rpc::ClientFace>(shared_from_this()), httpAddr_,
                                                      httpPort_, rpc::ApiVersion(0));
        // The server has logged why it cannot listen.
        if (!rpcServer_->start_hv()) return false;
    }
    // The Host runs before the threads that push to its broadcast channels start.
    host_->start_network();
    blockchain_->start();
    handlePackageLoop();
    proposeNewBlockLoop();
    generateNewVoteLoop();
    blockFetcher_->start();
    threads_.emplace_back([this] { unsyncedWatchLoop(); });

    // With wait set, the caller blocks here until stop() is called.
    if (!wait) return true;
    {
        std::unique_lock<std::mutex> lock(stopMutex_);
        stopCv_.wait(lock, [this] { return stopRequested_; });
    }
    LOG(INFO) << "Client is shutting down.";
    return true;
}

void Client::stop() {
    // Set before the condition variable is signalled, so loops that poll the flag see it no later
    // than the waiter wakes.
    stopFlag_.store(true);
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        stopRequested_ = true;
    }
    stopCv_.notify_all();
}

bool Client::waitStop(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(stopMutex_);
    return stopCv_.wait_for(lock, d, [this] { return stopRequested_; });
}

void Client::shutdown() {
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        // Only the first call does the work; the destructor calls this again harmlessly.
        if (shutDown_) return;
        shutDown_ = true;
    }
    stop();
    // Receive channels first: a JSON-RPC call waiting on the transaction
    // intake returns, so the RPC server can stop; then the producer channels.
    newPunishes_.close();
    newVotes_.close();
    newTransactions_.close();
    getBlocks_.close();
    blockInvs_.close();
    newBlocks_.close();
    if (rpcServer_) rpcServer_->stop();
    voteTriggerChannel_.close();
    proposeChannel_.close();
    // Intake and producer threads first: the fetcher still takes sync
    // triggers until it is stopped, so a block intake pushing one never hangs.
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
    // Stopped only after the intake threads are joined, so a block intake that is pushing a sync
    // trigger is never left waiting.
    if (blockFetcher_) blockFetcher_->stop();
    if (blockchain_) blockchain_->getSealEngine()->stop();
    // Stopped here, on this thread, so the Host waits for its session
    // dispatchers; a dispatcher may hold the last reference afterwards.
    if (host_) host_->stop();
    // net_ holds its own reference to the Host, so both must be released before the Host can be
    // destroyed here.
    net_.reset();
    host_.reset();
    blockFetcher_.reset();
    intake_.reset();
    // Closes the databases ("Closing blockchain DB").
    blockchain_.reset();
    rpcServer_.reset();
}

template <typename T, typename F>
void Client::spawnIntake(utils::Channel<std::pair<SessionRef, std::shared_ptr<T>>>* channel, F handler) {
    // Each thread pops until its channel is closed and empty, and calls the member handler on
    // intake_ with the sender's session and the item.
    threads_.emplace_back([this, channel, handler] {
        std::pair<SessionRef, std::shared_ptr<T>> item;
        while (channel->pop(item)) (intake_.get()->*handler)(item.first, item.second);
    });
}

void Client::handlePackageLoop() {
    spawnIntake(&newBlocks_, &PackageIntake::onNewBlock);
    spawnIntake(&blockInvs_, &PackageIntake::onBlockInv);
    spawnIntake(&getBlocks_, &PackageIntake::onGetBlock);
    spawnIntake(&newTransactions_, &PackageIntake::onTransaction);
    spawnIntake(&newVotes_, &PackageIntake::onVote);
    spawnIntake(&newPunishes_, &PackageIntake::onPunish);
}

void Client::proposeNewBlockLoop() {
    threads_.emplace_back([this] {
        uint64_t slot = 0;
        while (proposeChannel_.pop(slot)) proposeNewBlock(slot);
    });
}

void Client::generateNewVoteLoop() {
    threads_.emplace_back([this] {
        bool trigger = false;
        while (voteTriggerChannel_.pop(trigger)) {
            // Vote triggers that arrive while the node is not Synced are consumed and dropped.
            if (syncStatus_.load() != Synced) continue;
            auto vote = std::make_shared<Vote>(key_, utils::rando.generateRandom256BitHexString());
            net_->broadcastVote(vote);
            // The vote is broadcast first and then kept in this node's own pool.
            blockchain_->getVotePool()->addItem(vote);
        }
    });
}

void Client::proposeNewBlock(uint64_t slot) const {
    // No block (for example, when the slot is not this node's) means nothing to store or announce.
    auto block = blockchain_->getSealEngine()->proposeNewBlock(slot);
    if (!block) return;
    // Stored without a seal check, because this node sealed it; only a stored block is announced.
    if (blockchain_->storageNewBlock(block, false)) {
        net_->announceBlock(block->getHeader());
        return;
    }
    // The parent was replaced meanwhile (or the slot is no longer ours): the
    // items this proposal took out of the pools go back, so that nothing a
    // client submitted is lost with the block.
    for (const auto& tx : block->getTransactions()) blockchain_->getTransactionPool()->addItem(tx);
    for (const auto& vote : block->getVotes()) blockchain_->getVotePool()->addItem(vote);
    for (const auto& punish : block->getPunishes()) blockchain_->getPunishPool()->addItem(punish);
    LOG(INFO) << "Own block for slot " << slot << " was not stored; its " << block->getTransactions().size()
              << " transactions, " << block->getVotes().size() << " votes and " << block->getPunishes().size()
              << " punishments went back to the pools";
}

void Client::punishCheck(uint64_t height) const {
    // makePunish receives the blocks at that height and this node's key; a null result means no
    // punishment is raised.
    auto punish = makePunish(blockchain_->getLedger()->getBlock(height), key_);
    if (!punish) return;
    auto* pool = blockchain_->getPunishPool();
    pool->addItem(punish);
    net_->broadcastPunish(punish);
    LOG(INFO) << "generateNewPunish, now punishPool size: " << pool->size();
}

void Client::unsyncedWatchLoop() {
    UnsyncedWatch watch;
    SealEngine* engine = blockchain_->getSealEngine();
    while (!waitStop(c_watchTick)) {
        // The sum of three counters that only grow: a rise in any of them shows a peer ahead or
        // blocks being refused.
        const uint64_t evidence = intake_->refusedBlocks() + blockFetcher_->aheadAnswers() + blockFetcher_->triggers();
        // The slot span given to the watch is twice the number of proposers, at least 2; four
        // proposers give 8.
        const uint64_t roundSlots = std::max<size_t>(1, engine->proposers().size());
        if (watch.observe(syncStatus_.load(), evidence, engine->currentSlot(), 2 * roundSlots,
                          std::chrono::steady_clock::now()))
            resumeAsCurrent();
    }
}

void Client::resumeAsCurrent() {
    SealEngine* engine = blockchain_->getSealEngine();
    LOG(INFO) << "No peer has shown a chain ahead of this node's (ledger height "
              << blockchain_->getLedger()->ledgerHeight() << ", slot " << engine->currentSlot()
              << "): treating the local chain as current and taking part in consensus again";
    // Open the rounds that passed while nobody produced, so that the round
    // schedule matches the slot clock again. The consensus loop changes no
    // round while the node is Unsynced.
    for (int guard = 0; guard < 1000000 && !stopFlag_.load(); ++guard) {
        auto proposers = engine->proposers();
        if (proposers.empty() || engine->currentSlot() <= engine->roundEnds().back() + proposers.size()) break;
        engine->startNewRound();
    }
    // Only Unsynced becomes Synced. If the fetcher has meanwhile set Syncing, the status is kept
    // and no vote is requested.
    uint32_t expected = Unsynced;
    if (syncStatus_.compare_exchange_strong(expected, Synced)) engine->requestNewVote();
}

// Returns the configured port when there is no Host, before construction finishes or after
// shutdown.
uint16_t Client::hostTcpPort() const { return host_ ? host_->tcpPort() : tcpPort_; }

uint16_t Client::hostUdpPort() const { return host_ ? host_->udpPort() : udpPort_; }

uint64_t Client::ledgerHeight() const { return blockchain_->getLedger()->ledgerHeight(); }

std::vector<std::shared_ptr<Block>> Client::getBlock(uint64_t height) const {
    return blockchain_->getLedger()->getBlock(height);
}

std::vector<std::shared_ptr<Block>> Client::getBlockByIndex(uint64_t index) const {
    return blockchain_->getLedger()->getBlockByIndex(index);
}

std::shared_ptr<Block> Client::getBlock(const utils::bytes<32>& hash) const {
    return blockchain_->getLedger()->getBlock(hash);
}

bool Client::submitTransaction(std::shared_ptr<Transaction> tx) {
    // The empty session reference marks the transaction as locally submitted. The result is the
    // channel's push result.
    return newTransactions_.push(std::make_pair(SessionRef(), std::move(tx)));
}

}  // namespace dev::core
