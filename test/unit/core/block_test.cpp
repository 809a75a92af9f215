// Blocks: the bytes behind the block hash, seal checks and the step at which
// each tampering fails, decoding of stored and received bytes, JSON, info().
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Block.h"

#include "testutil/chain_fixture.h"
#include "testutil/wire_bytes.h"

using namespace dev::core;
using dev::crypto::KeyFace;
using dev::utils::bytes;

namespace {

using testutil::field;
using testutil::filled;
using testutil::varint;

// Each call makes an independent key, so the fixture's two keys differ.
std::unique_ptr<KeyFace> freshKey() { return testutil::makeTestKey(); }

class BlockTest : public ::testing::Test {
protected:
    // key seals the block, vote and punishment, and otherNode seals the transaction. Verifying
    // with otherNode shows the checks do not depend on which key object runs them.
    std::unique_ptr<KeyFace> key = freshKey();
    std::unique_ptr<KeyFace> otherNode = freshKey();

    // Every field is non-zero or non-empty, so each one appears in the encoded header. Timestamp
    // 300 is above 127 and needs a two-byte varint.
    Blockheader header() {
        Blockheader h(5, 7, key->getPublicKey());
        h.setTimestamp(300);
        h.setParentHash(filled<32>(0x20));
        h.setExtraData("ab");
        return h;
    }

    // A sealed block holding one sealed item of each kind.
    std::shared_ptr<Block> fullBlock() {
        // Items are sealed before the block because the block hash covers their sealed bytes;
        // sealing the block last fixes them in place.
        auto b = std::make_shared<Block>(header());
        auto v = std::make_shared<Vote>(key.get());
        auto t = std::make_shared<Transaction>();
        t->setData(filled<64>(3));
        t->seal(otherNode.get());
        auto p = std::make_shared<Punish>(filled<32>(1), filled<64>(2), filled<32>(3), filled<64>(4));
        p->setHeight(4).setSuspectPublicKey(otherNode->getPublicKey());
        p->seal(key.get());
        b->setVotes({v});
        b->setTransactions({t});
        b->setPunishes({p});
        b->seal(key.get());
        return b;
    }
};

TEST_F(BlockTest, HashCoversTheHeaderBytesAndSealedItems) {
    Block empty(header());
    // The expected header bytes are written out by hand in field order, so any change to the
    // encoding, the field order or which fields are written fails here.
    const std::string headerBytes = std::string("\x08\x05\x10\x07", 4) + "\x1a\x40" + key->getPublicKey().asRaw() +
                                    "\x22\x20" + filled<32>(0x20).asRaw() + field(0x3a, "ab") + "\x40" +
                                    varint(300);
    EXPECT_EQ(empty.toProtoString(false), field(0x0a, headerBytes));
    // calculateHash is the key's hash of exactly the toProtoString(false) bytes.
    EXPECT_EQ(empty.calculateHash(key.get()), key->hash(field(0x0a, headerBytes)));

    // Zero height, index and timestamp and empty extra data are left out;
    // the key and parent hash are always written.
    Blockheader zero(0, 0, bytes<64>());
    zero.setTimestamp(0);
    EXPECT_EQ(Block(zero).toProtoString(false),
              field(0x0a, "\x1a\x40" + bytes<64>().asRaw() + "\x22\x20" + bytes<32>().asRaw()));

    auto full = fullBlock();
    // Each item is embedded in its sealed form after the header, in the order votes, transactions,
    // punishments.
    const std::string expected = field(0x0a, headerBytes) + field(0x12, full->getVotes()[0]->toProtoString(true)) +
                                 field(0x1a, full->getTransactions()[0]->toProtoString(true)) +
                                 field(0x22, full->getPunishes()[0]->toProtoString(true));
    EXPECT_EQ(full->toProtoString(false), expected);
    EXPECT_EQ(full->getHash(), key->hash(expected));
    // Adding items changes the hash, so none of them can be dropped without notice.
    EXPECT_NE(full->getHash(), empty.calculateHash(key.get()));
}

TEST_F(BlockTest, SealedBlockSurvivesStorageBytesAndVerifiesOnAnotherNode) {
    auto b = fullBlock();
    EXPECT_EQ(b->checkSeal(key.get()), SealCheck::Valid);

    // fromBytes decodes the stored form, which carries hash and signature; the decoded block keeps
    // the same hash.
    auto stored = Block::fromBytes(b->toProtoString(true));
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->getHash(), b->getHash());
    // Recomputing on another key object gives the same hash, because it depends only on the bytes.
    EXPECT_EQ(stored->calculateHash(otherNode.get()), b->getHash());
    EXPECT_EQ(stored->checkSeal(otherNode.get()), SealCheck::Valid);
    EXPECT_EQ(stored->getHeader()->getExtraData(), "ab");
    EXPECT_EQ(stored->getTimestamp(), 300u);
    EXPECT_EQ(stored->getParentHash(), filled<32>(0x20));
    EXPECT_EQ(stored->getVotes().size(), 1u);
    EXPECT_EQ(stored->getTransactions().size(), 1u);
    EXPECT_EQ(stored->getPunishes().size(), 1u);
    // Decoding and then encoding again reproduces the stored bytes exactly.
    EXPECT_EQ(stored->toProtoString(true), b->toProtoString(true));

    Block emptyBlock(header());
    emptyBlock.seal(key.get());
    // A block with no items seals and verifies too.
    EXPECT_TRUE(emptyBlock.verifySeal(otherNode.get()));
}

TEST_F(BlockTest, TamperingFailsTheSealCheckAtTheRightStep) {
    // Takes the value by copy and flips the low bit of byte 0, so the block changes only through
    // the setter each case calls.
    auto flip = [](auto b) {
        b[0] ^= 1;
        return b;
    };
    struct Case {
        const char* name;
        std::function<void(Block&)> tamper;
        SealCheck expected;
    };
    // The expected results show the check order: the hash is recomputed first, then the signature
    // is checked against the proposer key, then the items are checked. Changing any hashed header
    // field gives HashMismatch even though the signature is untouched.
    const std::vector<Case> cases = {
        {"untouched", [](Block&) {}, SealCheck::Valid},
        {"header extraData", [](Block& b) { b.getHeader()->setExtraData("ac"); }, SealCheck::HashMismatch},
        {"header timestamp", [](Block& b) { b.getHeader()->setTimestamp(301); }, SealCheck::HashMismatch},
        {"header parentHash", [&](Block& b) { b.getHeader()->setParentHash(flip(b.getParentHash())); },
         SealCheck::HashMismatch},
        {"header hash", [&](Block& b) { b.getHeader()->setHash(flip(b.getHash())); }, SealCheck::HashMismatch},
        {"header signature only", [&](Block& b) { b.getHeader()->setSignature(flip(b.getSignature())); },
         SealCheck::BadSignature},
        {"proposer key of another node",
         [&](Block& b) {
             // Hash and signature are both recomputed consistently. The signature is by key,
             // though, while the header now names otherNode as proposer, so only the signature
             // step fails.
             b.getHeader()->setProposerPubKey(otherNode->getPublicKey());
             b.getHeader()->setHash(b.calculateHash(key.get()));
             b.getHeader()->setSignature(key->sign(b.getHash()));
         },
         SealCheck::BadSignature},
        // A fresh, valid signature of the vote: the vote still verifies, but
        // the block hash covered the old one.
        {"vote re-signed after sealing",
         [&](Block& b) {
             auto& v = b.getVotes()[0];
             v->setSignature(key->sign(v->getHash()));
             ASSERT_TRUE(v->verifySeal(key.get()));
         },
         SealCheck::HashMismatch},
        {"vote extra after sealing", [&](Block& b) { b.setVotes({b.getVotes()[0], b.getVotes()[0]}); },
         SealCheck::HashMismatch},
        // Broken items inside a correctly re-sealed block are caught by the
        // item checks, votes first, then punishments, then transactions.
        {"broken vote, block re-sealed",
         [&](Block& b) {
             // Re-sealing makes the block hash match again, so the outcome comes only from the
             // item checks, and every item kind is broken at once.
             b.getVotes()[0]->setNumber("00");
             b.getPunishes()[0]->setHeight(99);
             b.getTransactions()[0]->setTimestamp(1);
             b.seal(key.get());
         },
         SealCheck::BadVote},
        {"broken punishment, block re-sealed",
         [&](Block& b) {
             b.getPunishes()[0]->setHeight(99);
             b.getTransactions()[0]->setTimestamp(1);
             b.seal(key.get());
         },
         SealCheck::BadPunish},
        {"broken transaction, block re-sealed",
         [&](Block& b) {
             // A zero signature cannot verify, yet the re-sealed block hash covers it, so only the
             // transaction step fails.
             b.getTransactions()[0]->setSignature(bytes<64>());
             b.seal(key.get());
         },
         SealCheck::BadTransaction},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh block, so no tampering carries over.
        auto b = fullBlock();
        c.tamper(*b);
        EXPECT_EQ(b->checkSeal(otherNode.get()), c.expected);
        // verifySeal is the yes-or-no form of checkSeal: it is true exactly when the result is
        // Valid.
        EXPECT_EQ(b->verifySeal(otherNode.get()), c.expected == SealCheck::Valid);
    }
}

TEST_F(BlockTest, MalformedBytesAndWrongSizedFieldsAreRefused) {
    auto b = fullBlock();
    std::unique_ptr<BlockProto> good(b->toProto(true));
    // The unspoiled message decodes, so each refusal below comes from its one change.
    ASSERT_NE(Block::fromProto(*good), nullptr);

    struct Case {
        const char* name;
        std::function<void(BlockProto&)> spoil;
    };
    const std::vector<Case> cases = {
        {"no header", [](BlockProto& p) { p.clear_header(); }},
        {"short proposer key", [](BlockProto& p) { p.mutable_header()->set_proposerpubkey(std::string(63, 'k')); }},
        {"long proposer key", [](BlockProto& p) { p.mutable_header()->set_proposerpubkey(std::string(65, 'k')); }},
        {"short parent hash", [](BlockProto& p) { p.mutable_header()->set_parenthash(std::string(31, 'p')); }},
        {"long hash", [](BlockProto& p) { p.mutable_header()->set_hash(std::string(33, 'h')); }},
        {"unsealed header", [](BlockProto& p) { p.mutable_header()->clear_signature(); }},
        {"vote with short signature", [](BlockProto& p) { p.mutable_votes(0)->set_signature("sig"); }},
        {"transaction with long data", [](BlockProto& p) { p.mutable_transactions(0)->set_data(std::string(65, 'd')); }},
        {"punishment with empty evidence key",
         [](BlockProto& p) { p.mutable_punishes(0)->mutable_evidence(0)->clear_key(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case spoils its own copy of the good message.
        BlockProto p(*good);
        c.spoil(p);
        EXPECT_EQ(Block::fromProto(p), nullptr);
        // The same refusal must hold for the encoded bytes, the form that received and stored
        // blocks arrive in.
        EXPECT_EQ(Block::fromBytes(p.SerializeAsString()), nullptr);
    }
    // Empty input, garbage and truncated storage bytes all give nullptr rather than a partly
    // filled block.
    EXPECT_EQ(Block::fromBytes(""), nullptr);
    EXPECT_EQ(Block::fromBytes("\x0a\x7f garbage"), nullptr);
    const std::string bytes = b->toProtoString(true);
    EXPECT_EQ(Block::fromBytes(bytes.substr(0, bytes.size() - 1)), nullptr);

    std::unique_ptr<BlockheaderProto> h(b->getHeader()->toProto(true));
    EXPECT_NE(Blockheader::fromProto(*h), nullptr);
    std::unique_ptr<BlockheaderProto> unsealed(b->getHeader()->toProto(false));
    // A header encoded without its seal is refused on its own, not only inside a block.
    EXPECT_EQ(Blockheader::fromProto(*unsealed), nullptr);
}

TEST_F(BlockTest, JsonOfBlockAndHeader) {
    Block b(header());
    Json::Value j = b.toJson();
    // JsonCpp lists members in sorted order; empty item lists come out as null members, not empty
    // arrays.
    EXPECT_EQ(j.getMemberNames(), (std::vector<std::string>{"header", "punishes", "transactions", "votes"}));
    EXPECT_TRUE(j["punishes"].isNull());
    EXPECT_TRUE(j["transactions"].isNull());
    EXPECT_TRUE(j["votes"].isNull());
    const Json::Value& h = j["header"];
    EXPECT_EQ(h.getMemberNames(), (std::vector<std::string>{"extraData", "hash", "height", "index", "parentHash",
                                                            "proposerPubKey", "signature", "timestamp"}));
    // The timestamp is a JSON number, not hex text like the hashes and keys.
    EXPECT_TRUE(h["timestamp"].isUInt64());
    EXPECT_EQ(h["timestamp"].asUInt64(), 300u);
    EXPECT_EQ(h["height"].asUInt64(), 5u);
    EXPECT_EQ(h["index"].asUInt64(), 7u);
    EXPECT_EQ(h["extraData"].asString(), "ab");
    EXPECT_EQ(h["parentHash"].asString(), filled<32>(0x20).toString(true));
    EXPECT_EQ(h["proposerPubKey"].asString(), key->getPublicKey().toString(true));

    auto full = fullBlock();
    Json::Value fj = full->toJson();
    ASSERT_EQ(fj["votes"].size(), 1u);
    EXPECT_EQ(fj["votes"][0], full->getVotes()[0]->toJson());
    EXPECT_EQ(fj["punishes"][0]["height"].asUInt64(), 4u);
}

TEST_F(BlockTest, InfoLine) {
    Block b(header());
    // Eight distinct digits followed by 56 nines make the 64-digit hash; info() shows only the
    // first eight, after a '#'.
    b.getHeader()->setHash(bytes<32>("abcdef01" + std::string(56, '9')));
    b.setVotes({std::make_shared<Vote>(), std::make_shared<Vote>()});
    EXPECT_EQ(b.info(),
              " height: 5, index: 7, votes count: 2, transaction count: 0, punish count: 0, hash: "
              "\x1b[36m#abcdef01\xe2\x80\xa6\x1b[0m");
}

TEST_F(BlockTest, HeaderCopiesShareExtraDataUntilReplaced) {
    Blockheader a = header();
    Blockheader b = a;
    // Equal addresses show that a copied header shares one extra-data string; setExtraData gives b
    // its own and leaves a unchanged.
    EXPECT_EQ(&a.getExtraData(), &b.getExtraData());
    b.setExtraData("cd");
    EXPECT_EQ(a.getExtraData(), "ab");
    EXPECT_EQ(b.getExtraData(), "cd");
}

}  // namespace
