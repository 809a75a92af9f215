// Punish: evidence that a proposer sealed two blocks at one height. Each
// evidence entry is (block hash, block signature); entry 0 is the block stored
// first.
//
// Contract, ownership and threading as for every block item (BlockbodyMeta.h):
// height and suspect key are set between construction and sealing, then the
// punishment is shared read-only via std::shared_ptr.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/BlockbodyMeta.h"
#include "proto/class.pb.h"

namespace dev::core {

struct Evidence {
    bytes<32> key;    // hash of one of the conflicting blocks
    bytes<64> value;  // that block's signature
};

class Punish : public BlockbodyMeta {
public:
    // An empty, unsealed punishment without evidence.
    Punish() = default;
    // timestamp = now, height 0, zero suspect key, evidence [(hashA,
    // signatureA), (hashB, signatureB)]. Then setHeight, setSuspectPublicKey,
    // seal.
    Punish(const bytes<32>& hashA, const bytes<64>& signatureA, const bytes<32>& hashB,
           const bytes<64>& signatureB);

    // Rebuilds a sealed punishment from its message, one Evidence per entry in
    // order. nullptr unless publicKey, signature and suspectPublicKey are
    // exactly 64 bytes, hash 32, and every evidence key 32 and value 64. The
    // seal is not checked here; the reserved proof field is ignored.
    static std::shared_ptr<Punish> fromProto(const PunishProto& p);
    // Parses the bytes as a PunishProto first; nullptr if that fails.
    static std::shared_ptr<Punish> fromProtoString(const std::string& raw);

    // A new message owned by the caller; hash and signature only withSeal.
    PunishProto* toProto(const bool& withSeal) const;
    std::string toProtoString(const bool& withSeal) const override;
    // Base members plus "evidence" (array of [key, value] pairs with "0x", or
    // null when empty), "height" (JSON integer), "suspectPublicKey" ("0x").
    Json::Value toJson() const override;

    Punish& setHeight(uint64_t h) {
        height = h;
        return *this;
    }
    Punish& setSuspectPublicKey(const bytes<64>& k) {
        suspectPublicKey = k;
        return *this;
    }
    void setEvidence(const std::vector<Evidence>& e) { evidence = e; }

    uint64_t getHeight() const { return height; }
    const bytes<64>& getSuspectPublicKey() const { return suspectPublicKey; }
    const std::vector<Evidence>& getEvidence() const { return evidence; }

private:
    uint64_t height = 0;
    bytes<64> suspectPublicKey;
    std::vector<Evidence> evidence;
};

}  // namespace dev::core
