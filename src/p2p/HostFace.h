// HostFace: what a connection handshake and a peer session need from the
// Host that owns them. The Host implements it; handshakes and sessions hold it
// as std::weak_ptr<HostFace> and make no call once the Host is gone.
//
// Call sites and threads:
//   selfInfo()            handshake, network thread (the dialer's step 1).
//   startPeerSession()    handshake, network thread, once per successful
//                         handshake, before onHandshakeCompleted().
//   onHandshakeCompleted() handshake, network thread, once per handshake
//                         (success or failure).
//   dispatchPacket()      session dispatcher thread, once per received frame
//                         body, in arrival order; may block (channel pushes).
//   onSessionDisconnect() session dispatcher thread, exactly once per
//                         session whose dispatcher was started, after the
//                         last dispatchPacket() of that session.
// The Host must not hold its handshake or peer-map lock while it calls into a
// Handshake or Session that may call back (the calls above take those locks
// themselves). The Host's I/O context must outlive every Handshake and
// Session built on its sockets: stop the context, close the sessions, and
// let their dispatchers finish before destroying it.
#pragma once

#include <memory>

#include "p2p/codec/packetTcpCodec.h"
#include "p2p/node.h"
#include "utils/bytes.h"

namespace dev::p2p {

class TCPSocket;
class Session;

class HostFace {
public:
    virtual ~HostFace() = default;

    // The node's own identity; its enode text is what the dialer sends in
    // the handshake. Lives as long as the Host.
    virtual const NodeInfo& selfInfo() const = 0;

    // A handshake succeeded: the socket now belongs to a new session with
    // `remote`. The Host creates the Session, registers it, calls do_read()
    // and startDispatcher() on it.
    virtual void startPeerSession(const NodeInfo& remote, const std::shared_ptr<TCPSocket>& socket,
                                  bool outbound) = 0;

    // A handshake ended (after startPeerSession on success, or on failure):
    // forget the handshake in progress with this remote ID (the all-zero ID
    // for an accepted connection whose step 1 was not read or was refused).
    virtual void onHandshakeCompleted(const dev::utils::bytes<64>& nodeID) = 0;

    // One received frame body of `session` (message bytes plus the two frame
    // trailer bytes): decode it and hand its content on. Packets with a type
    // this side does not handle, or whose decoded type is UnknownPacket, are
    // dropped.
    virtual void dispatchPacket(const std::shared_ptr<Session>& session, const CodecPacket& packet) = 0;

    // The session has ended (its read or write failed, the peer closed, or
    // close() was called): close it and remove it from the peer set. The
    // session is alive for the duration of the call.
    virtual void onSessionDisconnect(const Session* session) = 0;
};

}  // namespace dev::p2p
