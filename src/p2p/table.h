// Table: the node table of discovery. Seventeen buckets of at most sixteen
// nodes each, placed by log distance from the own node ID (bucket 0 holds
// distance 240 and closer, bucket d - 240 distance d above that); the
// discovery protocol (PING, PONG, FINDNODE, NEIGHBORS datagrams); and two
// threads: revalidation (pings the least recently confirmed node of each
// bucket, removing a node at its fourth unanswered ping) and lookup (asks up
// to sixteen table nodes for their neighbours).
//
// Addresses: a node's own enode names 127.0.0.1, so the address of a node is
// always the source address of its datagrams, never the address in its text;
// its UDP port must match the datagram's source port.
//
// Ownership: the Host owns the table and everything it points to (its own
// NodeInfo, the UDP endpoint, the event channel, the key, the stop flag),
// which outlive it. Nodes are shared through std::shared_ptr<Node>.
//
// Threading: start_work() starts the revalidation and lookup threads, owned
// by the table and joined by stop() (also called by the destructor); they end
// when the stop flag is set or stop() is called, and sleep interruptibly.
// handleDatagram() runs on the Host's datagram thread; bucket(),
// nodeCountBucketWanted() and reading entries run on the Host's dialer.
// Every read or write of a bucket's entries holds its entriesMutex; no
// operation holds two bucket locks; no bucket lock is held while pushing onto
// a channel. Lock order with the Host: bucket lock, then the Host's handshake
// lock, then its peer-map lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/Key.h"
#include "p2p/node.h"
#include "p2p/udp.h"
#include "utils/Channel.h"

namespace dev::p2p {

class MessageInterface;

// Element of the table's event channel.
struct NodeTableEvent {
    int32_t kind = 0;  // 0: node added to a bucket; 1: node removed as dead
    std::shared_ptr<Node> node;
};

class Bucket {
public:
    Bucket() = default;

    // Position of the first entry with that ID, or -1. Takes no lock: the
    // caller holds entriesMutex.
    int entriesContainNode(const bytes<64>& nodeID) const;
    // Under entriesMutex: removes the first entry with node's ID, keeping the
    // order of the rest.
    void deleteEntriesNode(const std::shared_ptr<Node>& node);

    mutable std::mutex entriesMutex;
    // Least recently confirmed first: a node that answers moves to the back.
    std::vector<std::shared_ptr<Node>> entries;  // guarded by entriesMutex
};

class Table {
public:
    static constexpr unsigned c_bucketCount = 17;
    static constexpr unsigned c_bucketSize = 16;
    static constexpr unsigned c_maxFindNode = 16;
    static constexpr int c_removeAtLiveChecks = 4;

    // Boot nodes are parsed from their enode texts; the own node is left out.
    // events may be null (no events are sent).
    Table(NodeInfo* self, const std::vector<std::string>& bootNodes, UDP* udp,
          utils::Channel<NodeTableEvent>* events, KeyFace* key, std::atomic<bool>* stopped);
    ~Table();
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    // Cycle lengths (5 s lookup, 13 s revalidation by default); set before
    // start_work(). The revalidation interval also spaces the buckets of one
    // pass.
    void setIntervals(std::chrono::milliseconds findNodeInterval, std::chrono::milliseconds revalidateInterval);

    // Starts the two threads (loop()) and logs "Started P2P networking nodeID=".
    void start_work();
    void loop();
    // Ends and joins the threads; idempotent. Pushes that wait on closed
    // channels give up, so the owner closes the UDP and event channels first
    // (or keeps their consumers running).
    void stop();

    // One revalidation pass: one PING to the head of each non-empty bucket,
    // or to every boot node while the table is empty.
    void doRevalidate();
    // One lookup cycle: FINDNODE to up to 16 table nodes in bucket order.
    void findNode();
    // Serializes msg once and queues one datagram per non-null node.
    void udpBroadcast(MessageInterface* msg, const std::vector<std::shared_ptr<Node>>& nodes) const;

    // Records that node was heard from: moves a known node to the back of
    // its bucket (resetting its liveChecks when clearChecks), or appends a new
    // one when its bucket has room and sends an added event. The own ID is
    // ignored.
    void addSeenNode(const std::shared_ptr<Node>& node, bool clearChecks);

    // The discovery protocol's receiving side for one datagram (runs on the
    // Host's datagram thread).
    void handleDatagram(const udp_package& package);

    Bucket* bucket(const bytes<64>& nodeID);
    // Null when index >= 17.
    Bucket* bucket(unsigned index);
    static unsigned bucketIndexAtDistance(unsigned distance) { return distance < 240 ? 0 : distance - 240; }

    // 17 counts spreading `count` over the buckets: in turn r = 0, 1, ...
    // every bucket holding more than r entries gets one, until `count` are
    // given or a turn gives none.
    std::vector<unsigned> nodeCountBucketWanted(unsigned count) const;

    // Up to 16 enode texts of table nodes without unanswered pings, closest to
    // target first. Each text names the address the node's datagrams came
    // from (which is how this table reaches it), not the 127.0.0.1 it
    // announces.
    std::vector<std::string> findClosestNodes(const bytes<64>& target);

    const std::vector<std::shared_ptr<Node>>& bootNodeList() const { return bootNodes; }

private:
    bool halted() const;
    // Sleeps `interval`, or less when stop() is called; false when stopping.
    bool sleepFor(std::chrono::milliseconds interval);
    void queue(const std::pair<std::shared_ptr<unsigned char>, int>& packet, const std::string& address,
               uint16_t port) const;

    utils::Channel<NodeTableEvent>* events;  // not owned; may be null
    std::atomic<int64_t> findNodeIntervalMs{5000};
    std::atomic<int64_t> revalidateIntervalMs{13000};
    NodeInfo* self;  // not owned; read-only
    std::array<Bucket, c_bucketCount> buckets;
    std::vector<std::shared_ptr<Node>> bootNodes;  // fixed at construction
    UDP* udp;                                      // not owned
    KeyFace* key;                                  // not owned
    std::atomic<bool>* stopped;                    // not owned: the node's stop flag

    mutable std::mutex sleepMutex;
    std::condition_variable sleepCv;
    bool halt = false;  // guarded by sleepMutex: stop() was called
    std::thread revalidateThread;  // started by start_work(), joined by stop()
    std::thread lookupThread;      // started by start_work(), joined by stop()
};

}  // namespace dev::p2p
