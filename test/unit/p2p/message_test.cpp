// Network messages: round trips of every kind, the wire quirks peers rely on,
// damaged input, and refusal of malformed items.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "core/Block.h"
#include "core/Punish.h"
#include "core/Transaction.h"
#include "core/Vote.h"
#include "p2p/message.h"

using namespace dev::p2p;
using dev::core::Block;
using dev::core::Blockheader;
using dev::core::Punish;
using dev::core::Transaction;
using dev::core::Vote;
using dev::utils::bytes;

namespace {

// Checks the p2p message classes by building each kind, encoding it with serialized() and decoding
// the bytes again through the Message and TCPMessage heads and the kind's own class. One
// parameterised test runs a table of RoundTrip rows. Further tests pin exact wire bytes built with
// head(), feed malformed items built directly with the generated proto types, cut input short, and
// check how PacketBytes copies share their array. kFrom is the sender text every message carries;
// at 151 characters its length needs a two-byte varint, which head() depends on.
const std::string kFrom = "enode://" + std::string(128, 'a') + "@10.0.0.5:30304";

// Copies exactly p.second bytes from the shared array, so zero bytes inside the encoding are kept
// rather than ending the string.
std::string str(const PacketBytes& p) { return std::string(reinterpret_cast<const char*>(p.first.get()), p.second); }
// Views a string's bytes as the unsigned pointer the decoding constructors take; the string must
// outlive the call.
const unsigned char* raw(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Every field gets a fixed value, so two calls give items that encode to identical bytes, which
// the byte comparison of the round trip needs.
std::shared_ptr<Transaction> makeTx() {
    auto t = std::make_shared<Transaction>();
    t->setTimestamp(0x65f1a2b3);
    t->setPublicKey(bytes<64>("0102"));
    t->setHash(bytes<32>("0304"));
    t->setSignature(bytes<64>("0506"));
    t->setData(bytes<64>("0708"));
    return t;
}
std::shared_ptr<Vote> makeVote() {
    auto v = std::make_shared<Vote>();
    v->setTimestamp(17);
    v->setPublicKey(bytes<64>("11"));
    v->setHash(bytes<32>("12"));
    v->setSignature(bytes<64>("13"));
    v->setNumber("abc123");
    v->setProof("def456");
    return v;
}
std::shared_ptr<Punish> makePunish() {
    // Besides the four constructor values, this sets height, suspect key, hash and signature, so
    // every field the encoding carries is filled.
    auto p = std::make_shared<Punish>(bytes<32>("21"), bytes<64>("22"), bytes<32>("23"), bytes<64>("24"));
    p->setHeight(9).setSuspectPublicKey(bytes<64>("25"));
    p->setHash(bytes<32>("26"));
    p->setSignature(bytes<64>("27"));
    return p;
}
std::shared_ptr<Blockheader> makeHeader() {
    auto h = std::make_shared<Blockheader>(3, 4, bytes<64>("31"));
    h->setParentHash(bytes<32>("32"));
    h->setHash(bytes<32>("33"));
    h->setSignature(bytes<64>("34"));
    h->setExtraData("extra");
    h->setTimestamp(1700000000);
    return h;
}
std::shared_ptr<Block> makeBlock() {
    // Copies the header into the block and attaches one vote, two transactions and one punishment;
    // MessageFields checks the count of two transactions.
    auto b = std::make_shared<Block>(*makeHeader());
    b->setVotes({makeVote()});
    b->setTransactions({makeTx(), makeTx()});
    b->setPunishes({makePunish()});
    return b;
}

using Make = std::function<std::unique_ptr<Message>()>;
using Decode = std::function<std::unique_ptr<Message>(const unsigned char*, int)>;

// Adapts the decoding constructor of M to the Decode signature, so a table row can name it without
// a lambda of its own.
template <typename M>
Decode decoder() {
    return [](const unsigned char* d, int n) { return std::make_unique<M>(d, n); };
}

// One row per message kind; tcp marks the kinds whose bytes are also read through the TCPMessage
// head.
struct RoundTrip {
    const char* name;
    int type;
    bool tcp;
    Make make;
    Decode decode;
};

// Thirteen kinds. The TCP rows pass a non-zero ttl (7 or 1) so the round trip covers that field,
// and ResponseSync passes a ledger index above 32 bits.
std::vector<RoundTrip> roundTrips() {
    return {
        {"Ping", PingPacket, false, [] { return std::make_unique<PingMsg>(PingPacket, kFrom); }, decoder<PingMsg>()},
        {"Pong", PongPacket, false, [] { return std::make_unique<PongMsg>(PongPacket, kFrom); }, decoder<PongMsg>()},
        {"Findnode", FindnodePacket, false, [] { return std::make_unique<FindnodeMsg>(FindnodePacket, kFrom); },
         decoder<FindnodeMsg>()},
        {"Neighbors", NeighborsPacket, false,
         [] { return std::make_unique<NeighborsMsg>(NeighborsPacket, kFrom, std::vector<std::string>{kFrom, "x"}); },
         decoder<NeighborsMsg>()},
        {"NewTransaction", NewTransactionPacket, true,
         [] { return std::make_unique<NewTransactionMsg>(NewTransactionPacket, kFrom, 7, makeTx()); },
         decoder<NewTransactionMsg>()},
        {"NewVote", NewVotePacket, true,
         [] { return std::make_unique<NewVoteMsg>(NewVotePacket, kFrom, 1, makeVote()); }, decoder<NewVoteMsg>()},
        {"NewBlock", NewBlockPacket, true,
         [] { return std::make_unique<NewBlockMsg>(NewBlockPacket, kFrom, 7, makeBlock()); },
         decoder<NewBlockMsg>()},
        {"NewPunish", NewPunishPacket, true,
         [] { return std::make_unique<NewPunishMsg>(NewPunishPacket, kFrom, 7, makePunish()); },
         decoder<NewPunishMsg>()},
        {"RequestSync", RequestSyncPacket, true,
         [] { return std::make_unique<RequestSyncMsg>(RequestSyncPacket, kFrom, 7, makeHeader(), true); },
         decoder<RequestSyncMsg>()},
        {"ResponseSync", ResponseSyncPacket, true,
         [] { return std::make_unique<ResponseSyncMsg>(ResponseSyncPacket, kFrom, 0x123456789ULL); },
         decoder<ResponseSyncMsg>()},
        {"SyncBlock", SyncBlockPacket, true,
         [] { return std::make_unique<SyncBlockMsg>(SyncBlockPacket, kFrom, 7, makeBlock()); },
         decoder<SyncBlockMsg>()},
        {"BlockInv", BlockInvPacket, true,
         [] { return std::make_unique<BlockInvMsg>(BlockInvPacket, kFrom, makeHeader()); }, decoder<BlockInvMsg>()},
        {"GetBlock", GetBlockPacket, true,
         [] { return std::make_unique<GetBlockMsg>(GetBlockPacket, kFrom, makeHeader()); }, decoder<GetBlockMsg>()},
    };
}

class MessageRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(MessageRoundTrip, DecodesWhatWasEncodedWithOrWithoutFrameTrailer) {
    const RoundTrip& c = GetParam();
    const std::string wire = str(c.make()->serialized());
    // The session delivers each payload with the two frame bytes after it.
    for (const std::string& input : {wire, wire + "\r\n"}) {
        SCOPED_TRACE(input.size() == wire.size() ? "bare" : "with trailer");
        // Reading through the plain Message head must still give type and from for every kind,
        // including the TCP kinds.
        Message head(raw(input), int(input.size()));
        EXPECT_EQ(head.type, c.type);
        EXPECT_EQ(head.from, kFrom);
        auto decoded = c.decode(raw(input), int(input.size()));
        EXPECT_EQ(decoded->type, c.type);
        // Every field survives: the decoded message encodes to the same bytes.
        EXPECT_EQ(str(decoded->serialized()), wire);
    }
    // Only TCP kinds go through the TCPMessage head, and only their bare bytes.
    if (c.tcp) {
        TCPMessage head(raw(wire), int(wire.size()));
        EXPECT_EQ(head.type, c.type);
    }
}

// Each instance is named after its row, so a failure shows the kind rather than an index.
INSTANTIATE_TEST_SUITE_P(AllKinds, MessageRoundTrip, ::testing::ValuesIn(roundTrips()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MessageFields, DecodedItemsAndScalarsMatch) {
    auto block = makeBlock();
    const std::string wire = str(SyncBlockMsg(SyncBlockPacket, kFrom, 0, block).serialized());
    SyncBlockMsg m(raw(wire), int(wire.size()));
    ASSERT_TRUE(m.block);
    EXPECT_EQ(m.block->getHash(), block->getHash());
    EXPECT_EQ(m.block->getTransactions().size(), 2u);
    // Comparing toProtoString(true) covers the whole decoded block, votes and punishments
    // included, not just its hash.
    EXPECT_EQ(m.block->toProtoString(true), block->toProtoString(true));

    const std::string req = str(RequestSyncMsg(RequestSyncPacket, kFrom, 0, makeHeader(), true).serialized());
    RequestSyncMsg r(raw(req), int(req.size()));
    EXPECT_TRUE(r.preRequest);
    ASSERT_TRUE(r.header);
    // makeHeader passes 4 as its second constructor argument, and this is the value getIndex must
    // read back.
    EXPECT_EQ(r.header->getIndex(), 4u);

    const std::string vote = str(NewVoteMsg(NewVotePacket, kFrom, 1, makeVote()).serialized());
    // The ttl of 1 given at construction reads back through the TCPMessage head alone.
    EXPECT_EQ(TCPMessage(raw(vote), int(vote.size())).ttl, 1u);
    EXPECT_EQ(NewVoteMsg(raw(vote), int(vote.size())).vote->getNumber(), "abc123");

    const std::string resp = str(ResponseSyncMsg(ResponseSyncPacket, kFrom, 0x123456789ULL).serialized());
    // 0x123456789 needs more than 32 bits, so narrowing ledgerIndex on either side makes this
    // fail.
    EXPECT_EQ(ResponseSyncMsg(raw(resp), int(resp.size())).ledgerIndex, 0x123456789ULL);
}

// The encoded head: field 1 (type) and field 2 (from, whose length takes a
// two-byte varint).
std::string head(int type) {
    // For the 151 characters of kFrom the length bytes are 0x97 (0x80 | 23) and 0x01. The type
    // takes a single byte, so this helper holds only for types below 128.
    return std::string{0x08, char(type), 0x12, char(0x80 | (kFrom.size() & 0x7f)), char(kFrom.size() >> 7)} + kFrom;
}

TEST(MessageWire, ZeroTtlIsNotWrittenAndOneIs) {
    const std::string block = str(NewBlockMsg(NewBlockPacket, kFrom, 0, makeBlock()).serialized());
    // Straight from `from` to field 4 (tag 0x22): no ttl field.
    EXPECT_EQ(block.substr(0, head(NewBlockPacket).size() + 1), head(NewBlockPacket) + "\x22");
    const std::string vote = str(NewVoteMsg(NewVotePacket, kFrom, 1, makeVote()).serialized());
    // Tag 0x18 is field 3 as a varint, so a ttl of 1 shows as the two bytes 0x18 0x01 right after
    // the head.
    EXPECT_EQ(vote.substr(0, head(NewVotePacket).size() + 2), head(NewVotePacket) + "\x18\x01");
}

TEST(MessageWire, SyncBlockTravelsAsNewBlockLayout) {
    auto block = makeBlock();
    // Both encodings use the same block and ttl, so the type is the only thing allowed to differ.
    const std::string sync = str(SyncBlockMsg(SyncBlockPacket, kFrom, 0, block).serialized());
    const std::string fresh = str(NewBlockMsg(NewBlockPacket, kFrom, 0, block).serialized());
    // Identical apart from the type byte.
    EXPECT_EQ(sync.substr(2), fresh.substr(2));
    // Byte 0 is the 0x08 tag and byte 1 the type value, so skipping two bytes leaves everything
    // else.
    EXPECT_EQ(sync[1], char(SyncBlockPacket));

    // A block in field 3 is not read.
    SyncBlockMessageProto p;
    p.set_type(SyncBlockPacket);
    p.set_from(kFrom);
    // The block goes into field 3 instead of where the NewBlock layout puts it; decoding must
    // refuse the whole message rather than just skip the block.
    p.set_allocated_block(block->toProto(true));
    const std::string wrong = p.SerializeAsString();
    SyncBlockMsg m(raw(wrong), int(wrong.size()));
    EXPECT_EQ(m.type, UnknownPacket);
    EXPECT_FALSE(m.block);
}

TEST(MessageWire, ScalarOnlyAndEmptyMessages) {
    // ResponseSync: type, from and ledgerIndex only.
    EXPECT_EQ(str(ResponseSyncMsg(ResponseSyncPacket, kFrom, 5).serialized()), head(ResponseSyncPacket) + "\x18\x05");
    // An empty neighbour list writes nothing of its own and reads back empty.
    const std::string none = str(NeighborsMsg(NeighborsPacket, kFrom, {}).serialized());
    EXPECT_EQ(none, head(NeighborsPacket));
    EXPECT_TRUE(NeighborsMsg(raw(none), int(none.size())).neighbors.empty());
    // All defaults: nothing at all.
    EXPECT_EQ(Message().serialized().second, 0);
    // An empty from and a zero ttl also write nothing, so TCPMessage adds no bytes of its own
    // while its fields hold defaults.
    EXPECT_EQ(TCPMessage(UnknownPacket, "", 0).serialized().second, 0);
}

// member is the type given to the constructor; encoded is the type a decode of those bytes
// reports.
struct TypeCase {
    int member;
    int encoded;
};

TEST(MessageWire, TypesOutsideTheKnownRangeBecomeUnknown) {
    // Among these cases, only 1 and 13 survive the trip. 0, 14, -1 and 1000 all read back as 0.
    for (const TypeCase& c : std::vector<TypeCase>{{1, 1}, {13, 13}, {0, 0}, {14, 0}, {-1, 0}, {1000, 0}}) {
        SCOPED_TRACE(c.member);
        const std::string wire = str(Message(c.member, kFrom).serialized());
        EXPECT_EQ(Message(raw(wire), int(wire.size())).type, c.encoded);
    }
    // A type of 14 received from a peer.
    const std::string fourteen = "\x08\x0e";
    // The two bytes are tag 0x08 and value 14, with no from at all; the TCP head must still report
    // UnknownPacket.
    EXPECT_EQ(TCPMessage(raw(fourteen), 2).type, UnknownPacket);
}

TEST(MessageWire, DamagedInputKeepsFieldsReadBeforeTheDamage) {
    const std::string wire = str(NeighborsMsg(NeighborsPacket, kFrom, {kFrom, kFrom}).serialized());
    // Dropping the last 10 bytes damages only the second neighbour, which is the 151-character
    // kFrom at the end, so type, from and the first entry stay whole.
    const std::string cut = wire.substr(0, wire.size() - 10);
    NeighborsMsg m(raw(cut), int(cut.size()));
    EXPECT_EQ(m.type, NeighborsPacket);
    EXPECT_EQ(m.from, kFrom);
    // ASSERT stops the test before an empty list is indexed below.
    ASSERT_FALSE(m.neighbors.empty());
    EXPECT_EQ(m.neighbors[0], kFrom);
    // Garbage and nothing at all decode without failing.
    EXPECT_EQ(Message(raw("\xff\xff\xff"), 3).type, UnknownPacket);
    EXPECT_EQ(Message(nullptr, 0).type, UnknownPacket);
}

struct RefusalCase {
    const char* name;
    std::string wire;
    Decode decode;
};

TEST(MessageRefusal, MalformedOrAbsentItemsAreDropped) {
    // Each case omits or corrupts exactly one item. The expected result is always a type of
    // UnknownPacket rather than a message with some fields filled.
    std::vector<RefusalCase> cases = {
        {"transaction absent", head(NewTransactionPacket), decoder<NewTransactionMsg>()},
        {"transaction key of 63 bytes",
         [] {
             NewTransactionMessageProto p;
             p.set_type(NewTransactionPacket);
             p.set_allocated_transaction(makeTx()->toProto(true));
             // One byte short of the 64 bytes a public key holds.
             p.mutable_transaction()->set_publickey(std::string(63, '\1'));
             return p.SerializeAsString();
         }(),
         decoder<NewTransactionMsg>()},
        {"vote hash of 33 bytes",
         [] {
             NewVoteMessageProto p;
             p.set_type(NewVotePacket);
             p.set_allocated_vote(makeVote()->toProto(true));
             // One byte over the 32 bytes of a hash.
             p.mutable_vote()->set_hash(std::string(33, '\1'));
             return p.SerializeAsString();
         }(),
         decoder<NewVoteMsg>()},
        {"unsealed punishment",
         [] {
             NewPunishMessageProto p;
             p.set_type(NewPunishPacket);
             // Encoded with toProto(false), where every other item here uses true; decoding must
             // refuse it.
             p.set_allocated_punish(makePunish()->toProto(false));
             return p.SerializeAsString();
         }(),
         decoder<NewPunishMsg>()},
        {"block with a short item signature",
         [] {
             NewBlockMessageProto p;
             p.set_type(NewBlockPacket);
             p.set_allocated_block(makeBlock()->toProto(true));
             // Only the second transaction is damaged, so the check has to reach every item, not
             // just the first.
             p.mutable_block()->mutable_transactions(1)->set_signature("short");
             return p.SerializeAsString();
         }(),
         decoder<NewBlockMsg>()},
        {"header parent hash of 31 bytes",
         [] {
             BlockInvProto p;
             p.set_type(BlockInvPacket);
             p.set_allocated_header(makeHeader()->toProto(true));
             // One byte short of a 32-byte hash.
             p.mutable_header()->set_parenthash(std::string(31, '\1'));
             return p.SerializeAsString();
         }(),
         decoder<BlockInvMsg>()},
        {"request without header", head(RequestSyncPacket), decoder<RequestSyncMsg>()},
        {"get-block without header", head(GetBlockPacket), decoder<GetBlockMsg>()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = c.decode(raw(c.wire), int(c.wire.size()));
        EXPECT_EQ(m->type, UnknownPacket);
    }
}

TEST(MessagePacket, CopiesShareOneArrayOfTheEncodedLength) {
    PacketBytes p = BlockInvMsg(BlockInvPacket, kFrom, makeHeader()).serialized();
    PacketBytes copy = p;
    // An equal pointer shows the copy shares the bytes instead of duplicating them.
    EXPECT_EQ(copy.first.get(), p.first.get());
    // Encoding an equal message a second time gives the same length, so p.second is the encoded
    // length and not a buffer size.
    EXPECT_EQ(p.second, int(BlockInvMsg(BlockInvPacket, kFrom, makeHeader()).serialized().second));
}

}  // namespace
