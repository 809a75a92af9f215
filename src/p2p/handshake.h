// TCPSocket and Handshake: the exchange that turns a fresh TCP connection into
// a peer session.
//
// Wire exchange, before any frame: the dialer sends its own enode text
// (exactly its characters), the acceptor answers with the 5 bytes of
// c_handshakeAck (four characters and a zero byte). Each side reads its step
// with a single receive of at most 512 bytes and takes whatever arrived as the
// whole step. Each step (including the start) must complete within
// c_handshakeStepTimeout. On success the Host is asked to start the session
// (which takes over the socket) and then told the handshake completed; on any
// failure the socket is closed and the Host is told the handshake completed.
// Failures from the socket or the deadline write one INFO line
// "Handshake failed, reason: <text>, error: <error text>"; a refused step
// (an enode text without a usable node ID, a wrong acknowledgement) fails
// without a line of its own.
//
// Ownership: the Host creates a Handshake per accepted or dialed connection,
// holds it by shared_ptr (its list keeps weak references), and starts it with
// transition(success). Every pending operation holds a shared_ptr to it, so
// it lives until its last operation completed. The socket is shared with the
// Host and, after success, with the session.
//
// Threading: every operation except remoteID() runs on the Host's network
// thread (the socket's executor), so the state needs no lock. remoteID() may
// be called from any thread (the Host's dialer asks which nodes are
// handshaking); the acceptor fills in the remote identity under remoteMutex,
// a leaf lock taken after the Host's handshake lock.
//
// TCPSocket is not thread-safe: use and close it on the network thread only.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "p2p/HostFace.h"
#include "p2p/node.h"

namespace dev::p2p {

// The acknowledgement: four characters and the terminating zero, 5 bytes.
inline constexpr char c_handshakeAck[] = "QMOK";
static_assert(sizeof(c_handshakeAck) == 5);
// Deadline of each handshake step.
constexpr std::chrono::milliseconds c_handshakeStepTimeout{1800};
// The one receive of a handshake step reads at most this many bytes.
constexpr size_t c_handshakeReadSize = 512;

class TCPSocket {
public:
    explicit TCPSocket(boost::asio::io_context& io) : sock(io) {}
    explicit TCPSocket(boost::asio::ip::tcp::socket s) : sock(std::move(s)) {}
    TCPSocket(const TCPSocket&) = delete;
    TCPSocket& operator=(const TCPSocket&) = delete;
    // Closes the socket.
    ~TCPSocket() { close(); }

    boost::asio::ip::tcp::socket& socket() { return sock; }
    bool isOpen() const { return sock.is_open(); }
    // If open: shut down both directions and close. Errors are ignored;
    // never throws.
    void close();

private:
    boost::asio::ip::tcp::socket sock;
};

class Handshake : public std::enable_shared_from_this<Handshake> {
public:
    enum State { Error = -1, Initial = 0, AuthStep = 1, Complete = 5 };
    enum Reason {
        NoFailure = 0,
        UnknownFailure = 1,
        Timeout = 2,
        TCPError = 3,
        FrameDecryptionFailure = 4,
        DuplicateConnect = 5,
        InternalError = 6,
        ProtocolError = 7,
        DisconnectRequested = 8,
    };

    // Dialer side: `remote` is the node dialed.
    Handshake(std::weak_ptr<HostFace> host, std::shared_ptr<TCPSocket> socket, std::shared_ptr<NodeInfo> remote);
    // Acceptor side: the remote is a placeholder (zero ID, 127.0.0.1, port
    // 30303) until step 1 has been read.
    Handshake(const std::weak_ptr<HostFace>& host, const std::shared_ptr<TCPSocket>& socket);
    virtual ~Handshake() = default;

    // The state machine; the Host starts a handshake by calling it once with
    // a success code.
    void transition(const boost::system::error_code& ec);

    // Remote node ID as known so far. Any thread.
    dev::utils::bytes<64> remoteID() const;
    bool isOriginated() const { return originated; }
    // Text of a failure reason as used in the failure line.
    static const char* reasonText(int reason);

private:
    void writeAuth();
    void readAuth();
    void readAck();
    void writeAck();
    void error(const boost::system::error_code& ec);
    void armTimer();

    int state = Initial;
    bool cancelled = false;
    int reason = NoFailure;
    std::weak_ptr<HostFace> host;
    std::shared_ptr<NodeInfo> remote;  // fields guarded by remoteMutex
    const bool originated;
    std::shared_ptr<TCPSocket> socket;
    boost::asio::steady_timer timer;
    // Bumped whenever the deadline is re-armed or cancelled, so a deadline
    // handler that was already queued cannot fail a later step.
    unsigned timerGeneration = 0;
    std::array<char, c_handshakeReadSize> readBuffer{};
    std::string authText;  // the enode text being written in step 1
    mutable std::mutex remoteMutex;
};

}  // namespace dev::p2p
