#include "p2p/codec/packetTcpCodec.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstring>

namespace dev::p2p {

Codec::~Codec() { packets.close(); }

RingBuffer::RingBuffer(size_t capacity) : storage(capacity, 0) {}

size_t RingBuffer::unread() const {
    if (full) return capacity();
    if (writePos >= readPos) return writePos - readPos;
    return capacity() - readPos + writePos;
}

bool RingBuffer::append(const unsigned char* data, size_t len) {
    if (len > freeSpace()) return false;
    if (len == 0) return true;
    const size_t cap = capacity();
    const size_t first = std::min(len, cap - writePos);
    std::memcpy(storage.data() + writePos, data, first);
    if (len > first) std::memcpy(storage.data(), data + first, len - first);
    writePos = (writePos + len) % cap;
    if (writePos == readPos) full = true;
    return true;
}

void RingBuffer::copyOut(unsigned char* out, size_t n) const {
    const size_t first = std::min(n, capacity() - readPos);
    std::memcpy(out, storage.data() + readPos, first);
    if (n > first) std::memcpy(out + first, storage.data(), n - first);
}

bool RingBuffer::peek(unsigned char* out, size_t n) const {
    if (n > unread()) return false;
    copyOut(out, n);
    return true;
}

unsigned char* RingBuffer::get(size_t n) const {
    if (n > unread()) return nullptr;
    // Never a zero-sized array, so an empty body still has a valid pointer.
    auto* out = new unsigned char[n ? n : 1];
    copyOut(out, n);
    return out;
}

unsigned char* RingBuffer::read(size_t n) {
    unsigned char* out = get(n);
    if (!out) return nullptr;
    if (n > 0) {
        readPos = (readPos + n) % capacity();
        full = false;
    }
    return out;
}

void RingBuffer::clear() {
    readPos = 0;
    writePos = 0;
    full = false;
}

PacketTcpCodec::PacketTcpCodec(size_t maxBody)
    : maxBody(maxBody), headerBuffer(new unsigned char[c_frameHeaderSize]()), buffer(maxBody + c_frameHeaderSize) {}

PacketTcpCodec::~PacketTcpCodec() { delete[] headerBuffer; }

unsigned char* PacketTcpCodec::encode(const unsigned char* /*data*/, size_t len) const {
    headerBuffer[0] = header;
    headerBuffer[1] = static_cast<unsigned char>((len >> 16) & 0xff);
    headerBuffer[2] = static_cast<unsigned char>((len >> 8) & 0xff);
    headerBuffer[3] = static_cast<unsigned char>(len & 0xff);
    return headerBuffer;
}

void PacketTcpCodec::reset() {
    std::lock_guard<std::mutex> lock(bufferMutex);
    std::memset(headerBuffer, 0, c_frameHeaderSize);
    buffer.clear();
}

bool PacketTcpCodec::addToBuffer(const unsigned char* data, size_t len) {
    std::lock_guard<std::mutex> lock(bufferMutex);
    return buffer.append(data, len);
}

size_t PacketTcpCodec::freeSpace() {
    std::lock_guard<std::mutex> lock(bufferMutex);
    return buffer.freeSpace();
}

std::vector<CodecPacket> PacketTcpCodec::unpacking() {
    bool broken = false;
    return cutFrames(broken);
}

std::vector<CodecPacket> PacketTcpCodec::cutFrames(bool& broken) {
    std::lock_guard<std::mutex> lock(bufferMutex);
    std::vector<CodecPacket> result;
    broken = false;
    for (;;) {
        const size_t unread = buffer.unread();
        if (unread == 0) return result;
        unsigned char head[c_frameHeaderSize];
        buffer.peek(head, 1);
        if (head[0] != header) {
            LOG(INFO) << "wrong header, reset buffer";
            buffer.clear();
            broken = true;
            return result;
        }
        if (unread < c_frameHeaderSize) return result;
        buffer.peek(head, c_frameHeaderSize);
        const size_t len = (size_t(head[1]) << 16) | (size_t(head[2]) << 8) | size_t(head[3]);
        if (len > maxBody) {
            LOG(INFO) << "data too large, size: " << len << ", reset buffer";
            buffer.clear();
            broken = true;
            return result;
        }
        if (unread < len + c_frameHeaderSize) return result;
        delete[] buffer.read(c_frameHeaderSize);
        std::shared_ptr<unsigned char> body(buffer.read(len), std::default_delete<unsigned char[]>());
        result.emplace_back(std::move(body), len);
    }
}

void PacketTcpCodec::decode(const unsigned char* data, size_t len) {
    size_t done = 0;
    while (done < len) {
        // Take what fits; the rest follows once the frames in front of it
        // have been cut out. A full buffer always starts with a whole frame
        // (the largest frame is exactly the capacity) or with a broken
        // header, so every round makes room.
        const size_t take = std::min(freeSpace(), len - done);
        addToBuffer(data + done, take);
        done += take;
        bool broken = false;
        std::vector<CodecPacket> frames = cutFrames(broken);
        for (auto& frame : frames) {
            // A closed channel means the session has ended: nothing more to
            // deliver.
            if (!packets.push(std::move(frame))) return;
        }
        // After a reset the stream resynchronises at the next chunk start,
        // so the rest of this chunk is given up with the buffered bytes.
        if (broken) return;
        if (take == 0 && frames.empty()) {
            // Unreachable while the capacity holds the largest frame; never
            // spin.
            reset();
            return;
        }
    }
}

}  // namespace dev::p2p
