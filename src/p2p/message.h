// Network messages: one class per message kind, each able to encode itself
// (serialized()) and to decode itself from received bytes (the constructor
// from (data, len)).
//
// Wire form: the protobuf messages of proto/message.proto. Every message
// starts with `type` and `from` (the sender's enode text), so a receiver first
// decodes the bytes as a Message (discovery) or TCPMessage (peer sessions) to
// learn the kind, then decodes the same bytes again as the concrete class.
// A SyncBlockMsg travels in the NewBlockMessageProto layout (type 11, the
// block in field 4). A `type` outside 1..13 is encoded and decoded as 0
// (UnknownPacket). Zero values are not written (proto3): a ttl of 0 leaves
// no field on the wire, a message with only default fields encodes to 0 bytes.
//
// Decoding never throws and tolerates damage at the end of the input: fields
// read before the damage are kept, so a payload followed by the two frame
// bytes "\r\n" decodes as the payload alone. Items (transactions, votes,
// punishments, blocks and headers) are rebuilt with the items' fromProto,
// which refuses fixed-size fields of the wrong length and unsealed or absent
// items. A message whose item is refused comes out with type UnknownPacket and
// a null item: receivers drop every message whose `type` is UnknownPacket
// after decoding the concrete class. Otherwise the item pointer of a decoded
// message is never null. Seals are not checked here.
//
// Ownership: messages are value objects built, serialized and dropped by one
// thread; the items they point to are shared, read-only once built.
// serialized() may run on any thread. PacketBytes owns a heap array of exactly
// the encoded length (freed as an array with its last copy); copies share it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "proto/message.pb.h"

namespace dev::core {
class Transaction;
class Vote;
class Punish;
class Block;
class Blockheader;
}  // namespace dev::core

namespace dev::p2p {

// A serialized message: the bytes and their count.
using PacketBytes = std::pair<std::shared_ptr<unsigned char>, int>;

class MessageInterface {
public:
    virtual ~MessageInterface() = default;
    virtual PacketBytes serialized() const = 0;
};

// The common head: `type` (a ::MessageType value) and `from`.
class Message : public MessageInterface {
public:
    Message() = default;
    Message(int type, std::string from) : type(type), from(std::move(from)) {}
    // Decodes the head of any message.
    Message(const unsigned char* data, int len);
    PacketBytes serialized() const override;

    int type = UnknownPacket;
    std::string from;
};

// The common head of peer-session messages. `ttl` is carried but neither
// read nor used by receivers.
class TCPMessage : public Message {
public:
    TCPMessage() = default;
    TCPMessage(int type, std::string from, uint32_t ttl) : Message(type, std::move(from)), ttl(ttl) {}
    TCPMessage(const unsigned char* data, int len);
    PacketBytes serialized() const override;

    uint32_t ttl = 0;
};

class PingMsg : public Message {
public:
    PingMsg() = default;
    PingMsg(int type, std::string from) : Message(type, std::move(from)) {}
    PingMsg(const unsigned char* data, int len) : Message(data, len) {}
    PacketBytes serialized() const override;
};

class PongMsg : public Message {
public:
    PongMsg() = default;
    PongMsg(int type, std::string from) : Message(type, std::move(from)) {}
    PongMsg(const unsigned char* data, int len) : Message(data, len) {}
    PacketBytes serialized() const override;
};

class FindnodeMsg : public Message {
public:
    FindnodeMsg() = default;
    FindnodeMsg(int type, std::string from) : Message(type, std::move(from)) {}
    FindnodeMsg(const unsigned char* data, int len) : Message(data, len) {}
    PacketBytes serialized() const override;
};

class NeighborsMsg : public Message {
public:
    NeighborsMsg() = default;
    NeighborsMsg(int type, std::string from, std::vector<std::string> neighbors)
        : Message(type, std::move(from)), neighbors(std::move(neighbors)) {}
    NeighborsMsg(const unsigned char* data, int len);
    PacketBytes serialized() const override;

    std::vector<std::string> neighbors;  // enode texts, in order
};

class NewTransactionMsg : public TCPMessage {
public:
    NewTransactionMsg() = default;
    NewTransactionMsg(int type, std::string from, uint32_t ttl, std::shared_ptr<core::Transaction> transaction)
        : TCPMessage(type, std::move(from), ttl), transaction(std::move(transaction)) {}
    NewTransactionMsg(const unsigned char* data, int len);
    PacketBytes serialized() const override;

    std::shared_ptr<core::Transaction> transaction;
};

class NewVoteMsg : public TCPMessage {
public:
    NewVoteMsg() = default;
    NewVoteMsg(int type, std::string from, uint32_t ttl, std::shared_ptr<core::Vote> vote)
        : TCPMessage(type, std::move(from), ttl), vote(std::move(vote)) {}
    NewVoteMsg(const unsigned char* data, int len);
    PacketBytes serialized() const override;

    std::shared_ptr<core::Vote> vote;
};

class NewPunishMsg : public TCPMessage {
public:
    NewPunishMsg() = default;
    NewPunishMsg(int type, std::string from, uint32_t ttl, std::shared_ptr<core::Punish> punish)
        : TCPMessage(type, std::move(from), ttl), punish(std::move(punish)) {}
    NewPunishMsg(const unsigned char* data, int len);
    PacketBytes serialized() const override;

    std::shared_ptr<core::Punish> punish;
};

class NewBlockMsg : public TCPMessage {
public:
    NewBlockMsg() = default;
    NewBlockMsg(int type, std::string from, uint32_t ttl, std::shared_ptr<core::Block> block)
        : TCPMessage(type, std::move(from), ttl), block(std::move(block)) {}
    NewBlockMsg(const unsigned char* data, int len);
    PacketBytes serialized() const override;

    std::shared_ptr<core::Block> block;
};

// Same wire layout as NewBlockMsg, with type SyncBlockPacket.
class SyncBlockMsg : public NewBlockMsg {
public:
    SyncBlockMsg() = default;
    SyncBlockMsg(int type, std::string from, uint32_t ttl, std::shared_ptr<core::Block> block)
        : NewBlockMsg(type, std::move(from), ttl, std::move(block)) {}
    SyncBlockMsg(const unsigned char* data, int len) : NewBlockMsg(data, len) {}
};

class RequestSyncMsg : public TCPMessage {
public:
    RequestSyncMsg() = default;
    RequestSyncMsg(int type, std::string from, uint32_t ttl, std::shared_ptr<core::Blockheader> header,
                   bool preRequest)
        : TCPMessage(type, std::move(from), ttl), header(std::move(header)), preRequest(preRequest) {}
    RequestSyncMsg(const unsigned char* data, int len);
    PacketBytes serialized() const override;

    std::shared_ptr<core::Blockheader> header;
    bool preRequest = false;
};

// No ttl on the wire; the inherited member stays unused.
class ResponseSyncMsg : public TCPMessage {
public:
    ResponseSyncMsg() = default;
    ResponseSyncMsg(int type, std::string from, uint64_t ledgerIndex)
        : TCPMessage(type, std::move(from), 0), ledgerIndex(ledgerIndex) {}
    ResponseSyncMsg(const unsigned char* data, int len);
    PacketBytes serialized() const override;

    uint64_t ledgerIndex = 0;
};

// No ttl on the wire; the inherited member stays unused.
class BlockInvMsg : public TCPMessage {
public:
    BlockInvMsg() = default;
    BlockInvMsg(int type, std::string from, std::shared_ptr<core::Blockheader> header)
        : TCPMessage(type, std::move(from), 0), header(std::move(header)) {}
    BlockInvMsg(const unsigned char* data, int len);
    PacketBytes serialized() const override;

    std::shared_ptr<core::Blockheader> header;
};

// No ttl on the wire; the inherited member stays unused.
class GetBlockMsg : public TCPMessage {
public:
    GetBlockMsg() = default;
    GetBlockMsg(int type, std::string from, std::shared_ptr<core::Blockheader> header)
        : TCPMessage(type, std::move(from), 0), header(std::move(header)) {}
    GetBlockMsg(const unsigned char* data, int len);
    PacketBytes serialized() const override;

    std::shared_ptr<core::Blockheader> header;
};

}  // namespace dev::p2p
