// Stream framing of peer sessions.
//
// A frame on the wire is the header byte 0x76 ("v"), a 24-bit big-endian body
// length L, and L body bytes: the serialized message followed by "\r\n". The
// sender counts the two trailing bytes in L; the receiver delivers the whole
// body of L bytes (trailer included; message decoding ignores it). Bodies of
// up to c_maxFrameBody bytes are accepted.
//
// Codec is the abstract framer. `packets` carries every received body to the
// session's dispatcher; it is a rendezvous channel, so decode() returns only
// after the dispatcher has taken every frame of the chunk (or the channel has
// been closed, after which frames are discarded).
//
// PacketTcpCodec keeps received bytes in a fixed ring buffer of
// c_ringCapacity bytes, allocated once. The largest accepted frame with its
// header fills it exactly, so a completely full buffer always begins with a
// whole frame or with a broken header: it is always cut into frames. A chunk
// larger than the free space is taken in pieces as frames drain; no byte of a
// well-formed stream is lost. A stream that breaks the format (a first byte
// that is not the header byte, or L above the limit) resynchronises by
// forgetting every buffered byte; frames that were cut earlier in the same
// call are still delivered.
//
// Ownership: a session owns one codec; the codec owns its buffers and its
// channel, and closes the channel when destroyed.
//
// Threading: decode() and encode() run on the session's network thread;
// addToBuffer(), unpacking() and reset() are mutually exclusive through
// bufferMutex; `packets` is thread-safe and is popped by the dispatcher
// thread and may be closed from any thread. The push onto `packets` happens
// outside bufferMutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "utils/Channel.h"

namespace dev::p2p {

// The largest accepted body length L (10 MiB).
constexpr size_t c_maxFrameBody = 0xA00000;
// Frame header: the header byte and three length bytes.
constexpr size_t c_frameHeaderSize = 4;
// Ring buffer capacity: exactly one largest frame with its header.
constexpr size_t c_ringCapacity = c_maxFrameBody + c_frameHeaderSize;

// A received frame body and its length.
using CodecPacket = std::pair<std::shared_ptr<unsigned char>, size_t>;

class Codec {
public:
    Codec() = default;
    Codec(const Codec&) = delete;
    Codec& operator=(const Codec&) = delete;
    // Closes `packets`.
    virtual ~Codec();

    // Returns the frame header for a body of `len` bytes (message length +
    // 2). `data` is not used. The result points into the codec and is
    // overwritten by the next encode(); send it before encoding again.
    virtual unsigned char* encode(const unsigned char* data, size_t len) const = 0;
    // Takes one received chunk and delivers every frame it completes.
    virtual void decode(const unsigned char* data, size_t len) = 0;
    // Forgets every buffered byte.
    virtual void reset() = 0;

    // Decoded bodies for the dispatcher. Thread-safe.
    dev::utils::Channel<CodecPacket> packets;
};

// Fixed-capacity byte ring. Not thread-safe by itself: the owning codec
// guards it with its bufferMutex.
class RingBuffer {
public:
    explicit RingBuffer(size_t capacity);

    size_t capacity() const { return storage.size(); }
    size_t unread() const;
    size_t freeSpace() const { return capacity() - unread(); }

    // Appends all `len` bytes, or nothing when they do not fit.
    bool append(const unsigned char* data, size_t len);
    // A new array (owned by the caller, free with delete[]) holding a copy of
    // the first n unread bytes, or null when fewer are unread. get() leaves
    // the bytes unread, read() consumes them.
    unsigned char* get(size_t n) const;
    unsigned char* read(size_t n);
    // Copies the first n unread bytes into out without consuming them;
    // false when fewer are unread.
    bool peek(unsigned char* out, size_t n) const;
    // Empties the buffer.
    void clear();

private:
    void copyOut(unsigned char* out, size_t n) const;

    std::vector<char> storage;
    size_t readPos = 0;   // first unread byte
    size_t writePos = 0;  // where the next byte goes; may equal capacity
    bool full = false;    // positions equal because the storage is full
};

class PacketTcpCodec : public Codec {
public:
    // maxBody is the largest accepted L; the ring holds maxBody + 4 bytes.
    // Nodes always use the default; tests shrink it to reach the ring's
    // edges with small frames.
    explicit PacketTcpCodec(size_t maxBody = c_maxFrameBody);
    ~PacketTcpCodec() override;

    unsigned char* encode(const unsigned char* data, size_t len) const override;
    void decode(const unsigned char* data, size_t len) override;
    void reset() override;

    // Appends all `len` bytes if they fit in the free space; whether they
    // were appended.
    bool addToBuffer(const unsigned char* data, size_t len);
    // Cuts every complete frame out of the buffer, in order. On a broken
    // stream logs the reason, empties the buffer and returns the frames cut
    // before the damage.
    std::vector<CodecPacket> unpacking();
    // Free bytes in the ring buffer.
    size_t freeSpace();

    const unsigned char header = 0x76;

private:
    // unpacking(), also telling whether the stream broke (buffer reset).
    std::vector<CodecPacket> cutFrames(bool& broken);

    const size_t maxBody;
    unsigned char* headerBuffer;  // owned, 4 bytes; only the network thread writes it
    RingBuffer buffer;            // guarded by bufferMutex
    std::mutex bufferMutex;
};

}  // namespace dev::p2p
