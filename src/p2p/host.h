// Host: the node's whole networking side. It owns the node's own identity,
// the discovery endpoint and node table, the TCP listener, the peer set, the
// handshakes in progress, and the threads that move data between the network
// and the rest of the node:
//   - broadcast: the node core and the block fetcher push items onto the
//     broadcast channels; one thread per channel sends each item to every
//     peer (votes with ttl 1, everything else ttl 0);
//   - receive: every frame a peer sends is decoded by that session's
//     dispatcher and pushed, paired with a reference to the session, onto the
//     channel of its type (types 0 to 4 and undecodable items are dropped);
//   - answer: tcpSend() sends one message to the session a received item came
//     with; a send to a session that has ended is dropped.
// The dialer (connectLoop) keeps up to maxPeers outbound sessions spread over
// the table's buckets; it dials a node again only after the retry spacing
// (one minute) counted from its previous attempt, and bounds every connect
// attempt (5 s).
//
// Start-up failure: the constructor binds the UDP endpoint and opens the TCP
// listener; when either cannot be bound it logs the reason at ERROR and throws
// SocketError (from p2p/sock.h), so the node does not start. Port 0 lets the
// system pick a free port; selfInfo() then names the ports actually bound.
//
// Ownership: always held by std::shared_ptr (make_shared), since handshakes
// and sessions keep weak references to it. The owner calls stop() (or lets
// the destructor do it) on a thread of its own, never on the network thread. The Host owns the channels that
// are its public members and closes them in stop(); it only borrows the six
// receive channels of the node core, the key and the stop flag, which must
// outlive it. The peer set holds weak references to sessions; a session lives
// as long as its dispatcher runs, its socket work is pending, or a receiver
// holds a reference to it.
//
// Threads, all owned and joined by stop() (called by the destructor):
//   network thread  runs the I/O context: accepts, connects, handshakes,
//                   session reads and writes;
//   datagram thread hands every received discovery datagram to the table;
//   event thread    drains the node table's events (they need no action);
//   six broadcast threads (sync requests, blocks, announcements,
//                   transactions, votes, punishments);
//   dialer thread   one pass every dial period (3 s);
// besides the UDP endpoint's and the node table's own threads and one
// dispatcher thread per session (owned by the session). stop() sets the stop
// flag, closes the owned channels, stops the endpoint and the table, stops the
// I/O context, closes the listener and every session, and joins its threads.
//
// Locks: peersMutex guards peers; handshakesMutex guards handshakes and
// pendingConnects. Order across the node: node-table bucket lock, then
// handshakesMutex, then peersMutex. No Host lock is held while pushing onto a
// channel or calling into a session or handshake that may call back.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "crypto/Key.h"
#include "p2p/HostFace.h"
#include "p2p/handshake.h"
#include "p2p/message.h"
#include "p2p/node.h"
#include "p2p/session.h"
#include "p2p/table.h"
#include "p2p/udp.h"
#include "utils/Channel.h"

namespace dev::core {
class Block;
class Blockheader;
class Transaction;
class Vote;
class Punish;
}  // namespace dev::core

namespace dev::p2p {

// The peer a received item came from, as a reference the receiver can check:
// an answer to a session that has ended is dropped. Empty for items that came
// from no peer.
using SessionRef = std::weak_ptr<Session>;

// Channels of received items, each element paired with its session.
using BlockChannel = utils::Channel<std::pair<SessionRef, std::shared_ptr<core::Block>>>;
using HeaderChannel = utils::Channel<std::pair<SessionRef, std::shared_ptr<core::Blockheader>>>;
using TransactionChannel = utils::Channel<std::pair<SessionRef, std::shared_ptr<core::Transaction>>>;
using VoteChannel = utils::Channel<std::pair<SessionRef, std::shared_ptr<core::Vote>>>;
using PunishChannel = utils::Channel<std::pair<SessionRef, std::shared_ptr<core::Punish>>>;
using RequestSyncChannel = utils::Channel<std::pair<SessionRef, RequestSyncMsg>>;
using ResponseSyncChannel = utils::Channel<std::pair<SessionRef, ResponseSyncMsg>>;

// Timing of the dialer and the node table; tests shorten them.
struct HostTiming {
    std::chrono::milliseconds dialPeriod{3000};      // one dialer pass
    std::chrono::milliseconds retrySpacing{60000};   // between attempts to one node
    std::chrono::milliseconds connectTimeout{5000};  // bound of one connect attempt
    std::chrono::milliseconds findNodeInterval{5000};
    std::chrono::milliseconds revalidateInterval{13000};
};

class Host : public HostFace, public std::enable_shared_from_this<Host> {
public:
    static constexpr int c_maxPeers = 11;     // outbound sessions the dialer aims at
    static constexpr int c_peerStretch = 2;   // inbound accepted while peers <= 22

    // Binds the UDP endpoint and the TCP listener (both on 0.0.0.0) and
    // creates the node table; throws SocketError when a port cannot be bound.
    // The receive channels, key and stopFlag are borrowed.
    Host(const bytes<64>& nodeID, const std::vector<std::string>& bootNodes, uint16_t tcpPort, uint16_t udpPort,
         KeyFace* key, BlockChannel* newBlocks, HeaderChannel* blockInvs, HeaderChannel* getBlocks,
         TransactionChannel* newTransactions, VoteChannel* newVotes, PunishChannel* newPunishes,
         std::atomic<bool>* stopFlag, HostTiming timing = HostTiming());
    ~Host() override;
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Starts receiving datagrams, accepting, every thread and the node table;
    // logs "Listening on TCP port <port>". Call once.
    void start_network();
    // Ends everything (see the file comment); idempotent. Called on any
    // thread but a session's, it also waits (up to 2 s) until every session
    // dispatcher has finished with the Host.
    void stop();

    // Sends msg to every live peer; `from` is set to the own enode.
    void tcpBroadcast(Message* msg);
    // Sends msg to one peer; `from` is set to the own enode. Dropped when the
    // session has ended (or the reference is empty).
    void tcpSend(const SessionRef& session, Message* msg) const;

    // The first live session with that remote ID; empty for the zero ID.
    std::optional<std::weak_ptr<Session>> peerSession(const bytes<64>& nodeID) const;
    bool havePeerSession(const bytes<64>& nodeID) const { return peerSession(nodeID).has_value(); }
    // Whether a live handshake has that remote ID.
    bool isHandshaking(const bytes<64>& nodeID) const;
    // Strong references to the live outbound sessions.
    std::vector<std::shared_ptr<Session>> outboundSessions() const;
    // Number of entries in the peer set (live or not yet removed).
    size_t peerCount() const;

    // HostFace.
    const NodeInfo& selfInfo() const override { return self; }
    void startPeerSession(const NodeInfo& remote, const std::shared_ptr<TCPSocket>& socket, bool outbound) override;
    void onHandshakeCompleted(const bytes<64>& nodeID) override;
    void dispatchPacket(const std::shared_ptr<Session>& session, const CodecPacket& packet) override;
    void onSessionDisconnect(const Session* session) override;

    // Dialer steps: (bucket to drop an outbound session from, bucket to dial
    // in), either -1; a dialable node of bucket `index`; start a connection.
    std::pair<int, int> nodeToChange();
    std::optional<std::shared_ptr<Node>> nodeToConnect(int index);
    void connect(const std::shared_ptr<Node>& node);

    Table* nodeTable() const { return table.get(); }
    uint16_t tcpPort() const { return tcpPort_; }
    uint16_t udpPort() const { return udp.port(); }

    // Owned channels. Pushed by the node core and the block fetcher:
    utils::Channel<std::pair<std::shared_ptr<core::Blockheader>, bool>> syncBroadcasts;  // (header, preRequest)
    utils::Channel<std::shared_ptr<core::Block>> blockBroadcasts;
    utils::Channel<std::shared_ptr<core::Blockheader>> blockInvBroadcasts;
    utils::Channel<std::shared_ptr<core::Transaction>> transactionBroadcasts;
    utils::Channel<std::shared_ptr<core::Vote>> voteBroadcasts;
    utils::Channel<std::shared_ptr<core::Punish>> punishBroadcasts;
    // Filled by the dispatchers, read by the block fetcher:
    RequestSyncChannel requestSyncs;
    ResponseSyncChannel responseSyncs;
    BlockChannel syncBlocks;
    // Pushed by the node table:
    utils::Channel<NodeTableEvent> nodeTableEvents;

private:
    // True once no session of this Host is alive (every dispatcher has ended),
    // false when `limit` passed first.
    bool waitForSessions(std::chrono::milliseconds limit);

    // Starts the session's dispatcher, which hands every received packet to
    // dispatchPacket() and reports the end through onSessionDisconnect().
    void onHandshakeSucceed(const std::shared_ptr<Session>& session);
    void runAcceptor();  // network thread
    void connectLoop();  // body of the dialer thread
    void datagramLoop();
    void eventLoop();
    template <typename T, typename MakeMsg>
    std::thread broadcastThread(utils::Channel<T>* channel, MakeMsg makeMsg);
    // Waits up to `d` or until stop(); false when stopping.
    bool pause(std::chrono::milliseconds d);
    bool stopping() const { return stopRequested.load(); }

    const HostTiming timing;
    KeyFace* key;                  // borrowed
    std::atomic<bool>* stopFlag;   // borrowed: the node's stop flag
    BlockChannel* newBlocks;       // borrowed, thread-safe
    HeaderChannel* blockInvs;      // borrowed, thread-safe
    HeaderChannel* getBlocks;      // borrowed, thread-safe
    TransactionChannel* newTransactions;  // borrowed, thread-safe
    VoteChannel* newVotes;         // borrowed, thread-safe
    PunishChannel* newPunishes;    // borrowed, thread-safe

    UDP udp;              // bound by the constructor; threads started by start_network
    uint16_t tcpPort_;    // the bound TCP port
    NodeInfo self;        // fixed after construction
    std::unique_ptr<boost::asio::io_context> ioContext;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    boost::asio::ip::tcp::acceptor acceptor;  // network thread only (after start)
    bool accepting = false;                   // network thread only
    std::unique_ptr<Table> table;

    mutable std::mutex peersMutex;
    std::unordered_map<std::string, std::weak_ptr<Session>> peers;  // guarded by peersMutex
    // Every session ever started, so stop() can end the ones still running.
    std::vector<std::weak_ptr<Session>> allSessions;  // guarded by peersMutex

    mutable std::mutex handshakesMutex;
    std::list<std::weak_ptr<Handshake>> handshakes;      // guarded by handshakesMutex
    std::unordered_set<std::string> pendingConnects;     // guarded by handshakesMutex: IDs being connected

    std::atomic<bool> started{false};
    std::atomic<bool> stopRequested{false};
    std::mutex pauseMutex;
    std::condition_variable pauseCv;
    std::vector<std::thread> threads;  // started by start_network, joined by stop(); owner thread only
    std::thread networkThread;         // started by start_network, joined by stop()
};

}  // namespace dev::p2p
