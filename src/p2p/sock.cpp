/*
 * Creates, configures and binds one IPv4 socket in a fixed order. A failure at any step closes
 * what was created, logs, and throws SocketError through a single local helper. The descriptor and
 * the bound port are then read by the owner.
 */
#include "p2p/sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <glog/logging.h>

namespace dev::p2p {

const char* const SOCKET_TYPES[3] = {"", "TCP", "UDP"};

namespace {

// Any type other than 1 or 2 gets the first entry, so the index never leaves the three-entry
// array.
const char* typeText(int type) { return (type == 1 || type == 2) ? SOCKET_TYPES[type] : SOCKET_TYPES[0]; }

std::string dotted(const sockaddr_in& a) {
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
    return text;
}

}  // namespace

sock::sock(bool blocking_, int type_, const sockaddr_in& addr_) : blocking(blocking_), type(type_), addr(addr_) {}

void sock::start_listening() {
    // Every failure path goes through this lambda. It closes a descriptor already created, resets
    // fd to 0 so descriptor() shows the unstarted state, logs, and throws, so no later step runs.
    auto fail = [this](const std::string& line) {
        if (fd > 0) ::close(fd);
        fd = 0;
        LOG(ERROR) << line;
        throw SocketError(line);
    };

    // Any type other than 1 makes a datagram socket.
    fd = ::socket(AF_INET, type == 1 ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (fd < 0) {
        // The negative result becomes 0 before fail(), so it is never passed to close().
        fd = 0;
        fail(std::string("Create ") + typeText(type) + " socket error: " + std::strerror(errno));
    }

    int one = 1;
    // Allows the port to be bound again right after an earlier socket on it was closed.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) fail("Set SO_REUSEADDR failed");

    if (!blocking) {
        int flags = ::fcntl(fd, F_GETFL, 0);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }

    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        // errno is copied at once, because the calls that build the message may change it.
        const std::string err = std::strerror(errno);
        fail(std::string("Bind ") + typeText(type) + " port error: " + err + ". Address: " + dotted(addr) + ":" +
             std::to_string(ntohs(addr.sin_port)));
    }
    // Port 0 asked the system for a free port: remember which one it gave.
    sockaddr_in bound{};
    socklen_t len = sizeof(bound);
    // When port 0 was asked for, addr now holds the port the system chose, so port() and the log
    // line below show the real one. If getsockname fails, addr keeps the requested port.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) addr.sin_port = bound.sin_port;

    if (type == 2) {
        // A waiting receive returns at least this often, so its thread can
        // notice that it is asked to stop.
        timeval tv{3, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    // Only stream sockets listen, with up to 1024 connections waiting to be accepted.
    if (type == 1 && ::listen(fd, 1024) != 0) {
        const std::string err = std::strerror(errno);
        fail(std::string("Listen ") + typeText(type) + " port error: " + err + ". Address: " + dotted(addr) + ":" +
             std::to_string(ntohs(addr.sin_port)));
    }
    LOG(INFO) << "Listening on " << typeText(type) << " port " << ntohs(addr.sin_port);
}

}  // namespace dev::p2p
