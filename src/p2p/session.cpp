/*
 * Runs one peer connection. send() posts each packet to the socket's executor, where a queue
 * writes packets one framed write at a time. do_read() reads repeatedly up to each "\r\n" and
 * feeds the codec, and a dispatcher thread drains the codec's channel into the host. Every
 * asynchronous handler and the dispatcher capture a shared_ptr to the session, keeping it alive
 * until they finish. The atomic ended flag is set once by markEnded(); after that no new read,
 * write or queued send starts, and closing the channel ends the dispatcher.
 */
#include "p2p/session.h"

#include <glog/logging.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

namespace dev::p2p {

using boost::system::error_code;

namespace {
const unsigned char c_frameTrailer[2] = {'\r', '\n'};
}

Session::Session(std::weak_ptr<HostFace> host, std::shared_ptr<TCPSocket> socket, NodeInfo remote, bool outbound,
                 unsigned distance)
    : remote(std::move(remote)),
      outbound(outbound),
      distance(distance),
      host(std::move(host)),
      socket(std::move(socket)),
      readBuffer(std::make_unique<boost::asio::streambuf>(c_ringCapacity)),
      codec(std::make_unique<PacketTcpCodec>()) {}

Session::~Session() {
    // Closing the channel first makes a pop still waiting in the dispatcher return false, so the
    // join below cannot wait forever.
    codec->packets.close();
    if (dispatcher.joinable()) {
        if (dispatcher.get_id() == std::this_thread::get_id())
            dispatcher.detach();  // the dispatcher released the last reference and is returning
        else
            dispatcher.join();
    }
}

bool Session::markEnded() const {
    // exchange returns the previous value, so of any number of concurrent callers only the first
    // gets past here and closes the channel.
    if (ended.exchange(true)) return false;
    codec->packets.close();
    return true;
}

void Session::close() const {
    markEnded();
    // The socket is used by the network thread only; close it there. Pending
    // operations then complete with an error and release the session.
    std::shared_ptr<TCPSocket> s = socket;
    // The lambda holds its own copy of the socket pointer, so the socket stays alive until the
    // posted close has run.
    boost::asio::post(s->socket().get_executor(), [s] { s->close(); });
}

void Session::teardown() {
    markEnded();
    sendQueue.clear();
    // teardown() already runs on the network thread, so the socket is closed directly instead of
    // through a post as in close().
    socket->close();
}

void Session::send(PacketBytes packet) {
    // Returning early saves a post when the session has already ended. The lambda checks again
    // because the session may end before it runs.
    if (ended.load()) return;
    boost::asio::post(socket->socket().get_executor(),
                      [self = shared_from_this(), packet = std::move(packet)]() mutable {
                          if (self->ended.load()) return;
                          self->sendQueue.push_back(std::move(packet));
                          // A size of one means no write was in flight, so this push starts the
                          // loop; otherwise the pending write's completion reaches this packet.
                          if (self->sendQueue.size() == 1) self->sendLoop();
                      });
}

void Session::sendLoop() {
    if (ended.load()) {
        sendQueue.clear();
        return;
    }
    if (sendQueue.empty()) return;
    const PacketBytes& head = sendQueue.front();
    // A non-positive length writes an empty body. The length given to the codec counts the
    // two-byte trailer: a 10-byte packet is encoded as 12 and goes out as the header plus 12
    // bytes.
    const size_t n = head.second > 0 ? static_cast<size_t>(head.second) : 0;
    // One write in flight at a time, so the codec's header buffer stays
    // valid until the write is done.
    const unsigned char* frameHeader = codec->encode(nullptr, n + 2);
    std::array<boost::asio::const_buffer, 3> frame = {
        boost::asio::buffer(frameHeader, c_frameHeaderSize),
        boost::asio::buffer(head.first.get(), n),
        boost::asio::buffer(c_frameTrailer, sizeof(c_frameTrailer)),
    };
    boost::asio::async_write(socket->socket(), frame, [self = shared_from_this()](const error_code& ec, size_t) {
        if (ec) {
            self->teardown();
            return;
        }
        // The head is popped only after its write completes because the buffers point into it. The
        // check covers a queue that was cleared while the write was pending.
        if (!self->sendQueue.empty()) self->sendQueue.pop_front();
        self->sendLoop();
    });
}

void Session::do_read() {
    if (ended.load() || !readBuffer) return;
    boost::asio::async_read_until(
        socket->socket(), *readBuffer, "\r\n", [self = shared_from_this()](const error_code& ec, size_t k) {
            if (ec) {
                // not_found means the streambuf filled to its c_ringCapacity limit without a
                // delimiter.
                if (ec == boost::asio::error::not_found)
                    LOG(INFO) << "no frame end within " << c_ringCapacity << " bytes from "
                              << self->remote.enode << ", disconnecting";
                // Dropping the buffer frees it at once and makes any later do_read() return at its
                // null check.
                self->readBuffer.reset();
                self->teardown();
                return;
            }
            const auto data = self->readBuffer->data();
            // k counts the bytes up to and including "\r\n". Bytes read past it stay in the buffer
            // after consume(), and the next read searches them first.
            self->codec->decode(static_cast<const unsigned char*>(data.data()), k);
            self->readBuffer->consume(k);
            self->do_read();
        });
}

void Session::startDispatcher() {
    // Assigning over a joinable std::thread calls std::terminate, so a second call must return
    // here.
    if (dispatcher.joinable()) return;
    dispatcher = std::thread([self = shared_from_this()]() mutable {
        CodecPacket packet;
        while (self->codec->packets.pop(packet)) {
            // If the host is gone, each popped packet is dropped. The loop still runs until the
            // channel closes.
            if (auto h = self->host.lock()) h->dispatchPacket(self, packet);
            // Releasing the packet before the next pop keeps its memory from being held while
            // waiting.
            packet = CodecPacket();
        }
        if (auto h = self->host.lock()) h->onSessionDisconnect(self.get());
        // This may drop the last reference, which runs the destructor on this thread; the
        // destructor then detaches instead of joining itself.
        self.reset();
    });
}

}  // namespace dev::p2p
