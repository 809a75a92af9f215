/*
 * Runs the endpoint as two threads over one socket. The receive thread copies each datagram, with
 * its sender's dotted address and port, into a package on `received`. The send thread takes
 * packages from `toSend` and writes them with sendto. The stop flag, the two channels and the
 * descriptor are shared, and stop() joins both threads before it closes the descriptor.
 */
#include "p2p/udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <glog/logging.h>

namespace dev::p2p {

namespace {

// Wildcard IPv4 address with the port in network byte order: for port 30303, sin_port holds
// htons(30303) and datagrams to any local interface are accepted.
sockaddr_in anyAddress(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    return a;
}

}  // namespace

UDP::UDP(bool blocking_, int type_, const sockaddr_in& addr_) : sock(blocking_, type_, addr_) {}

UDP::UDP(uint16_t port) : sock(true, 2, anyAddress(port)) {}

UDP::~UDP() { stop(); }

// The send thread starts first. Both starters skip a thread object that is still joinable, so
// calling again starts nothing new.
void UDP::start_receiving() {
    send_data_loop();
    receive_data_loop();
}

void UDP::send_data_loop() {
    if (!sendThread.joinable()) sendThread = std::thread([this] { sendLoop(); });
}

void UDP::receive_data_loop() {
    if (!receiveThread.joinable()) receiveThread = std::thread([this] { receiveLoop(); });
}

void UDP::stop() {
    // exchange lets only the first caller do the work; any later call, including the destructor's,
    // returns at once.
    if (stopping.exchange(true)) return;
    // Closing the channels first releases a send thread waiting in pop and a receive thread
    // waiting in push.
    toSend.close();
    received.close();
    // Wakes a receive that is waiting for a datagram (it then returns 0).
    if (fd > 0) ::shutdown(fd, SHUT_RDWR);
    if (sendThread.joinable()) sendThread.join();
    if (receiveThread.joinable()) receiveThread.join();
    if (fd > 0 && ::fcntl(fd, F_GETFL) != -1) ::close(fd);
    fd = -1;
}

void UDP::receiveLoop() {
    std::vector<unsigned char> buffer(c_maxDatagram);
    while (!stopping.load()) {
        std::memset(buffer.data(), 0, buffer.size());
        sockaddr_in from{};
        socklen_t fromLen = sizeof(from);
        const ssize_t n =
            ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) {
            if (errno == EBADF) return;
            // Time-outs, would-block and interrupted calls: wait again (the
            // stop flag is checked by the loop).
            continue;
        }
        if (n == 0) continue;

        char text[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
        udp_package package;
        // Each datagram gets an exact-size array of its own, so the buffer can be reused for the
        // next read; recvfrom has already cut longer datagrams to c_maxDatagram bytes.
        std::shared_ptr<unsigned char> copy(new unsigned char[n], std::default_delete<unsigned char[]>());
        std::memcpy(copy.get(), buffer.data(), static_cast<size_t>(n));
        package.data = {copy, static_cast<int>(n)};
        package.address = text;
        package.port = ntohs(from.sin_port);
        // Waits for the consumer; false once the channel is closed.
        if (!received.push(std::move(package))) return;
    }
}

void UDP::sendLoop() {
    udp_package package;
    while (toSend.pop(package)) {
        sockaddr_in dest{};
        dest.sin_family = AF_INET;
        // inet_addr gives the all-ones address for text it cannot read.
        dest.sin_addr.s_addr = ::inet_addr(package.address.c_str());
        dest.sin_port = htons(package.port);

        const int len = package.data.second;
        // An oversized package is logged and dropped; a negative count is sent as an empty
        // datagram.
        if (len > c_maxDatagram) {
            LOG(ERROR) << "Package Too Large, size: " << len;
            continue;
        }
        const ssize_t sent = ::sendto(fd, package.data.first.get(), len < 0 ? 0 : static_cast<size_t>(len), 0,
                                      reinterpret_cast<const sockaddr*>(&dest), sizeof(dest));
        if (sent > 0) continue;
        const int err = errno;
        LOG(ERROR) << "udp fd: " << fd << ",发送失败，错误原因：" << std::strerror(err) << ", addr: " << package.address
                   << ":" << package.port;
        std::printf("Unreadable address: %X\n", dest.sin_addr.s_addr);
        std::fflush(stdout);
    }
}

}  // namespace dev::p2p
