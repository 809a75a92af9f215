/*
 * Encodes each network message kind into a fresh byte buffer and decodes received bytes back into
 * the same classes. Each serialized() builds its own protobuf, fills the shared head through
 * setHead, adds its fields and passes the proto to encode. Each decoding constructor lets its base
 * class decode the head from the same bytes, then parses them again as its own protobuf for the
 * remaining fields. Messages that carry an item mark a refused item with type UnknownPacket, so
 * receivers can drop them by type alone.
 */
#include "p2p/message.h"

#include "core/Block.h"
#include "core/Punish.h"
#include "core/Transaction.h"
#include "core/Vote.h"

namespace dev::p2p {
namespace {

// Types outside the known range travel and arrive as UnknownPacket.
int knownType(int type) { return (type >= PingPacket && type <= GetBlockPacket) ? type : UnknownPacket; }

// Parses as much of the input as is readable. A failed parse keeps the
// fields read before the damage, which is what lets a payload followed by
// the frame trailer decode in full.
template <typename Proto>
Proto parsePartial(const unsigned char* data, int len) {
    Proto p;
    // Null data or a non-positive len skips parsing and yields a default proto: type 0, empty from
    // and zero fields.
    if (data && len > 0) (void)p.ParseFromArray(data, len);
    return p;
}

template <typename Proto>
PacketBytes encode(const Proto& p) {
    // ByteSizeLong caches the sizes that SerializeWithCachedSizesToArray relies on, so it must run
    // first and the proto must not change in between.
    const size_t n = p.ByteSizeLong();
    // Never a zero-sized array: an empty message still has a valid pointer.
    std::shared_ptr<unsigned char> buf(new unsigned char[n ? n : 1], std::default_delete<unsigned char[]>());
    p.SerializeWithCachedSizesToArray(buf.get());
    // The count is the real length n, so an empty message gets a one-byte buffer with count 0.
    return {buf, static_cast<int>(n)};
}

template <typename Proto>
void setHead(Proto& p, const Message& m) {
    // Mapping through knownType sends a type outside the known range as UnknownPacket instead of
    // an arbitrary enum value.
    p.set_type(static_cast<::MessageType>(knownType(m.type)));
    p.set_from(m.from);
}

}  // namespace

Message::Message(const unsigned char* data, int len) {
    auto p = parsePartial<MessageProto>(data, len);
    // Applied again on decode, so a sender's out-of-range type number arrives as UnknownPacket.
    type = knownType(p.type());
    from = p.from();
}

PacketBytes Message::serialized() const {
    MessageProto p;
    setHead(p, *this);
    return encode(p);
}

TCPMessage::TCPMessage(const unsigned char* data, int len) : Message(data, len) {
    // The bytes are parsed a second time, as the session head, only to pick up ttl; type and from
    // come from the base constructor.
    ttl = parsePartial<TCPMessageProto>(data, len).ttl();
}

PacketBytes TCPMessage::serialized() const {
    TCPMessageProto p;
    setHead(p, *this);
    p.set_ttl(ttl);
    return encode(p);
}

PacketBytes PingMsg::serialized() const {
    PingMessageProto p;
    setHead(p, *this);
    return encode(p);
}

PacketBytes PongMsg::serialized() const {
    PongMessageProto p;
    setHead(p, *this);
    return encode(p);
}

PacketBytes FindnodeMsg::serialized() const {
    FindnodeMessageProto p;
    setHead(p, *this);
    return encode(p);
}

NeighborsMsg::NeighborsMsg(const unsigned char* data, int len) : Message(data, len) {
    auto p = parsePartial<NeighborsMessageProto>(data, len);
    neighbors.assign(p.neighbors().begin(), p.neighbors().end());
}

PacketBytes NeighborsMsg::serialized() const {
    NeighborsMessageProto p;
    setHead(p, *this);
    for (const auto& n : neighbors) p.add_neighbors(n);
    return encode(p);
}

NewTransactionMsg::NewTransactionMsg(const unsigned char* data, int len) : TCPMessage(data, len) {
    // ttl, type and from are already set by TCPMessage; a transaction refused by fromProto leaves
    // a null pointer.
    transaction = core::Transaction::fromProto(parsePartial<NewTransactionMessageProto>(data, len).transaction());
    if (!transaction) type = UnknownPacket;
}

PacketBytes NewTransactionMsg::serialized() const {
    NewTransactionMessageProto p;
    setHead(p, *this);
    p.set_ttl(ttl);
    // set_allocated_transaction gives p ownership of the proto returned by toProto. A null
    // transaction leaves the field absent, and a receiver decodes that as UnknownPacket.
    if (transaction) p.set_allocated_transaction(transaction->toProto(true));
    return encode(p);
}

NewVoteMsg::NewVoteMsg(const unsigned char* data, int len) : TCPMessage(data, len) {
    vote = core::Vote::fromProto(parsePartial<NewVoteMessageProto>(data, len).vote());
    if (!vote) type = UnknownPacket;
}

PacketBytes NewVoteMsg::serialized() const {
    NewVoteMessageProto p;
    setHead(p, *this);
    p.set_ttl(ttl);
    if (vote) p.set_allocated_vote(vote->toProto(true));
    return encode(p);
}

NewPunishMsg::NewPunishMsg(const unsigned char* data, int len) : TCPMessage(data, len) {
    punish = core::Punish::fromProto(parsePartial<NewPunishMessageProto>(data, len).punish());
    if (!punish) type = UnknownPacket;
}

PacketBytes NewPunishMsg::serialized() const {
    NewPunishMessageProto p;
    setHead(p, *this);
    p.set_ttl(ttl);
    if (punish) p.set_allocated_punish(punish->toProto(true));
    return encode(p);
}

NewBlockMsg::NewBlockMsg(const unsigned char* data, int len) : TCPMessage(data, len) {
    block = core::Block::fromProto(parsePartial<NewBlockMessageProto>(data, len).block());
    if (!block) type = UnknownPacket;
}

PacketBytes NewBlockMsg::serialized() const {
    NewBlockMessageProto p;
    setHead(p, *this);
    p.set_ttl(ttl);
    if (block) p.set_allocated_block(block->toProto(true));
    return encode(p);
}

RequestSyncMsg::RequestSyncMsg(const unsigned char* data, int len) : TCPMessage(data, len) {
    auto p = parsePartial<RequestSyncMessageProto>(data, len);
    header = core::Blockheader::fromProto(p.header());
    // preRequest is kept even when the header is refused; the line below still marks the message
    // UnknownPacket.
    preRequest = p.prerequest();
    if (!header) type = UnknownPacket;
}

PacketBytes RequestSyncMsg::serialized() const {
    RequestSyncMessageProto p;
    setHead(p, *this);
    p.set_ttl(ttl);
    if (header) p.set_allocated_header(header->toProto(true));
    p.set_prerequest(preRequest);
    return encode(p);
}

ResponseSyncMsg::ResponseSyncMsg(const unsigned char* data, int len) : TCPMessage(data, len) {
    ledgerIndex = parsePartial<ResponseSyncMessageProto>(data, len).ledgerindex();
    // Field 3 is ledgerIndex here, not a ttl.
    ttl = 0;
}

PacketBytes ResponseSyncMsg::serialized() const {
    ResponseSyncMessageProto p;
    setHead(p, *this);
    p.set_ledgerindex(ledgerIndex);
    return encode(p);
}

BlockInvMsg::BlockInvMsg(const unsigned char* data, int len) : TCPMessage(data, len) {
    header = core::Blockheader::fromProto(parsePartial<BlockInvProto>(data, len).header());
    // Clears whatever the base constructor read as ttl, so after decoding the inherited member is
    // always 0.
    ttl = 0;
    if (!header) type = UnknownPacket;
}

PacketBytes BlockInvMsg::serialized() const {
    BlockInvProto p;
    setHead(p, *this);
    if (header) p.set_allocated_header(header->toProto(true));
    return encode(p);
}

GetBlockMsg::GetBlockMsg(const unsigned char* data, int len) : TCPMessage(data, len) {
    header = core::Blockheader::fromProto(parsePartial<GetBlockProto>(data, len).header());
    ttl = 0;
    if (!header) type = UnknownPacket;
}

PacketBytes GetBlockMsg::serialized() const {
    GetBlockProto p;
    setHead(p, *this);
    if (header) p.set_allocated_header(header->toProto(true));
    return encode(p);
}

}  // namespace dev::p2p
