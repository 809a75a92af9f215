// BlockbodyMeta: the common part of the three signed block items
// (Transaction, Vote, Punish): the signer's public key, the creation time, the
// item hash and the signature, with sealing (hash, then sign) and seal checks.
//
// Hash input: the protobuf encoding of the item's message without its hash
// and signature fields (toProtoString(false)). Signature: SM2 r||s of that
// hash by the owner of publicKey.
//
// Decoding input from outside (protobuf messages, JSON) never throws: every
// kind offers static factories (fromProto, fromJson for votes) that return
// nullptr when a field is unusable, e.g. a fixed-size byte field whose length
// is not exactly its size. Nothing is ever zero-filled or truncated.
//
// Ownership and threading: items are shared through std::shared_ptr. An item
// is filled and sealed by one thread and not changed afterwards (the setters
// exist for construction and for tests); a sealed item is read concurrently
// by many threads without a lock. The KeyFace passed to seal/verifySeal is
// borrowed for the call only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <json/json.h>

#include "crypto/Key.h"
#include "utils/bytes.h"

namespace dev::core {

using dev::crypto::KeyFace;
using dev::utils::bytes;

// Result of a seal check, naming the first check that failed.
enum class SealCheck {
    Valid = 0,
    HashMismatch,    // the recomputed hash differs from the stored one
    BadSignature,    // the signature does not verify against the signer's key
    BadVote,         // (blocks) a vote fails its own seal check
    BadPunish,       // (blocks) a punishment fails its own seal check
    BadTransaction,  // (blocks) a transaction fails its own seal check
};

class BlockbodyMeta {
public:
    virtual ~BlockbodyMeta() = default;

    // Equal when the hashes are equal; nothing else is compared.
    virtual bool operator==(const BlockbodyMeta& o) const;
    // By public key (byte order); for equal keys by timestamp.
    virtual bool operator<(const BlockbodyMeta& o) const;

    // "hash", "publicKey", "signature" with "0x"; "timestamp" as hex without
    // prefix. Kinds add their own members.
    virtual Json::Value toJson() const;
    // Compact one-line JSON of toJson(), ending in one line end.
    virtual std::string toJsonString() const;
    // Protobuf encoding of the kind's message; hash and signature only when
    // withSeal is true.
    virtual std::string toProtoString(const bool& withSeal) const = 0;

    // publicKey = key's public key, hash = SM3(toProtoString(false)),
    // signature = sign(hash). Called once, before the item is shared.
    void seal(KeyFace* key);
    // True when the stored hash matches the content and the signature
    // verifies against the item's own publicKey (key only supplies the
    // routines).
    bool verifySeal(KeyFace* key) const { return checkSeal(key) == SealCheck::Valid; }
    // As verifySeal, naming the failed step (HashMismatch or BadSignature).
    SealCheck checkSeal(KeyFace* key) const;

    // Timestamp as lower-case hex, no prefix, no padding.
    std::string getTimestampHex() const;

    uint64_t getTimestamp() const { return timestamp; }
    const bytes<64>& getPublicKey() const { return publicKey; }
    const bytes<32>& getHash() const { return hash; }
    const bytes<64>& getSignature() const { return signature; }

    void setTimestamp(uint64_t t) { timestamp = t; }
    void setPublicKey(const bytes<64>& k) { publicKey = k; }
    void setHash(const bytes<32>& h) { hash = h; }
    void setSignature(const bytes<64>& s) { signature = s; }

protected:
    BlockbodyMeta() = default;
    // Reads the members present in v: "timestamp" (hex seconds, "" is 0),
    // "publicKey", "hash", "signature" (lenient hex). False with *error naming
    // the member when a present member is not a string or the timestamp holds
    // no hex digit (or exceeds 64 bits).
    bool readJson(const Json::Value& v, std::string* error);
    // Copies the base fields of a decoded message; false unless publicKey,
    // hash and signature are exactly 64, 32 and 64 bytes.
    bool readBase(uint64_t ts, const std::string& pub, const std::string& h, const std::string& sig);

    uint64_t timestamp = 0;
    bytes<64> publicKey;
    bytes<32> hash;
    bytes<64> signature;
};

}  // namespace dev::core
