/*
 * Keeps discovery's node table and handles its datagram protocol. Outgoing datagrams are not
 * written to a socket here: queue() pushes them onto the UDP endpoint's send channel. Incoming
 * ones reach handleDatagram(), which adds senders of PING or PONG but only pings nodes listed in
 * NEIGHBORS, so those enter the table once they answer. loop() starts two threads, revalidation
 * and lookup, that share the buckets; each takes one bucket lock at a time and briefly. Both
 * threads end through halt and the node's stop flag, which they read via halted() and sleepFor().
 */
#include "p2p/table.h"

#include <map>

#include <glog/logging.h>

#include "p2p/message.h"

namespace dev::p2p {

namespace {

using Packet = PacketBytes;

// Builds a PING carrying the own enode text; callers serialize it once and reuse it for every
// target.
Packet pingPacket(const std::string& from) {
    PingMsg msg(PingPacket, from);
    return msg.serialized();
}

}  // namespace

// ---- Bucket ----

int Bucket::entriesContainNode(const bytes<64>& nodeID) const {
    // A linear scan of the bucket; the caller holds the lock.
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i]->nodeInfo->nodeID == nodeID) return static_cast<int>(i);
    return -1;
}

void Bucket::deleteEntriesNode(const std::shared_ptr<Node>& node) {
    std::lock_guard<std::mutex> lock(entriesMutex);
    int pos = entriesContainNode(node->nodeInfo->nodeID);
    // erase keeps the remaining entries in order, so the least-recently-confirmed order survives.
    if (pos >= 0) entries.erase(entries.begin() + pos);
}

// ---- Table ----

Table::Table(NodeInfo* self_, const std::vector<std::string>& bootNodeTexts, UDP* udp_,
             utils::Channel<NodeTableEvent>* events_, KeyFace* key_, std::atomic<bool>* stopped_)
    : events(events_), self(self_), udp(udp_), key(key_), stopped(stopped_) {
    // Each boot enode text is parsed into a Node, and an entry with the own node ID is dropped.
    for (const auto& text : bootNodeTexts) {
        auto node = std::make_shared<Node>(text);
        if (node->nodeInfo->nodeID != self->nodeID) bootNodes.push_back(node);
    }
}

// The destructor stops and joins the threads, which capture this, before the members they use are
// destroyed.
Table::~Table() { stop(); }

void Table::setIntervals(std::chrono::milliseconds findNodeInterval, std::chrono::milliseconds revalidateInterval) {
    // The intervals are kept as atomic millisecond counts, and the threads read the current value
    // at each sleep.
    findNodeIntervalMs = findNodeInterval.count();
    revalidateIntervalMs = revalidateInterval.count();
}

void Table::start_work() {
    loop();
    LOG(INFO) << "Started P2P networking nodeID=" << self->nodeID.toString(false);
}

void Table::loop() {
    // Returns when already started or halted, so a second call never replaces a running thread.
    if (revalidateThread.joinable() || halted()) return;
    revalidateThread = std::thread([this] {
        while (!halted()) {
            doRevalidate();
            // A false return means a stop was requested during the sleep, so the thread ends
            // without another pass.
            if (!sleepFor(std::chrono::milliseconds(revalidateIntervalMs.load()))) break;
        }
    });
    lookupThread = std::thread([this] {
        while (!halted()) {
            findNode();
            if (!sleepFor(std::chrono::milliseconds(findNodeIntervalMs.load()))) break;
        }
    });
}

void Table::stop() {
    {
        // halt is set under the mutex that sleepFor() waits with, so a sleeper cannot check halt
        // and then miss the notification.
        std::lock_guard<std::mutex> lock(sleepMutex);
        halt = true;
    }
    sleepCv.notify_all();
    if (revalidateThread.joinable()) revalidateThread.join();
    if (lookupThread.joinable()) lookupThread.join();
}

bool Table::halted() const {
    // The external flag is atomic and read without the lock; halt needs sleepMutex.
    if (stopped && stopped->load()) return true;
    std::lock_guard<std::mutex> lock(sleepMutex);
    return halt;
}

bool Table::sleepFor(std::chrono::milliseconds interval) {
    std::unique_lock<std::mutex> lock(sleepMutex);
    // The node's stop flag is not signalled, so look at it now and then.
    const auto deadline = std::chrono::steady_clock::now() + interval;
    // Example: a 13000 ms interval wakes at most every 200 ms to re-read the node's flag, about 65
    // waits when nothing signals. A notify from stop() ends the wait at once.
    while (!halt && !(stopped && stopped->load())) {
        const auto now = std::chrono::steady_clock::now();
        // Reaching the deadline is the normal outcome and returns true.
        if (now >= deadline) return true;
        sleepCv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                            std::chrono::milliseconds(200)));
    }
    return false;
}

void Table::queue(const Packet& packet, const std::string& address, uint16_t port) const {
    // Without a UDP endpoint, datagrams are dropped.
    if (!udp) return;
    udp->toSend.push(udp_package{packet, address, port});
}

void Table::doRevalidate() {
    const Packet ping = pingPacket(self->enode);
    bool anyEntry = false;
    for (unsigned i = 0; i < c_bucketCount; ++i) {
        if (halted()) return;
        Bucket& b = buckets[i];
        std::shared_ptr<Node> head;
        {
            std::lock_guard<std::mutex> lock(b.entriesMutex);
            if (b.entries.empty()) continue;
            // Only the head pointer is copied under the lock. Pinging and counting happen
            // unlocked, so the bucket may change in between.
            head = b.entries.front();
        }
        anyEntry = true;
        queue(ping, head->nodeInfo->ip, head->nodeInfo->udpPort);
        head->addLiveChecks();
        // Each pass adds one check to the head, and an answer resets the count through
        // addSeenNode(). With c_removeAtLiveChecks at 4, the node is removed on the pass that
        // brings its count to 4.
        if (head->getLiveChecks() >= c_removeAtLiveChecks) {
            LOG(INFO) << (udp ? udp->port() : 0) << " Removed dead node, info: " << head->info();
            b.deleteEntriesNode(head);
            // Kind 1 reports a node removed as dead; it is pushed with no bucket lock held.
            if (events) events->push(NodeTableEvent{1, head});
        }
        // One pass spaces its buckets by the revalidation interval, and empty buckets skip this
        // sleep. For example, with 13000 ms and three non-empty buckets a pass takes about 39 s
        // before the thread's own sleep.
        if (!sleepFor(std::chrono::milliseconds(revalidateIntervalMs.load()))) return;
    }
    // With no entries in any bucket, pinging the boot nodes is the only way to seed the table;
    // their PONGs then add them through handleDatagram().
    if (!anyEntry) {
        PingMsg msg(PingPacket, self->enode);
        udpBroadcast(&msg, bootNodes);
    }
}

void Table::findNode() {
    std::vector<std::shared_ptr<Node>> nodes;
    // Buckets are taken in index order, smallest distances first, until c_maxFindNode nodes are
    // collected. For example, buckets holding 10 and 9 give all 10 of bucket 0 and 6 of bucket 1.
    for (unsigned i = 0; i < c_bucketCount && nodes.size() < c_maxFindNode; ++i) {
        std::lock_guard<std::mutex> lock(buckets[i].entriesMutex);
        for (const auto& n : buckets[i].entries) {
            if (nodes.size() >= c_maxFindNode) break;
            nodes.push_back(n);
        }
    }
    if (nodes.empty()) return;
    FindnodeMsg msg(FindnodePacket, self->enode);
    udpBroadcast(&msg, nodes);
}

void Table::udpBroadcast(MessageInterface* msg, const std::vector<std::shared_ptr<Node>>& nodes) const {
    // The message is serialized once, and every queued datagram uses the same packet.
    const Packet packet = msg->serialized();
    for (const auto& n : nodes) {
        if (!n) continue;
        queue(packet, n->nodeInfo->ip, n->nodeInfo->udpPort);
    }
}

void Table::addSeenNode(const std::shared_ptr<Node>& node, bool clearChecks) {
    // Null nodes and the own ID are ignored, so the table never holds itself.
    if (!node || node->nodeInfo->nodeID == self->nodeID) return;
    Bucket* b = bucket(node->nodeInfo->nodeID);
    {
        std::lock_guard<std::mutex> lock(b->entriesMutex);
        const int pos = b->entriesContainNode(node->nodeInfo->nodeID);
        if (pos >= 0) {
            // The stored node is kept rather than the incoming one, so its state survives the move
            // to the back. The local copy keeps it alive across the erase.
            auto known = b->entries[pos];
            if (clearChecks) known->clearLiveChecks();
            b->entries.erase(b->entries.begin() + pos);
            b->entries.push_back(known);
            return;
        }
        // A full bucket ignores new nodes.
        if (b->entries.size() >= c_bucketSize) return;
        b->entries.push_back(node);
    }
    // Announced after the bucket lock is released: the consumer never needs
    // it, and a slow consumer must not hold up the dialer's bucket reads.
    if (events && !(stopped && stopped->load())) events->push(NodeTableEvent{0, node});
}

void Table::handleDatagram(const udp_package& package) {
    const unsigned char* data = package.data.first.get();
    const int len = package.data.second;
    // Missing or empty payloads are dropped before parsing.
    if (!data || len <= 0) return;
    Message head(data, len);
    // Datagrams of an unknown type are dropped.
    if (head.type == UnknownPacket) return;

    auto node = std::make_shared<Node>(head.from);
    // A sender whose announced UDP port differs from the datagram's source port is ignored, so
    // replies go to a port it claims.
    if (node->nodeInfo->udpPort != package.port) return;
    // The sender is reached where its datagram came from.
    node->nodeInfo->ip = package.address;

    switch (head.type) {
        case PingPacket: {
            // Passing true resets the node's unanswered-ping count, since it has just been heard
            // from.
            addSeenNode(node, true);
            PongMsg pong(PongPacket, self->enode);
            queue(pong.serialized(), package.address, package.port);
            break;
        }
        case PongPacket:
            addSeenNode(node, true);
            break;
        case FindnodePacket: {
            // The reply lists up to 16 nodes closest to the requester's own ID; the requester
            // itself is not added to the table.
            NeighborsMsg reply(NeighborsPacket, self->enode, findClosestNodes(node->nodeInfo->nodeID));
            queue(reply.serialized(), package.address, package.port);
            break;
        }
        case NeighborsPacket: {
            NeighborsMsg msg(data, len);
            const Packet ping = pingPacket(self->enode);
            for (const auto& text : msg.neighbors) {
                NodeInfo info(text);
                Bucket* b = bucket(info.nodeID);
                bool known;
                {
                    std::lock_guard<std::mutex> lock(b->entriesMutex);
                    // Only the membership test holds the lock; the ping below is queued without
                    // it.
                    known = b->entriesContainNode(info.nodeID) != -1;
                }
                // Listed nodes enter the table only when they answer.
                if (!known) queue(ping, info.ip, info.udpPort);
            }
            break;
        }
        default:
            break;
    }
}

Bucket* Table::bucket(const bytes<64>& nodeID) {
    // Example: a log distance of 250 selects bucket 10, and any distance below 240 falls in bucket
    // 0.
    return &buckets[bucketIndexAtDistance(logDist(key, self->nodeID, nodeID))];
}

Bucket* Table::bucket(unsigned index) { return index < c_bucketCount ? &buckets[index] : nullptr; }

std::vector<unsigned> Table::nodeCountBucketWanted(unsigned count) const {
    std::vector<unsigned> wanted(c_bucketCount, 0);
    // The sizes are read one bucket lock at a time, so each count is current for its bucket but
    // not taken together.
    std::array<size_t, c_bucketCount> sizes{};
    for (unsigned i = 0; i < c_bucketCount; ++i) {
        std::lock_guard<std::mutex> lock(buckets[i].entriesMutex);
        sizes[i] = buckets[i].entries.size();
    }
    unsigned given = 0;
    // Example: sizes {3, 1, 0, ...} and count 3. Turn 0 gives one each to buckets 0 and 1, and
    // turn 1 gives bucket 0 a second, giving {2, 1, 0, ...}. A count above the total ends at the
    // first turn that gives none.
    for (size_t r = 0; given < count; ++r) {
        bool any = false;
        for (unsigned i = 0; i < c_bucketCount && given < count; ++i) {
            if (sizes[i] > r) {
                ++wanted[i];
                ++given;
                any = true;
            }
        }
        if (!any) break;
    }
    return wanted;
}

std::vector<std::string> Table::findClosestNodes(const bytes<64>& target) {
    // std::map keeps the groups in ascending distance, so iterating it yields the closest first.
    std::map<unsigned, std::vector<std::string>> groups;
    for (unsigned i = 0; i < c_bucketCount; ++i) {
        std::lock_guard<std::mutex> lock(buckets[i].entriesMutex);
        for (const auto& entry : buckets[i].entries) {
            // Nodes with an unanswered ping are not advertised.
            if (entry->getLiveChecks() != 0) continue;
            const NodeInfo& n = *entry->nodeInfo;
            groups[logDist(key, target, n.nodeID)].push_back(
                NodeInfo::calculateEnodeID(n.nodeID, n.ip, n.tcpPort, n.udpPort));
        }
    }
    std::vector<std::string> result;
    for (auto& [distance, texts] : groups) {
        // Whole groups are appended until 16 are reached and then trimmed: groups of 10 and 10
        // give 20, cut to the first 16.
        if (result.size() >= c_maxFindNode) break;
        result.insert(result.end(), texts.begin(), texts.end());
    }
    if (result.size() > c_maxFindNode) result.resize(c_maxFindNode);
    return result;
}

}  // namespace dev::p2p
