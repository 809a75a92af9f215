// Session: one established TCP connection to another node.
//
// Sending: send() queues a serialized message; the session writes the queue
// in order, one frame at a time, each as one gathered write of the 4-byte
// frame header, the message bytes and "\r\n". Packets are shared, never
// copied.
//
// Receiving: do_read() reads until the buffered bytes contain "\r\n" and hands
// the bytes up to and including that delimiter to the codec, which joins them
// into frames and pushes every frame body onto its output channel. The
// dispatcher (startDispatcher) pops those bodies on a thread of its own and
// hands each to HostFace::dispatchPacket. At most c_ringCapacity bytes (the
// largest frame with its header) are buffered while looking for "\r\n"; a
// peer that sends more without one is disconnected.
//
// Teardown: when a read or a write fails (end of stream included), when the
// receive bound is exceeded, or when close() is called, the session ends:
// it closes its codec's output channel exactly once and closes its socket.
// Closing the channel ends the dispatcher, which then calls
// HostFace::onSessionDisconnect once. After the end no further read or write
// is started, queued packets are released and packets handed to send() are
// discarded.
//
// Ownership: always held by std::shared_ptr (the Host's peer set keeps only a
// weak reference). Every pending operation and the running dispatcher hold a
// strong reference, so the session lives until its socket work is done and
// its dispatcher has reported the disconnect. The session owns its codec and
// dispatcher thread; the socket is shared with the Host.
//
// Threading: send() and close() may be called from any thread; they only post
// to the network thread (the socket's executor) or touch thread-safe members.
// do_read(), the write loop, sendQueue, readBuffer and the codec's send side
// are used on the network thread only. The dispatcher thread only pops from
// the codec's channel and calls the Host. The network thread blocks in the
// codec while the dispatcher has not taken the previous frame.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <thread>

#include <boost/asio/streambuf.hpp>

#include "p2p/HostFace.h"
#include "p2p/codec/packetTcpCodec.h"
#include "p2p/handshake.h"
#include "p2p/message.h"
#include "p2p/node.h"

namespace dev::p2p {

class Session : public std::enable_shared_from_this<Session> {
public:
    // Stores the arguments and creates the codec; starts nothing.
    Session(std::weak_ptr<HostFace> host, std::shared_ptr<TCPSocket> socket, NodeInfo remote, bool outbound,
            unsigned distance);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // Closes the codec's channel and joins the dispatcher (unless the
    // dispatcher itself drops the last reference, in which case it is at its
    // very end and is let go).
    ~Session();

    // Queues a packet for writing. Any thread; never blocks. Discarded once
    // the session has ended.
    void send(PacketBytes packet);
    // Starts the read loop. Network thread; called once by the Host.
    void do_read();
    // Starts the dispatcher thread. Called once by the Host after do_read().
    void startDispatcher();
    // Ends the session: closes the codec's channel now and the socket on the
    // network thread. Any thread; idempotent; never throws.
    void close() const;
    // True once the session has ended.
    bool isEnded() const { return ended.load(); }

    // The codec's output channel feeds the dispatcher; exposed for the Host
    // and tests.
    Codec* getCodec() const { return codec.get(); }

    // The remote node as learned in the handshake; its nodeID identifies the
    // session.
    const NodeInfo remote;
    // True when this node dialed the connection.
    const bool outbound;
    // logDist of the remote ID from the own ID, computed by the Host.
    const unsigned distance;

private:
    void sendLoop();
    // Network thread: ends the session after a failure and drops the queue.
    void teardown();
    // Any thread: marks the end and closes the channel; true the first time.
    bool markEnded() const;

    std::weak_ptr<HostFace> host;
    std::shared_ptr<TCPSocket> socket;
    std::unique_ptr<boost::asio::streambuf> readBuffer;  // network thread only; released at the end
    std::deque<PacketBytes> sendQueue;                   // network thread only; head is being written
    std::unique_ptr<Codec> codec;
    mutable std::atomic<bool> ended{false};
    std::thread dispatcher;  // started once by startDispatcher(); joined by the destructor
};

}  // namespace dev::p2p
