// Vote: a node's ballot. `number` is a random 256-bit value as hex text; the
// lowest numbers elect the proposers of a later round. `proof` is a second,
// independent random text.
//
// Contract, ownership and threading as for every block item (BlockbodyMeta.h):
// built and sealed by one thread, then shared read-only via std::shared_ptr.
#pragma once

#include <memory>
#include <string>

#include "core/BlockbodyMeta.h"
#include "proto/class.pb.h"

namespace dev::core {

class Vote : public BlockbodyMeta {
public:
    // An empty, unsealed vote (all zero, empty texts).
    Vote() = default;
    // A fresh vote of this node: timestamp = now, number and proof = two
    // independent random 64-digit hex texts, then sealed with key. The text
    // argument is not used.
    explicit Vote(KeyFace* key, const std::string& text = std::string());

    // Rebuilds a sealed vote from its message (number and proof pass through
    // removeHexPrefix). nullptr unless publicKey and signature are exactly 64
    // bytes and hash exactly 32. The seal is not checked here.
    static std::shared_ptr<Vote> fromProto(const VoteProto& p);
    // Parses the bytes as a VoteProto first; nullptr if that fails.
    static std::shared_ptr<Vote> fromProtoString(const std::string& raw);
    // A vote from its JSON form (the genesis file's allocVotes entries):
    // "timestamp" (hex seconds), "publicKey", "hash", "signature" (lenient
    // hex), "number", "proof" (prefix removed, lower-cased), each only if
    // present. nullptr with *error (when error is not null) naming the member
    // when a present member is not a string or the timestamp holds no hex
    // digit or exceeds 64 bits. Never throws.
    static std::shared_ptr<Vote> fromJson(const Json::Value& v, std::string* error = nullptr);

    // A new message owned by the caller; hash and signature only withSeal.
    VoteProto* toProto(const bool& withSeal) const;
    std::string toProtoString(const bool& withSeal) const override;
    // Base members plus "number" and "proof" as stored (no prefix).
    Json::Value toJson() const override;

    // a->number < b->number as strings (a proper prefix sorts first).
    static bool compareLess(std::shared_ptr<Vote> a, std::shared_ptr<Vote> b);

    const std::string& getNumber() const { return number; }
    const std::string& getProof() const { return proof; }
    void setNumber(const std::string& n) { number = n; }
    void setProof(const std::string& p) { proof = p; }

private:
    std::string number;
    std::string proof;
};

}  // namespace dev::core
