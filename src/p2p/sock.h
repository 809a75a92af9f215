// sock: the set-up of one IPv4 socket bound to a local address (create,
// SO_REUSEADDR, optional non-blocking mode, bind, receive time-out for
// datagram sockets, listen for stream sockets).
//
// Failure: a socket that cannot be created, configured or bound is a start-up
// failure. start_listening() logs the reason at ERROR and throws SocketError
// carrying the same text; the caller (the Host, and through it the node core)
// lets it end start-up, so the node never runs without its discovery port.
//
// Threading: start_listening() runs once, before any thread uses the
// descriptor; afterwards fd and addr are only read.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace dev::p2p {

// Socket type texts indexed by `sock::type`: 1 stream (TCP), 2 datagram (UDP).
extern const char* const SOCKET_TYPES[3];

// A socket that could not be set up; what() is the logged line.
class SocketError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class sock {
public:
    // type: 1 stream, 2 datagram. addr: the local address to bind, port in
    // network byte order; port 0 lets the system pick one, which addr then
    // holds after start_listening().
    sock(bool blocking, int type, const sockaddr_in& addr);
    sock(const sock&) = delete;
    sock& operator=(const sock&) = delete;

    // Creates, configures and binds the socket; throws SocketError on failure
    // (the descriptor is then closed again).
    void start_listening();

    int descriptor() const { return fd; }
    // The bound local port in host byte order.
    uint16_t port() const { return ntohs(addr.sin_port); }

protected:
    int fd = 0;             // 0 before start_listening()
    bool blocking;          // false switches the socket to non-blocking mode
    int type;               // 1 stream, 2 datagram
    sockaddr_in addr;       // local address, port in network byte order
};

}  // namespace dev::p2p
