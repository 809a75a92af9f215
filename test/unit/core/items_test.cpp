// Block items: the exact bytes that are hashed, sealing and seal checks across
// a protobuf round trip, refusal of malformed messages, JSON forms, ordering.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Punish.h"
#include "core/Transaction.h"
#include "core/Vote.h"
#include "utils/utils.h"

#include "testutil/chain_fixture.h"
#include "testutil/wire_bytes.h"

using namespace dev::core;
using dev::crypto::KeyFace;
using dev::utils::bytes;

namespace {

using testutil::field;
using testutil::filled;
using testutil::varint;

std::unique_ptr<KeyFace> freshKey() { return testutil::makeTestKey(); }

class ItemsTest : public ::testing::Test {
protected:
    // One key seals the items. The second key stands in for a different node that checks them.
    std::unique_ptr<KeyFace> key = freshKey();
    std::unique_ptr<KeyFace> otherNode = freshKey();
};

// ---- hashed bytes

TEST_F(ItemsTest, UnsignedFormsMatchTheWireLayout) {
    // Each field gets a different fill value, so a field written in the wrong place shows up in
    // the hex comparison.
    const auto pk = filled<64>(0x10), data = filled<64>(0x80), suspect = filled<64>(0x40);
    const auto ha = filled<32>(0xa0), hb = filled<32>(0xc0);
    const auto sa = filled<64>(0x01), sb = filled<64>(0x02);

    struct Case {
        const char* name;
        std::function<std::string()> encode;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"transaction with timestamp 0 is exactly 132 bytes",
         [&] {
             Transaction t;
             // A zero timestamp is left out of the encoding entirely, so the bytes start at field
             // 2 (tag 0x12, length 0x40). That makes 2 + 64 + 2 + 64 = 132 bytes.
             t.setTimestamp(0);
             t.setPublicKey(pk);
             t.setData(data);
             return t.toProtoString(false);
         },
         "\x12\x40" + pk.asRaw() + "\x2a\x40" + data.asRaw()},
        {"transaction with a two-byte varint timestamp",
         [&] {
             Transaction t;
             // 300 is written as the varint 0xac 0x02. The low 7 bits, 0x2c, get the continuation
             // bit to give 0xac, and 300 >> 7 = 2.
             t.setTimestamp(300);
             t.setPublicKey(pk);
             t.setData(data);
             return t.toProtoString(false);
         },
         std::string("\x08\xac\x02", 3) + "\x12\x40" + pk.asRaw() + "\x2a\x40" + data.asRaw()},
        {"zero key and data are still written",
         [&] {
             Transaction t;
             // Key and data are never set, yet both still appear as 64 zero bytes. Fixed-size
             // fields are always written.
             t.setTimestamp(1);
             return t.toProtoString(false);
         },
         std::string("\x08\x01\x12\x40", 4) + bytes<64>().asRaw() + "\x2a\x40" + bytes<64>().asRaw()},
        {"vote with number and proof texts as ASCII",
         [&] {
             Vote v;
             // This timestamp needs a multi-byte varint. The number and proof texts go in as
             // fields 5 and 6 (tags 0x2a, 0x32) as ASCII, not as decoded hex.
             v.setTimestamp(0x65f1a2b3);
             v.setPublicKey(pk);
             v.setNumber("ab01");
             v.setProof("ff");
             return v.toProtoString(false);
         },
         "\x08" + varint(0x65f1a2b3) + "\x12\x40" + pk.asRaw() + field(0x2a, "ab01") + field(0x32, "ff")},
        {"vote with empty texts writes neither",
         [&] {
             Vote v;
             v.setTimestamp(0);
             v.setPublicKey(pk);
             return v.toProtoString(false);
         },
         "\x12\x40" + pk.asRaw()},
        {"punishment with two evidence entries",
         [&] {
             // Two evidence entries, each written as field 8 (tag 0x42) with length 0x64 = 100.
             // That is 2 + 32 for the key (field 1) plus 2 + 64 for the value (field 2).
             Punish p(ha, sa, hb, sb);
             p.setTimestamp(7);
             p.setPublicKey(pk);
             // setHeight returns the punishment itself, which allows the chained call. The height
             // goes out as field 5 (varint) and the suspect key as field 6.
             p.setHeight(150).setSuspectPublicKey(suspect);
             return p.toProtoString(false);
         },
         std::string("\x08\x07", 2) + "\x12\x40" + pk.asRaw() + "\x28" + varint(150) + "\x32\x40" +
             suspect.asRaw() + "\x42\x64" + "\x0a\x20" + ha.asRaw() + "\x12\x40" + sa.asRaw() + "\x42\x64" +
             "\x0a\x20" + hb.asRaw() + "\x12\x40" + sb.asRaw()},
        {"punishment without evidence and height 0 writes no field 5 or 8",
         [&] {
             Punish p;
             // Height 0 and an empty evidence list are left out, like the zero timestamp.
             p.setTimestamp(0);
             p.setPublicKey(pk);
             p.setSuspectPublicKey(suspect);
             return p.toProtoString(false);
         },
         "\x12\x40" + pk.asRaw() + "\x32\x40" + suspect.asRaw()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The bytes are compared as hex, so a failure prints a readable difference instead of raw
        // binary.
        EXPECT_EQ(dev::utils::toHex(c.encode()), dev::utils::toHex(c.expected));
    }
}

TEST_F(ItemsTest, SealHashesTheUnsignedLayoutAndSealedFormInsertsHashAndSignature) {
    Transaction t;
    t.setTimestamp(0);
    t.setData(filled<64>(0x33));
    // seal fills in the public key, the hash and the signature. The timestamp stays 0, so it is
    // missing from the hashed bytes built below.
    t.seal(key.get());

    const std::string unsignedBytes = "\x12\x40" + key->getPublicKey().asRaw() + "\x2a\x40" + t.getData().asRaw();
    ASSERT_EQ(unsignedBytes.size(), 132u);
    EXPECT_EQ(t.getPublicKey(), key->getPublicKey());
    // The hash is the signing key's hash of the unsealed 132-byte layout, which does not include
    // the hash and signature fields.
    EXPECT_EQ(t.getHash(), key->hash(unsignedBytes));
    EXPECT_FALSE(t.getSignature().isZero());

    // The sealed form adds the hash as field 3 (0x1a, 32 bytes) and the signature as field 4
    // (0x22, 64 bytes). They sit in field-number order between the key and the data.
    const std::string sealed = "\x12\x40" + key->getPublicKey().asRaw() + "\x1a\x20" + t.getHash().asRaw() +
                               "\x22\x40" + t.getSignature().asRaw() + "\x2a\x40" + t.getData().asRaw();
    EXPECT_EQ(t.toProtoString(true), sealed);
}

// ---- seal round trips and tampering

TEST_F(ItemsTest, SealedItemsVerifyOnAnotherNodeAfterProtobufRoundTrip) {
    Transaction t;
    t.setData(filled<64>(9));
    t.seal(key.get());
    // Decoding returns a null pointer for a refused message, so the ASSERT stops the test before
    // that pointer is used.
    auto t2 = Transaction::fromProtoString(t.toProtoString(true));
    ASSERT_NE(t2, nullptr);
    // A second node's key can verify the item, because the signer's public key travels inside it.
    EXPECT_TRUE(t2->verifySeal(otherNode.get()));
    EXPECT_EQ(t2->getData(), t.getData());
    EXPECT_EQ(t2->getTimestamp(), t.getTimestamp());

    Vote v(key.get(), "ignored");
    auto v2 = Vote::fromProtoString(v.toProtoString(true));
    ASSERT_NE(v2, nullptr);
    EXPECT_TRUE(v2->verifySeal(otherNode.get()));
    EXPECT_EQ(v2->getNumber(), v.getNumber());
    EXPECT_EQ(v2->getProof(), v.getProof());

    Punish p(filled<32>(1), filled<64>(2), filled<32>(3), filled<64>(4));
    p.setHeight(42).setSuspectPublicKey(filled<64>(5));
    p.seal(key.get());
    // toProto returns a new message, which the unique_ptr takes ownership of.
    std::unique_ptr<PunishProto> msg(p.toProto(true));
    auto p2 = Punish::fromProto(*msg);
    ASSERT_NE(p2, nullptr);
    EXPECT_TRUE(p2->verifySeal(otherNode.get()));
    EXPECT_EQ(p2->getHeight(), 42u);
    EXPECT_EQ(p2->getSuspectPublicKey(), filled<64>(5));
    ASSERT_EQ(p2->getEvidence().size(), 2u);
    // Evidence keeps its order through the round trip. The second entry is the (3, 4) pair given
    // to the constructor.
    EXPECT_EQ(p2->getEvidence()[1].key, filled<32>(3));
    EXPECT_EQ(p2->getEvidence()[1].value, filled<64>(4));
}

TEST_F(ItemsTest, TamperingFailsTheSealCheckAtTheRightStep) {
    struct Case {
        const char* name;
        std::function<void(BlockbodyMeta&)> tamper;
        SealCheck expected;
    };
    // Cases receive the base class. The ones that touch data cast back to Transaction, and only
    // Transactions are passed to them here.
    auto asTx = [](BlockbodyMeta& m) -> Transaction& { return dynamic_cast<Transaction&>(m); };
    // Takes its argument by value and flips the low bit of the first byte. Being generic, it works
    // on both the 32-byte and 64-byte fields.
    auto flipFirst = [](auto b) {
        b[0] ^= 1;
        return b;
    };
    // The expected results show the hash is checked before the signature. A changed hash reports
    // HashMismatch, not BadSignature. Once the hash matches, any signature fault reports
    // BadSignature.
    const std::vector<Case> cases = {
        {"untouched transaction", [](BlockbodyMeta&) {}, SealCheck::Valid},
        {"transaction data", [&](BlockbodyMeta& m) { asTx(m).setData(flipFirst(asTx(m).getData())); },
         SealCheck::HashMismatch},
        {"publicKey", [&](BlockbodyMeta& m) { m.setPublicKey(flipFirst(m.getPublicKey())); },
         SealCheck::HashMismatch},
        {"timestamp", [](BlockbodyMeta& m) { m.setTimestamp(m.getTimestamp() + 1); }, SealCheck::HashMismatch},
        {"hash", [&](BlockbodyMeta& m) { m.setHash(flipFirst(m.getHash())); }, SealCheck::HashMismatch},
        {"signature", [&](BlockbodyMeta& m) { m.setSignature(flipFirst(m.getSignature())); },
         SealCheck::BadSignature},
        {"zero signature", [](BlockbodyMeta& m) { m.setSignature(bytes<64>()); }, SealCheck::BadSignature},
        {"re-hashed content signed by nobody",
         [&](BlockbodyMeta& m) {
             asTx(m).setData(flipFirst(asTx(m).getData()));
             // The hash is recomputed over the altered content, so it passes the hash step. The
             // old signature no longer fits it.
             m.setHash(key->hash(m.toProtoString(false)));
         },
         SealCheck::BadSignature},
        {"signed by another key but claiming ours",
         [&](BlockbodyMeta& m) { m.setSignature(otherNode->sign(m.getHash())); }, SealCheck::BadSignature},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Transaction t;
        t.setData(filled<64>(0x77));
        t.seal(key.get());
        c.tamper(t);
        // verifySeal must be true exactly when checkSeal reports Valid.
        EXPECT_EQ(t.checkSeal(otherNode.get()), c.expected);
        EXPECT_EQ(t.verifySeal(otherNode.get()), c.expected == SealCheck::Valid);
    }

    // The kind-specific fields are covered by the hash too.
    Vote v1(key.get()), v2(key.get());
    // Appending a digit to the number, or clearing the proof, changes the hashed bytes, so the
    // stored hash no longer matches.
    v1.setNumber(v1.getNumber() + "0");
    v2.setProof("");
    EXPECT_EQ(v1.checkSeal(key.get()), SealCheck::HashMismatch);
    EXPECT_EQ(v2.checkSeal(key.get()), SealCheck::HashMismatch);
    // Each pass reseals a new punishment and changes one field: the height, the suspect key, or
    // the order of the evidence entries. Each change must break the hash.
    for (int field = 0; field < 3; ++field) {
        SCOPED_TRACE(field);
        Punish p(filled<32>(1), filled<64>(2), filled<32>(3), filled<64>(4));
        p.setHeight(9).setSuspectPublicKey(filled<64>(5));
        p.seal(key.get());
        ASSERT_TRUE(p.verifySeal(key.get()));
        if (field == 0) p.setHeight(10);
        if (field == 1) p.setSuspectPublicKey(filled<64>(6));
        // The same two entries, swapped, are enough to change the hash, so evidence order is part
        // of the sealed content.
        if (field == 2) p.setEvidence({p.getEvidence()[1], p.getEvidence()[0]});
        EXPECT_EQ(p.checkSeal(key.get()), SealCheck::HashMismatch);
    }
}

// ---- malformed messages

TEST_F(ItemsTest, FixedSizeFieldsOfTheWrongLengthAreRefused) {
    Transaction t;
    t.seal(key.get());
    Vote v(key.get());
    Punish p(filled<32>(1), filled<64>(2), filled<32>(3), filled<64>(4));
    p.seal(key.get());

    struct Case {
        const char* name;
        // Returns whether the message decodes after one field is replaced by the argument.
        std::function<bool(std::string)> decodeWith;  // the field replaced by the argument
    };
    // Builds a decoder that re-encodes the sealed transaction, overwrites the field reached
    // through `set`, and decodes. `t` is captured by reference and the setter by value.
    auto txWith = [&](void (TransactionProto::*set)(const std::string&)) {
        return [&, set](std::string bad) {
            std::unique_ptr<TransactionProto> m(t.toProto(true));
            (m.get()->*set)(bad);
            return Transaction::fromProto(*m) != nullptr;
        };
    };
    auto voteWith = [&](void (VoteProto::*set)(const std::string&)) {
        return [&, set](std::string bad) {
            std::unique_ptr<VoteProto> m(v.toProto(true));
            (m.get()->*set)(bad);
            return Vote::fromProto(*m) != nullptr;
        };
    };
    auto punishWith = [&](void (PunishProto::*set)(const std::string&)) {
        return [&, set](std::string bad) {
            std::unique_ptr<PunishProto> m(p.toProto(true));
            (m.get()->*set)(bad);
            return Punish::fromProto(*m) != nullptr;
        };
    };
    using SetFn = void (TransactionProto::*)(const std::string&);
    using SetVote = void (VoteProto::*)(const std::string&);
    using SetPunish = void (PunishProto::*)(const std::string&);
    struct Sized {
        Case c;
        size_t size;
    };
    const std::vector<Sized> cases = {
        {{"transaction publicKey", txWith(static_cast<SetFn>(&TransactionProto::set_publickey))}, 64},
        {{"transaction hash", txWith(static_cast<SetFn>(&TransactionProto::set_hash))}, 32},
        {{"transaction signature", txWith(static_cast<SetFn>(&TransactionProto::set_signature))}, 64},
        {{"transaction data", txWith(static_cast<SetFn>(&TransactionProto::set_data))}, 64},
        {{"vote publicKey", voteWith(static_cast<SetVote>(&VoteProto::set_publickey))}, 64},
        {{"vote hash", voteWith(static_cast<SetVote>(&VoteProto::set_hash))}, 32},
        {{"vote signature", voteWith(static_cast<SetVote>(&VoteProto::set_signature))}, 64},
        {{"punish publicKey", punishWith(static_cast<SetPunish>(&PunishProto::set_publickey))}, 64},
        {{"punish hash", punishWith(static_cast<SetPunish>(&PunishProto::set_hash))}, 32},
        {{"punish signature", punishWith(static_cast<SetPunish>(&PunishProto::set_signature))}, 64},
        {{"punish suspectPublicKey", punishWith(static_cast<SetPunish>(&PunishProto::set_suspectpublickey))}, 64},
        {{"evidence key",
          [&](std::string bad) {
              std::unique_ptr<PunishProto> m(p.toProto(true));
              m->mutable_evidence(1)->set_key(bad);
              return Punish::fromProto(*m) != nullptr;
          }},
         32},
        {{"evidence value",
          [&](std::string bad) {
              std::unique_ptr<PunishProto> m(p.toProto(true));
              m->mutable_evidence(0)->set_value(bad);
              return Punish::fromProto(*m) != nullptr;
          }},
         64},
    };
    for (const auto& s : cases) {
        SCOPED_TRACE(s.c.name);
        // 0x5a filler of the right size must decode, so decoding checks field lengths and not the
        // seal.
        EXPECT_TRUE(s.c.decodeWith(std::string(s.size, '\x5a'))) << "the right size must decode";
        // For a 64-byte field this tries 0, 63, 65 and 128 bytes, and every one of them must be
        // refused.
        for (size_t len : {size_t(0), s.size - 1, s.size + 1, 2 * s.size})
            EXPECT_FALSE(s.c.decodeWith(std::string(len, '\x5a'))) << "length " << len;
    }
    // The unsealed form carries no hash or signature and is not a received item.
    EXPECT_EQ(Transaction::fromProtoString(t.toProtoString(false)), nullptr);
    // Three 0xff bytes are not a valid protobuf message. Empty input on the next line is refused
    // as well.
    EXPECT_EQ(Vote::fromProtoString(std::string("\xff\xff\xff", 3)), nullptr);
    EXPECT_EQ(Punish::fromProtoString(""), nullptr);
}

TEST_F(ItemsTest, VoteTextsFromTheWireLoseTheirPrefixAndCase) {
    Vote v(key.get());
    std::unique_ptr<VoteProto> m(v.toProto(true));
    // Decoding strips the "0x"/"0X" prefix and lower-cases the text. The seal was made over the
    // original number, so the verify below fails.
    m->set_number("0xABCDEF");
    m->set_proof("0X12");
    auto d = Vote::fromProto(*m);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->getNumber(), "abcdef");
    EXPECT_EQ(d->getProof(), "12");
    EXPECT_FALSE(d->verifySeal(key.get()));
}

// ---- JSON forms

TEST_F(ItemsTest, JsonFormsHaveTheirKeysPrefixesAndNulls) {
    Vote v(key.get());
    Json::Value j = v.toJson();
    // jsoncpp lists object members in sorted order, so this fixes the exact set of keys.
    EXPECT_EQ(j.getMemberNames(),
              (std::vector<std::string>{"hash", "number", "proof", "publicKey", "signature", "timestamp"}));
    for (const char* name : {"number", "proof"}) {
        // Both number and proof are 64 lowercase hex digits with no prefix.
        const std::string s = j[name].asString();
        EXPECT_EQ(s.size(), 64u) << name;
        EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    }
    EXPECT_NE(v.getNumber(), v.getProof());
    // The JSON timestamp uses the `false` form of uint64ToHex, while the hash and the public key
    // carry "0x".
    EXPECT_EQ(j["timestamp"].asString(), dev::utils::uint64ToHex(v.getTimestamp(), false));
    EXPECT_EQ(j["hash"].asString(), v.getHash().toString(true));
    EXPECT_EQ(j["publicKey"].asString(), "0x" + key->getPublicKey().toString(false));
    EXPECT_EQ(j["signature"].asString().substr(0, 2), "0x");

    Transaction t;
    t.setTimestamp(0x65f1a2b3);
    // Hex text is right-aligned in the 64 bytes, so the JSON data is 124 zeros followed by "abcd",
    // with no prefix.
    t.setData(bytes<64>("ABCD"));
    Json::Value tj = t.toJson();
    EXPECT_EQ(tj.getMemberNames(),
              (std::vector<std::string>{"data", "hash", "publicKey", "signature", "timestamp"}));
    EXPECT_EQ(tj["data"].asString(), std::string(124, '0') + "abcd");
    EXPECT_EQ(tj["timestamp"].asString(), "65f1a2b3");
    EXPECT_EQ(t.getTimestampHex(), "65f1a2b3");
    // The compact string starts with the sorted first member "data". It contains no spaces and
    // ends with a single newline as its only line break.
    const std::string compact = t.toJsonString();
    EXPECT_EQ(compact.substr(0, 9), "{\"data\":\"");
    EXPECT_EQ(compact.find('\n'), compact.size() - 1);
    EXPECT_EQ(compact.find(' '), std::string::npos);

    Punish empty;
    // 12345678901 is larger than 2^32, so the JSON height must be kept as a 64-bit unsigned value.
    empty.setHeight(12345678901ull);
    Json::Value pj = empty.toJson();
    EXPECT_EQ(pj.getMemberNames(), (std::vector<std::string>{"evidence", "hash", "height", "publicKey",
                                                             "signature", "suspectPublicKey", "timestamp"}));
    // A punishment with no evidence gives JSON null, not an empty array.
    EXPECT_TRUE(pj["evidence"].isNull());
    EXPECT_TRUE(pj["height"].isUInt64());
    EXPECT_EQ(pj["height"].asUInt64(), 12345678901ull);

    Punish two(filled<32>(0xaa), filled<64>(0xbb), filled<32>(0xcc), filled<64>(0xdd));
    // Each evidence entry is a two-element array of [key, value] as prefixed hex.
    Json::Value ev = two.toJson()["evidence"];
    ASSERT_TRUE(ev.isArray());
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1][0].asString(), filled<32>(0xcc).toString(true));
    EXPECT_EQ(ev[1][1].asString(), filled<64>(0xdd).toString(true));
}

TEST_F(ItemsTest, VoteFromJsonReadsPresentMembersAndRefusesBadTypes) {
    Json::Value j(Json::objectValue);
    j["timestamp"] = "0x5F5E100";
    j["publicKey"] = "0x" + key->getPublicKey().toString(false);
    j["number"] = "0xABC";
    std::string error;
    // Members missing from the object keep their defaults. The proof and hash checks below show
    // this.
    auto v = Vote::fromJson(j, &error);
    ASSERT_NE(v, nullptr) << error;
    EXPECT_EQ(v->getTimestamp(), 100000000u);
    EXPECT_EQ(v->getPublicKey(), key->getPublicKey());
    EXPECT_EQ(v->getNumber(), "abc");
    EXPECT_EQ(v->getProof(), "");
    EXPECT_TRUE(v->getHash().isZero());

    // An empty timestamp text is accepted, and the assertion just below checks the value it
    // decodes to.
    j["timestamp"] = "";
    v = Vote::fromJson(j, &error);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->getTimestamp(), 0u);

    struct Bad {
        const char* member;
        Json::Value value;
    };
    // Wrong JSON types for each member, text with no hex digit, and a 17-digit timestamp that
    // overflows 64 bits. Each must be refused with the member named.
    const std::vector<Bad> bad = {
        {"timestamp", Json::Value(5)},        {"timestamp", Json::Value("zz")},
        {"timestamp", Json::Value("0x1ffffffffffffffff")},
        {"publicKey", Json::Value(true)},     {"hash", Json::Value(Json::arrayValue)},
        {"signature", Json::Value(1.5)},      {"number", Json::Value(7)},
        {"proof", Json::Value(Json::objectValue)},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.member);
        Json::Value copy = j;
        copy[b.member] = b.value;
        error.clear();
        EXPECT_EQ(Vote::fromJson(copy, &error), nullptr);
        EXPECT_NE(error.find(std::string("\"") + b.member + "\""), std::string::npos) << error;
    }
    // Roots that are not objects are refused even when no error string is passed.
    EXPECT_EQ(Vote::fromJson(Json::Value("text")), nullptr);
    EXPECT_EQ(Vote::fromJson(Json::Value(Json::arrayValue)), nullptr);
}

// ---- comparisons

TEST_F(ItemsTest, CompareLessOrdersVotesByNumberText) {
    // Builds votes with only the number set, because compareLess looks at nothing else here.
    auto vote = [](const std::string& number) {
        auto v = std::make_shared<Vote>();
        v->setNumber(number);
        return v;
    };
    const std::string a = "1a" + std::string(62, '0'), b = "1b" + std::string(62, '0');
    struct Case {
        std::string lhs, rhs;
        bool less;
    };
    // Plain string order: the empty text sorts before "0", and a prefix ("ab") sorts before its
    // extension ("abc").
    const std::vector<Case> cases = {
        {a, b, true}, {b, a, false}, {a, a, false}, {"", "0", true}, {"0", "", false}, {"ab", "abc", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lhs + " < " + c.rhs);
        EXPECT_EQ(Vote::compareLess(vote(c.lhs), vote(c.rhs)), c.less);
    }
}

TEST_F(ItemsTest, EqualityIsByHashAndOrderByKeyThenTimestamp) {
    Transaction a, b;
    a.setHash(filled<32>(1));
    b.setHash(filled<32>(1));
    a.setSignature(filled<64>(1));
    b.setSignature(filled<64>(2));
    // The signatures differ, yet the transactions compare equal, because equality looks only at
    // the hash.
    EXPECT_TRUE(a == b);
    b.setHash(filled<32>(2));
    EXPECT_FALSE(a == b);

    Transaction lowKey, highKey;
    // Keys are right-aligned hex, so "01" sets the last byte to 1 while "0100" sets the byte
    // before it. That makes lowKey's key smaller, despite its later timestamp.
    lowKey.setPublicKey(bytes<64>("01"));
    highKey.setPublicKey(bytes<64>("0100"));
    lowKey.setTimestamp(100);
    highKey.setTimestamp(1);
    EXPECT_TRUE(lowKey < highKey);
    EXPECT_FALSE(highKey < lowKey);
    // With equal keys the timestamp decides (1 < 100). The order is strict, so nothing is less
    // than itself.
    highKey.setPublicKey(lowKey.getPublicKey());
    EXPECT_TRUE(highKey < lowKey);
    EXPECT_FALSE(lowKey < lowKey);
}

}  // namespace
