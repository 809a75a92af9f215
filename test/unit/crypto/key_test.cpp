/*
 * Tests the SM3 hash and SM2 key operations of the KeyFace object returned by dev::crypto::newKey.
 * Each test owns its own key: freshKey gives a random one, while tests that need a zero or a
 * chosen key call newKey and then setPrivateKey. Signing tests share one flow: hash a message to a
 * 32-byte digest, sign it into a 64-byte r||s value, and check it with verify or verifyExternal
 * against a 64-byte public key. The last test shares one key among four threads, so any mutable
 * state inside the key shows up as a wrong count or a sanitizer report.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/Key.h"

using dev::crypto::KeyFace;
using dev::utils::bytes;

namespace {

// The order n of the SM2 curve.
const std::string c_order = "fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54123";

// Returns a key that already holds a random private key; a failed randomInit is only a non-fatal
// expectation, so the key is still returned and later checks on it fail too.
std::unique_ptr<KeyFace> freshKey() {
    std::unique_ptr<KeyFace> k(dev::crypto::newKey());
    EXPECT_TRUE(k->randomInit());
    return k;
}

TEST(Sm3, StandardVectors) {
    std::unique_ptr<KeyFace> k(dev::crypto::newKey());
    struct Case {
        std::string message, digest;
    };
    // A 64-byte message made of 16 repeats of the same four letters.
    std::string abcd16;
    for (int i = 0; i < 16; ++i) abcd16 += "abcd";
    const std::vector<Case> cases = {
        {"abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
        {abcd16, "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
        {"", "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(k->hash(c.message).toString(false), c.digest);
        // The pointer-and-length overload must give the same digest as the string overload,
        // including the empty message with size 0.
        EXPECT_EQ(k->hash(reinterpret_cast<const uint8_t*>(c.message.data()), c.message.size()),
                  k->hash(c.message));
    }
    // Embedded zero bytes are part of the message.
    EXPECT_NE(k->hash(std::string("a\0b", 3)), k->hash(std::string("a")));
}

TEST(Sm2, NewKeyIsZeroAndCannotSign) {
    std::unique_ptr<KeyFace> k(dev::crypto::newKey());
    // Until randomInit or setPrivateKey, both halves are all zeros, hasKey is false, and sign
    // returns an all-zero signature instead of a usable one.
    EXPECT_TRUE(k->getPrivateKey().isZero());
    EXPECT_TRUE(k->getPublicKey().isZero());
    EXPECT_FALSE(k->hasKey());
    EXPECT_TRUE(k->sign(k->hash("x")).isZero());
}

TEST(Sm2, SignVerifyRoundTrip) {
    auto k = freshKey();
    EXPECT_TRUE(k->hasKey());
    for (const char* msg : {"", "block", "transaction"}) {
        bytes<32> digest = k->hash(msg);
        bytes<64> sig = k->sign(digest);
        EXPECT_FALSE(sig.isZero());
        // verify checks against the key's own public key, while verifyExternal takes the public
        // key as an argument; both must accept the same signature.
        EXPECT_TRUE(k->verify(sig, digest));
        EXPECT_TRUE(k->verifyExternal(sig, digest, k->getPublicKey()));
        // Signatures are randomised but each verifies.
        EXPECT_NE(k->sign(digest), sig);
    }
    // Another key's signature does not verify under this key.
    auto other = freshKey();
    bytes<32> digest = k->hash("x");
    // The same signature fails under this key's public key and passes under the signer's, so the
    // failure comes from the key mismatch and not from a broken signature.
    EXPECT_FALSE(k->verifyExternal(other->sign(digest), digest, k->getPublicKey()));
    EXPECT_TRUE(k->verifyExternal(other->sign(digest), digest, other->getPublicKey()));
}

TEST(Sm2, EveryFlippedBitIsRejected) {
    auto k = freshKey();
    const bytes<32> digest = k->hash("the item");
    const bytes<64> sig = k->sign(digest);
    const bytes<64> pub = k->getPublicKey();
    ASSERT_TRUE(k->verifyExternal(sig, digest, pub));

    enum Target { Digest, R, S, PublicX, PublicY };
    struct Case {
        const char* name;
        Target target;
        unsigned byte;
    };
    // byte indexes the 32-byte digest for Digest, the 64-byte signature for R (0..31) and S
    // (32..63), and the 64-byte public key for PublicX (0..31) and PublicY (32..63); for example
    // "s first" flips byte 32, the first byte of s.
    const std::vector<Case> cases = {
        {"digest first", Digest, 0}, {"digest last", Digest, 31},  {"r first", R, 0},
        {"r last", R, 31},           {"s first", S, 32},           {"s last", S, 63},
        {"public x", PublicX, 5},    {"public y last", PublicY, 63},
    };
    for (const auto& c : cases) {
        // Both the lowest and the highest bit of the chosen byte are tried, so a check that
        // ignores either end of a byte fails.
        for (uint8_t bit : {0x01, 0x80}) {
            SCOPED_TRACE(std::string(c.name) + " bit " + std::to_string(bit));
            // Fresh copies each round, so exactly one bit differs from the valid triple.
            bytes<32> d = digest;
            bytes<64> s = sig, p = pub;
            if (c.target == Digest) d[c.byte] ^= bit;
            if (c.target == R || c.target == S) s[c.byte] ^= bit;
            if (c.target == PublicX || c.target == PublicY) p[c.byte] ^= bit;
            EXPECT_FALSE(k->verifyExternal(s, d, p));
        }
    }
    // All-zero signatures and all-zero public keys must be rejected as well.
    EXPECT_FALSE(k->verifyExternal(bytes<64>(), digest, pub));
    EXPECT_FALSE(k->verifyExternal(sig, digest, bytes<64>()));
}

TEST(Sm2, PrivateKeyRange) {
    auto k = freshKey();
    const bytes<32> before = k->getPrivateKey();
    const bytes<64> beforePub = k->getPublicKey();
    // Subtracting from the last byte alone gives n-1 and n-2 only while that byte of n is at least
    // 2; a borrow would be lost.
    bytes<32> orderMinus1(c_order), orderMinus2(c_order);
    orderMinus1[31] -= 1;
    orderMinus2[31] -= 2;
    // Zero, n, n-1 (cannot sign: 1+d is not invertible) and all-ones are refused
    // and leave the key as it was.
    for (const bytes<32>& bad : {bytes<32>(), bytes<32>(c_order), orderMinus1, bytes<32>(std::string(64, 'f'))}) {
        SCOPED_TRACE(bad.toString(false));
        // setPrivateKey returns -1 on refusal and 1 on success.
        EXPECT_EQ(k->setPrivateKey(bad), -1);
        EXPECT_EQ(k->getPrivateKey(), before);
        EXPECT_EQ(k->getPublicKey(), beforePub);
    }
    // The ends of the range this test expects to be accepted, 1 and n-2; each must also sign and
    // verify.
    for (const bytes<32>& good : {bytes<32>("1"), orderMinus2}) {
        SCOPED_TRACE(good.toString(false));
        ASSERT_EQ(k->setPrivateKey(good), 1);
        EXPECT_EQ(k->getPrivateKey(), good);
        bytes<32> d = k->hash("m");
        EXPECT_TRUE(k->verifyExternal(k->sign(d), d, k->getPublicKey()));
    }
}

TEST(Sm2, KnownPublicKeyAndPointCheck) {
    std::unique_ptr<KeyFace> k(dev::crypto::newKey());
    // The public key of the scalar 1 is the curve's generator G.
    ASSERT_EQ(k->setPrivateKey(bytes<32>("1")), 1);
    EXPECT_EQ(k->getPublicKey().toString(false),
              "32c4ae2c1f1981195f9904466a39c9948fe30bbff2660be1715a4589334c74c7"
              "bc3736a2f4f6779c59bdcee36b692153d0a9877cc62a474002df32e52139f0a0");
    bytes<64> g = k->getPublicKey();
    // setPublicKey returns 1 for the generator and is expected to return -1 once the last byte of
    // y is changed.
    EXPECT_EQ(k->setPublicKey(g), 1);
    bytes<64> off = g;
    off[63] ^= 1;
    EXPECT_EQ(k->setPublicKey(off), -1);
    EXPECT_EQ(k->getPublicKey(), off);  // stored either way
}

// One key object serves every thread without a lock; run under
// ThreadSanitizer to see races.
TEST(Sm2, SharedKeyAcrossThreads) {
    // Four threads each sign and verify 20 distinct digests with the same key; good[t] is written
    // only by thread t, so the counters need no lock, and each must reach 20 after join.
    auto k = freshKey();
    std::vector<std::thread> threads;
    std::vector<int> good(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&k, &good, t] {
            for (int i = 0; i < 20; ++i) {
                bytes<32> d = k->hash(std::to_string(t * 100 + i));
                good[t] += k->verifyExternal(k->sign(d), d, k->getPublicKey()) ? 1 : 0;
            }
        });
    for (auto& th : threads) th.join();
    for (int g : good) EXPECT_EQ(g, 20);
}

}  // namespace
