// UDP: the node's discovery endpoint. One datagram socket bound to the
// discovery port, one thread that receives datagrams and hands them on through
// `received`, and one thread that sends what other threads push onto `toSend`.
// It knows nothing about message contents.
//
// Limits: a datagram is read into a 10240-byte buffer (longer ones arrive cut
// to 10240 bytes); a package longer than 10240 bytes is not sent.
//
// Ownership and threading: the Host owns the endpoint. start_listening()
// (from sock) runs once before start_receiving(), which starts the two
// threads; they are owned by this object and joined by stop() or the
// destructor. The channels are the only state shared between threads:
//   - receive thread: producer of `received`;
//   - the Host's datagram thread: consumer of `received`, producer of `toSend`;
//   - the node table's threads: producers of `toSend`;
//   - send thread: consumer of `toSend`.
// stop() closes both channels (waking every producer and consumer), wakes a
// waiting receive, joins the threads, and closes the descriptor.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "p2p/sock.h"
#include "utils/Channel.h"

namespace dev::p2p {

// One datagram and its peer. Copies share the byte buffer.
struct udp_package {
    // The bytes (a heap array freed as an array) and their count.
    std::pair<std::shared_ptr<unsigned char>, int> data;
    // Peer IPv4 address in dotted text: the source of a received datagram or
    // the destination of one to send.
    std::string address;
    // Peer UDP port, host byte order.
    uint16_t port = 0;
};

class UDP : public sock {
public:
    static constexpr int c_maxDatagram = 10240;

    UDP(bool blocking, int type, const sockaddr_in& addr);
    // The discovery endpoint: blocking datagram socket on 0.0.0.0:port
    // (port in host byte order; 0 picks a free port at bind time).
    explicit UDP(uint16_t port);
    ~UDP();

    // Starts the send thread, then the receive thread. Call once, after
    // start_listening().
    void start_receiving();
    void send_data_loop();
    void receive_data_loop();

    // Ends both threads and closes the descriptor; idempotent.
    void stop();

    utils::Channel<udp_package> received;  // thread-safe
    utils::Channel<udp_package> toSend;    // thread-safe

private:
    void receiveLoop();
    void sendLoop();

    std::atomic<bool> stopping{false};
    std::thread sendThread;     // started and joined by the owner's thread
    std::thread receiveThread;  // started and joined by the owner's thread
};

}  // namespace dev::p2p
