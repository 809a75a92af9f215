/*
 * Runs a two-step connection handshake as a small state machine on asynchronous socket calls. The
 * dialer writes its enode text and waits for the ack token; the accepting side reads the enode
 * text and writes the ack. Every completion and every timer expiry goes through transition(),
 * which starts the next step, finishes, or ends in error(). Handlers capture shared_from_this(),
 * so the Handshake lives until its last pending operation finishes.
 */
#include "p2p/handshake.h"

#include <glog/logging.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

namespace dev::p2p {

using boost::system::error_code;

void TCPSocket::close() {
    if (!sock.is_open()) return;
    error_code ignored;
    sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
}

// Dialer side: the remote is known in advance, and the timer shares the socket's executor.
Handshake::Handshake(std::weak_ptr<HostFace> host, std::shared_ptr<TCPSocket> socket,
                     std::shared_ptr<NodeInfo> remote)
    : host(std::move(host)),
      remote(std::move(remote)),
      originated(true),
      socket(std::move(socket)),
      timer(this->socket->socket().get_executor()) {}

// Accepting side: remote starts as a placeholder with the all-zero ID and is replaced by what
// readAuth parses.
Handshake::Handshake(const std::weak_ptr<HostFace>& host, const std::shared_ptr<TCPSocket>& socket)
    : host(host),
      remote(std::make_shared<NodeInfo>(dev::utils::bytes<64>(), c_localhostIp, c_defaultListenPort,
                                        c_defaultListenPort)),
      originated(false),
      socket(socket),
      timer(socket->socket().get_executor()) {}

dev::utils::bytes<64> Handshake::remoteID() const {
    std::lock_guard<std::mutex> lock(remoteMutex);
    return remote->nodeID;
}

const char* Handshake::reasonText(int reason) {
    switch (reason) {
        case NoFailure: return "No Failure";
        case UnknownFailure: return "Unknown Failure";
        case Timeout: return "Timeout";
        case TCPError: return "TCP Error";
        case FrameDecryptionFailure: return "Frame Decryption Failure";
        case DuplicateConnect: return "Duplicate Connect";
        case InternalError: return "Internal Error";
        case ProtocolError: return "Protocol Error";
        case DisconnectRequested: return "Disconnect Requested";
        default: return "Unknown Reason";
    }
}

// Each arm gets a fresh generation. A wait that completes after transition() has bumped the
// counter is stale and ignored, which also covers an expiry already queued when cancel() ran.
void Handshake::armTimer() {
    const unsigned generation = ++timerGeneration;
    timer.expires_after(c_handshakeStepTimeout);
    timer.async_wait([self = shared_from_this(), generation](const error_code& ec) {
        if (ec || generation != self->timerGeneration) return;
        self->reason = Timeout;
        self->state = Error;
        self->transition(error_code());
    });
}

// Every event first invalidates the pending timer. From Initial the dialer writes auth, from
// AuthStep it reads the ack, and in Complete the session starts; the acceptor reads auth, then
// writes the ack. Once cancelled is set, every later completion goes straight to the failure path.
void Handshake::transition(const error_code& ec) {
    ++timerGeneration;
    timer.cancel();
    if (ec) reason = TCPError;
    if (ec || state == Error || cancelled) {
        if (reason != NoFailure && reason != DuplicateConnect)
            LOG(INFO) << "Handshake failed, reason: " << reasonText(reason) << ", error: " << ec.message();
        error(ec);
        return;
    }
    armTimer();
    switch (state) {
        case Initial:
            state = AuthStep;
            originated ? writeAuth() : readAuth();
            return;
        case AuthStep:
            state = Complete;
            originated ? readAck() : writeAck();
            return;
        case Complete: {
            // The timer armed just above is dropped again, since no step follows.
            ++timerGeneration;
            timer.cancel();
            // The remote is copied under the lock, and the lock is released before calling into
            // the Host, which may call back.
            NodeInfo peer;
            {
                std::lock_guard<std::mutex> lock(remoteMutex);
                peer = *remote;
            }
            if (auto h = host.lock()) {
                h->startPeerSession(peer, socket, originated);
                h->onHandshakeCompleted(peer.nodeID);
            }
            return;
        }
        default:
            return;
    }
}

void Handshake::writeAuth() {
    auto h = host.lock();
    if (!h) {
        // The Host is gone: nobody could take the session.
        error(boost::asio::error::operation_aborted);
        return;
    }
    // Kept in a member so the buffer outlives the asynchronous write.
    authText = h->selfInfo().enode;
    boost::asio::async_write(socket->socket(), boost::asio::buffer(authText),
                             [self = shared_from_this()](const error_code& ec, size_t) { self->transition(ec); });
}

void Handshake::readAck() {
    socket->socket().async_read_some(
        boost::asio::buffer(readBuffer), [self = shared_from_this()](const error_code& ec, size_t n) {
            if (ec) {
                self->transition(ec);
                return;
            }
            // Exactly the token with its zero byte; anything more in the same
            // receive (an early frame included) or anything less is refused.
            if (n != sizeof(c_handshakeAck) || std::memcmp(self->readBuffer.data(), c_handshakeAck, n) != 0)
                self->state = Error;
            self->transition(error_code());
        });
}

void Handshake::readAuth() {
    socket->socket().async_read_some(
        boost::asio::buffer(readBuffer), [self = shared_from_this()](const error_code& ec, size_t n) {
            if (ec) {
                self->transition(ec);
                return;
            }
            // Whatever one read delivered is parsed as the enode text. The remote is stored even
            // when its ID is zero, so error() reports that ID.
            NodeInfo parsed(std::string(self->readBuffer.data(), n));
            {
                std::lock_guard<std::mutex> lock(self->remoteMutex);
                *self->remote = parsed;
            }
            if (parsed.nodeID.isZero()) self->state = Error;
            self->transition(error_code());
        });
}

void Handshake::writeAck() {
    boost::asio::async_write(socket->socket(), boost::asio::buffer(c_handshakeAck, sizeof(c_handshakeAck)),
                             [self = shared_from_this()](const error_code& ec, size_t) { self->transition(ec); });
}

// Besides the single report, this invalidates the timer and closes the socket. Outstanding reads
// and writes then complete with an error and end in transition's failure path without reporting
// again.
void Handshake::error(const error_code& /*ec*/) {
    // Report once: a repeated report could remove another handshake in
    // progress that carries the same (for accepted connections often the
    // all-zero) remote ID.
    if (!cancelled) {
        cancelled = true;
        if (auto h = host.lock()) h->onHandshakeCompleted(remoteID());
    }
    ++timerGeneration;
    timer.cancel();
    socket->close();
}

}  // namespace dev::p2p
