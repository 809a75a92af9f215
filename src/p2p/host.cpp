#include "p2p/host.h"

#include <algorithm>
#include <csignal>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <glog/logging.h>

#include "core/Block.h"

namespace dev::p2p {

using boost::system::error_code;
using tcp = boost::asio::ip::tcp;

Host::Host(const bytes<64>& nodeID, const std::vector<std::string>& bootNodes, uint16_t tcpPort, uint16_t udpPort,
           KeyFace* key_, BlockChannel* newBlocks_, HeaderChannel* blockInvs_, HeaderChannel* getBlocks_,
           TransactionChannel* newTransactions_, VoteChannel* newVotes_, PunishChannel* newPunishes_,
           std::atomic<bool>* stopFlag_, HostTiming timing_)
    : timing(timing_),
      key(key_),
      stopFlag(stopFlag_),
      newBlocks(newBlocks_),
      blockInvs(blockInvs_),
      getBlocks(getBlocks_),
      newTransactions(newTransactions_),
      newVotes(newVotes_),
      newPunishes(newPunishes_),
      udp(udpPort),
      tcpPort_(tcpPort),
      ioContext(std::make_unique<boost::asio::io_context>()),
      acceptor(*ioContext) {
    // Writing to a connection the peer has closed must fail with an error,
    // not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    udp.start_listening();  // throws SocketError

    error_code ec;
    const tcp::endpoint endpoint(tcp::v4(), tcpPort);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
    if (ec) {
        const std::string line = "Bind TCP port error: " + ec.message() + ". Address: 0.0.0.0:" + std::to_string(tcpPort);
        LOG(ERROR) << line;
        throw SocketError(line);
    }
    tcpPort_ = acceptor.local_endpoint(ec).port();

    self = NodeInfo(nodeID, c_localhostIp, tcpPort_, udp.port());
    table = std::make_unique<Table>(&self, bootNodes, &udp, &nodeTableEvents, key, stopFlag);
    table->setIntervals(timing.findNodeInterval, timing.revalidateInterval);
}

Host::~Host() {
    stop();
    // A session still referenced after stop() owns a socket of this I/O
    // context, which must then outlive it: the context is left in place
    // rather than destroyed under the socket.
    if (!waitForSessions(std::chrono::seconds(2))) (void)ioContext.release();
}

bool Host::waitForSessions(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        bool alive;
        {
            std::lock_guard<std::mutex> lock(peersMutex);
            alive = std::any_of(allSessions.begin(), allSessions.end(),
                                [](const std::weak_ptr<Session>& w) { return !w.expired(); });
        }
        if (!alive) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

namespace {

// Set on a session's dispatcher thread the first time it calls into the
// Host. Such a thread may end up running the Host's destructor (it held the
// last reference), and must not wait for its own session to end.
thread_local bool t_sessionDispatcher = false;

// Stops when the Host's stop was requested or the node's stop flag is set.
bool flagSet(const std::atomic<bool>* flag) { return flag && flag->load(); }

}  // namespace

bool Host::pause(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(pauseMutex);
    const auto deadline = std::chrono::steady_clock::now() + d;
    // The node's stop flag is not signalled, so look at it now and then.
    while (!stopping() && !flagSet(stopFlag)) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return true;
        pauseCv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                            std::chrono::milliseconds(200)));
    }
    return false;
}

void Host::start_network() {
    if (started.exchange(true) || stopping()) return;
    udp.start_receiving();
    work.emplace(boost::asio::make_work_guard(*ioContext));
    boost::asio::post(*ioContext, [this] { runAcceptor(); });
    LOG(INFO) << "Listening on TCP port " << tcpPort_;

    threads.emplace_back([this] { datagramLoop(); });
    threads.push_back(broadcastThread(&syncBroadcasts, [](const std::pair<std::shared_ptr<core::Blockheader>, bool>& r) {
        return RequestSyncMsg(RequestSyncPacket, "", 0, r.first, r.second);
    }));
    threads.push_back(broadcastThread(&blockBroadcasts, [](const std::shared_ptr<core::Block>& b) {
        return NewBlockMsg(NewBlockPacket, "", 0, b);
    }));
    threads.push_back(broadcastThread(&blockInvBroadcasts, [](const std::shared_ptr<core::Blockheader>& h) {
        return BlockInvMsg(BlockInvPacket, "", h);
    }));
    threads.push_back(broadcastThread(&transactionBroadcasts, [](const std::shared_ptr<core::Transaction>& t) {
        return NewTransactionMsg(NewTransactionPacket, "", 0, t);
    }));
    threads.push_back(broadcastThread(&voteBroadcasts, [](const std::shared_ptr<core::Vote>& v) {
        return NewVoteMsg(NewVotePacket, "", 1, v);
    }));
    threads.push_back(broadcastThread(&punishBroadcasts, [](const std::shared_ptr<core::Punish>& p) {
        return NewPunishMsg(NewPunishPacket, "", 0, p);
    }));
    threads.emplace_back([this] { eventLoop(); });
    threads.emplace_back([this] { connectLoop(); });
    table->start_work();
    networkThread = std::thread([this] {
        for (;;) {
            try {
                ioContext->run();
                return;
            } catch (const std::exception& e) {
                LOG(ERROR) << "network thread: " << e.what();
            }
        }
    });
}

void Host::stop() {
    if (stopRequested.exchange(true)) return;
    if (stopFlag) stopFlag->store(true);
    {
        std::lock_guard<std::mutex> lock(pauseMutex);
    }
    pauseCv.notify_all();

    // Wake every thread waiting on a channel this Host owns.
    syncBroadcasts.close();
    blockBroadcasts.close();
    blockInvBroadcasts.close();
    transactionBroadcasts.close();
    voteBroadcasts.close();
    punishBroadcasts.close();
    requestSyncs.close();
    responseSyncs.close();
    syncBlocks.close();
    nodeTableEvents.close();
    udp.stop();  // also closes `received`, which ends the datagram thread
    table->stop();

    // End every session: its codec channel closes at once (so the network
    // thread is never left handing it a frame) and its socket on the network
    // thread.
    std::vector<std::shared_ptr<Session>> live;
    {
        std::lock_guard<std::mutex> lock(peersMutex);
        for (const auto& w : allSessions)
            if (auto s = w.lock()) live.push_back(std::move(s));
    }
    for (const auto& s : live) s->close();

    const bool onNetworkThread = networkThread.joinable() && networkThread.get_id() == std::this_thread::get_id();
    work.reset();
    ioContext->stop();
    if (networkThread.joinable() && !onNetworkThread) networkThread.join();
    if (!onNetworkThread) {
        // Finish on this thread the socket closes and the operations they
        // abort, so sessions release their sockets now.
        error_code ec;
        acceptor.close(ec);
        ioContext->restart();
        try {
            while (ioContext->poll() > 0) {
            }
        } catch (const std::exception& e) {
            LOG(ERROR) << "network shutdown: " << e.what();
        }
    }
    live.clear();
    for (auto& t : threads)
        if (t.joinable()) t.join();
    threads.clear();
    // Let every dispatcher finish its disconnect handling, so no session
    // thread is still inside the Host (or logging) once stop() returns.
    if (!onNetworkThread && !t_sessionDispatcher) waitForSessions(std::chrono::seconds(2));
    if (onNetworkThread) {
        // The last reference was dropped inside a network handler: that
        // thread cannot join itself; it returns from run() right after.
        networkThread.detach();
        (void)ioContext.release();
    }
}

// ---- listener ----

void Host::runAcceptor() {
    if (stopping() || !acceptor.is_open() || accepting) return;
    accepting = true;
    acceptor.async_accept(*ioContext, [this](const error_code& ec, tcp::socket s) {
        accepting = false;
        if (stopping() || !acceptor.is_open() || ec == boost::asio::error::operation_aborted) return;
        if (ec) {
            // A failed accept (aborted connection, descriptors exhausted) must
            // not end listening for good: try again shortly.
            auto timer = std::make_shared<boost::asio::steady_timer>(*ioContext, std::chrono::milliseconds(100));
            timer->async_wait([this, timer](const error_code&) { runAcceptor(); });
            return;
        }
        auto socket = std::make_shared<TCPSocket>(std::move(s));
        size_t count;
        {
            std::lock_guard<std::mutex> lock(peersMutex);
            count = peers.size();
        }
        if (count > static_cast<size_t>(c_maxPeers * c_peerStretch)) {
            socket->close();
            runAcceptor();
            return;
        }
        auto handshake = std::make_shared<Handshake>(std::weak_ptr<HostFace>(shared_from_this()), socket);
        {
            std::lock_guard<std::mutex> lock(handshakesMutex);
            handshakes.push_back(handshake);
        }
        handshake->transition(error_code());
        runAcceptor();
    });
}

// ---- peer set ----

void Host::startPeerSession(const NodeInfo& remote, const std::shared_ptr<TCPSocket>& socket, bool outbound) {
    if (stopping()) {
        socket->close();
        return;
    }
    const unsigned distance = logDist(key, remote.nodeID, self.nodeID);
    auto session = std::make_shared<Session>(std::weak_ptr<HostFace>(shared_from_this()), socket, remote, outbound,
                                             distance);
    {
        std::lock_guard<std::mutex> lock(peersMutex);
        // A node that connects again replaces its earlier entry.
        peers[remote.nodeID.toString(false)] = session;
        std::erase_if(allSessions, [](const std::weak_ptr<Session>& w) { return w.expired(); });
        allSessions.push_back(session);
    }
    session->do_read();
    onHandshakeSucceed(session);
}

void Host::onHandshakeSucceed(const std::shared_ptr<Session>& session) {
    // The dispatcher holds the session until its codec channel closes, then
    // reports the end through onSessionDisconnect.
    session->startDispatcher();
}

void Host::onHandshakeCompleted(const bytes<64>& nodeID) {
    std::vector<std::shared_ptr<Handshake>> keep;  // released after the lock
    std::lock_guard<std::mutex> lock(handshakesMutex);
    for (auto it = handshakes.begin(); it != handshakes.end();) {
        auto h = it->lock();
        if (!h) {
            it = handshakes.erase(it);  // finished without reporting: forget it
            continue;
        }
        const bool match = h->remoteID() == nodeID;
        keep.push_back(std::move(h));
        if (match) {
            handshakes.erase(it);
            return;
        }
        ++it;
    }
}

void Host::onSessionDisconnect(const Session* session) {
    t_sessionDispatcher = true;
    LOG(INFO) << udp.port() << "close conn with port: " << session->remote.udpPort
              << ", id: " << session->remote.nodeID.toString(false) << " due to Host::onSessionDisconnect";
    session->close();
    std::shared_ptr<Session> current;  // released after the lock
    std::lock_guard<std::mutex> lock(peersMutex);
    auto it = peers.find(session->remote.nodeID.toString(false));
    if (it == peers.end()) return;
    current = it->second.lock();
    // A newer session of the same node that replaced this one stays.
    if (!current || current.get() == session) peers.erase(it);
}

std::optional<std::weak_ptr<Session>> Host::peerSession(const bytes<64>& nodeID) const {
    if (nodeID.isZero()) return std::nullopt;
    std::shared_ptr<Session> s;  // released after the lock
    std::lock_guard<std::mutex> lock(peersMutex);
    auto it = peers.find(nodeID.toString(false));
    if (it == peers.end()) return std::nullopt;
    s = it->second.lock();
    if (!s || s->isEnded()) return std::nullopt;
    return std::weak_ptr<Session>(s);
}

bool Host::isHandshaking(const bytes<64>& nodeID) const {
    std::vector<std::shared_ptr<Handshake>> keep;  // released after the lock
    std::lock_guard<std::mutex> lock(handshakesMutex);
    for (const auto& w : handshakes) {
        auto h = w.lock();
        if (!h) continue;
        const bool match = h->remoteID() == nodeID;
        keep.push_back(std::move(h));
        if (match) return true;
    }
    return false;
}

std::vector<std::shared_ptr<Session>> Host::outboundSessions() const {
    std::vector<std::shared_ptr<Session>> out;
    std::vector<std::shared_ptr<Session>> skipped;  // released after the lock
    std::lock_guard<std::mutex> lock(peersMutex);
    for (const auto& [id, w] : peers) {
        auto s = w.lock();
        if (!s) continue;
        if (s->outbound && !s->isEnded())
            out.push_back(std::move(s));
        else
            skipped.push_back(std::move(s));
    }
    return out;
}

size_t Host::peerCount() const {
    std::lock_guard<std::mutex> lock(peersMutex);
    return peers.size();
}

// ---- sending ----

void Host::tcpBroadcast(Message* msg) {
    msg->from = self.enode;
    const PacketBytes packet = msg->serialized();
    std::vector<std::shared_ptr<Session>> targets;
    {
        std::lock_guard<std::mutex> lock(peersMutex);
        for (const auto& [id, w] : peers)
            if (auto s = w.lock()) targets.push_back(std::move(s));
    }
    for (const auto& s : targets) s->send(packet);
}

void Host::tcpSend(const SessionRef& session, Message* msg) const {
    auto s = session.lock();
    if (!s) return;
    msg->from = self.enode;
    s->send(msg->serialized());
}

template <typename T, typename MakeMsg>
std::thread Host::broadcastThread(utils::Channel<T>* channel, MakeMsg makeMsg) {
    return std::thread([this, channel, makeMsg] {
        T item;
        while (channel->pop(item)) {
            auto msg = makeMsg(item);
            tcpBroadcast(&msg);
            item = T();
        }
    });
}

// ---- receiving ----

namespace {

// Pushes (session, item) unless the item was refused by decoding or there is
// no channel to take it.
template <typename Channel, typename Item>
void deliver(Channel* channel, const std::shared_ptr<Session>& session, int type, Item item) {
    if (!channel || type == UnknownPacket) return;
    channel->push({SessionRef(session), std::move(item)});
}

}  // namespace

void Host::dispatchPacket(const std::shared_ptr<Session>& session, const CodecPacket& packet) {
    t_sessionDispatcher = true;
    const unsigned char* data = packet.first.get();
    const int len = static_cast<int>(packet.second);
    if (!data || len <= 0) return;
    const TCPMessage head(data, len);
    switch (head.type) {
        case NewTransactionPacket: {
            NewTransactionMsg m(data, len);
            deliver(newTransactions, session, m.type, m.transaction);
            break;
        }
        case NewVotePacket: {
            NewVoteMsg m(data, len);
            deliver(newVotes, session, m.type, m.vote);
            break;
        }
        case NewBlockPacket: {
            NewBlockMsg m(data, len);
            deliver(newBlocks, session, m.type, m.block);
            break;
        }
        case NewPunishPacket: {
            NewPunishMsg m(data, len);
            deliver(newPunishes, session, m.type, m.punish);
            break;
        }
        case RequestSyncPacket: {
            RequestSyncMsg m(data, len);
            deliver(&requestSyncs, session, m.type, m);
            break;
        }
        case ResponseSyncPacket: {
            ResponseSyncMsg m(data, len);
            deliver(&responseSyncs, session, m.type, m);
            break;
        }
        case SyncBlockPacket: {
            SyncBlockMsg m(data, len);
            deliver(&syncBlocks, session, m.type, m.block);
            break;
        }
        case BlockInvPacket: {
            BlockInvMsg m(data, len);
            deliver(blockInvs, session, m.type, m.header);
            break;
        }
        case GetBlockPacket: {
            GetBlockMsg m(data, len);
            deliver(getBlocks, session, m.type, m.header);
            break;
        }
        default:
            break;  // discovery types and unknown packets do not travel on sessions
    }
}

void Host::datagramLoop() {
    udp_package package;
    while (udp.received.pop(package)) table->handleDatagram(package);
}

void Host::eventLoop() {
    // The table's events need no action; taking them lets its pushes finish.
    NodeTableEvent event;
    while (nodeTableEvents.pop(event)) event = NodeTableEvent();
}

// ---- dialer ----

void Host::connectLoop() {
    while (!stopping() && !flagSet(stopFlag)) {
        if (!pause(timing.dialPeriod)) break;
        const auto [drop, dial] = nodeToChange();
        if (dial == -1) continue;
        auto candidate = nodeToConnect(dial);
        if (!candidate) continue;
        if (drop != -1) {
            // Make room: close one outbound session of the over-represented
            // bucket; its teardown removes it from the peer set.
            std::shared_ptr<Session> victim;
            for (auto& s : outboundSessions()) {
                if (Table::bucketIndexAtDistance(s->distance) == static_cast<unsigned>(drop)) {
                    victim = s;
                    break;
                }
            }
            if (victim) victim->close();
        }
        connect(*candidate);
    }
}

std::pair<int, int> Host::nodeToChange() {
    const auto sessions = outboundSessions();
    std::vector<unsigned> counts(Table::c_bucketCount, 0);
    for (const auto& s : sessions) ++counts[Table::bucketIndexAtDistance(s->distance)];
    const auto wanted = table->nodeCountBucketWanted(c_maxPeers);
    int drop = -1, dial = -1;
    for (unsigned i = 0; i < Table::c_bucketCount; ++i) {
        if (sessions.size() >= static_cast<size_t>(c_maxPeers) && drop == -1 && counts[i] > wanted[i]) {
            drop = static_cast<int>(i);
        } else if (dial == -1 && counts[i] < wanted[i]) {
            if (nodeToConnect(static_cast<int>(i))) dial = static_cast<int>(i);
        }
    }
    return {drop, dial};
}

std::optional<std::shared_ptr<Node>> Host::nodeToConnect(int index) {
    if (index < 0) return std::nullopt;
    Bucket* b = table->bucket(static_cast<unsigned>(index));
    if (!b) return std::nullopt;
    const auto now = std::chrono::system_clock::now();
    std::vector<std::shared_ptr<Handshake>> keep;  // released after the locks
    std::lock_guard<std::mutex> bucketLock(b->entriesMutex);
    for (const auto& node : b->entries) {
        if (now - node->getLastConnectAttempt() < timing.retrySpacing) continue;
        const bytes<64>& id = node->nodeInfo->nodeID;
        const std::string hex = id.toString(false);
        bool busy = false;
        {
            std::lock_guard<std::mutex> hsLock(handshakesMutex);
            busy = pendingConnects.count(hex) > 0;
            for (const auto& w : handshakes) {
                if (busy) break;
                if (auto h = w.lock()) {
                    busy = h->remoteID() == id;
                    keep.push_back(std::move(h));
                }
            }
            std::lock_guard<std::mutex> peersLock(peersMutex);
            busy = busy || peers.count(hex) > 0;
        }
        if (!busy) return node;
    }
    return std::nullopt;
}

void Host::connect(const std::shared_ptr<Node>& node) {
    if (stopping() || !node) return;
    const NodeInfo info = *node->nodeInfo;
    if (isHandshaking(info.nodeID) || peerSession(info.nodeID)) return;
    error_code ec;
    const auto address = boost::asio::ip::make_address(info.ip, ec);
    if (ec) return;  // not an address: nothing to dial
    const tcp::endpoint endpoint(address, info.tcpPort);
    const std::string hex = info.nodeID.toString(false);
    {
        std::lock_guard<std::mutex> lock(handshakesMutex);
        if (!pendingConnects.insert(hex).second) return;  // an attempt is under way
    }
    auto socket = std::make_shared<TCPSocket>(*ioContext);
    auto remote = std::make_shared<NodeInfo>(info);
    boost::asio::post(*ioContext, [this, node, socket, remote, endpoint, hex] {
        if (stopping()) {
            std::lock_guard<std::mutex> lock(handshakesMutex);
            pendingConnects.erase(hex);
            return;
        }
        // Bound the attempt: an address that never answers is given up after
        // connectTimeout instead of whenever the system gives up.
        auto timer = std::make_shared<boost::asio::steady_timer>(*ioContext, timing.connectTimeout);
        auto done = std::make_shared<bool>(false);
        timer->async_wait([socket, done](const error_code& ec) {
            if (!ec && !*done) socket->close();
        });
        socket->socket().async_connect(endpoint, [this, node, socket, remote, hex, timer, done](const error_code& ec) {
            *done = true;
            timer->cancel();
            node->setLastConnectAttempt(std::chrono::system_clock::now());
            {
                std::lock_guard<std::mutex> lock(handshakesMutex);
                pendingConnects.erase(hex);
            }
            if (ec) {
                LOG(ERROR) << "Connection failed to node " << node->info();
                socket->close();
                return;
            }
            if (stopping()) {
                socket->close();
                return;
            }
            auto handshake = std::make_shared<Handshake>(std::weak_ptr<HostFace>(shared_from_this()), socket, remote);
            {
                std::lock_guard<std::mutex> lock(handshakesMutex);
                handshakes.push_back(handshake);
            }
            handshake->transition(error_code());
        });
    });
}

}  // namespace dev::p2p
