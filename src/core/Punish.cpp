/*
 * Builds, decodes, encodes and prints punishments. The constructor records two conflicting (hash,
 * signature) pairs. fromProtoString parses bytes and passes the message to fromProto, which
 * rejects any wrong-sized field. toProto writes the same fields back, and its unsealed encoding is
 * what BlockbodyMeta::seal hashes.
 */
#include "core/Punish.h"

#include "utils/utils.h"

namespace dev::core {

Punish::Punish(const bytes<32>& hashA, const bytes<64>& signatureA, const bytes<32>& hashB,
               const bytes<64>& signatureB)
    : evidence{{hashA, signatureA}, {hashB, signatureB}} {
    // The timestamp is in seconds. Height and suspect key stay at their defaults until set, and
    // they must be set before seal because both are in the hashed encoding.
    timestamp = dev::utils::nowSecondTimestamp();
}

std::shared_ptr<Punish> Punish::fromProto(const PunishProto& p) {
    auto out = std::make_shared<Punish>();
    // The base fields are checked first; on failure the partly filled object is dropped.
    if (!out->readBase(p.timestamp(), p.publickey(), p.hash(), p.signature())) return nullptr;
    out->height = p.height();
    if (!bytes<64>::fromRaw(p.suspectpublickey(), out->suspectPublicKey)) return nullptr;
    out->evidence.reserve(p.evidence_size());
    // Entries are kept in message order, and a single wrong-sized key or value rejects the whole
    // punishment.
    for (const auto& e : p.evidence()) {
        Evidence ev;
        if (!bytes<32>::fromRaw(e.key(), ev.key) || !bytes<64>::fromRaw(e.value(), ev.value)) return nullptr;
        out->evidence.push_back(ev);
    }
    return out;
}

std::shared_ptr<Punish> Punish::fromProtoString(const std::string& raw) {
    PunishProto p;
    if (!p.ParseFromString(raw)) return nullptr;
    return fromProto(p);
}

PunishProto* Punish::toProto(const bool& withSeal) const {
    auto* p = new PunishProto();
    p->set_timestamp(timestamp);
    p->set_publickey(publicKey.asRaw());
    // Hash and signature are left out of the unsealed form so that the hash does not depend on the
    // seal. Every other field, including each evidence entry in order, is always written, so
    // reordering the evidence changes the hash.
    if (withSeal) {
        p->set_hash(hash.asRaw());
        p->set_signature(signature.asRaw());
    }
    p->set_height(height);
    p->set_suspectpublickey(suspectPublicKey.asRaw());
    for (const auto& e : evidence) {
        auto* ep = p->add_evidence();
        ep->set_key(e.key.asRaw());
        ep->set_value(e.value.asRaw());
    }
    return p;
}

std::string Punish::toProtoString(const bool& withSeal) const {
    // The unique_ptr frees the message that toProto allocated.
    std::unique_ptr<PunishProto> p(toProto(withSeal));
    return p->SerializeAsString();
}

Json::Value Punish::toJson() const {
    Json::Value v = BlockbodyMeta::toJson();
    // An empty evidence list becomes JSON null rather than an empty array.
    if (evidence.empty()) {
        v["evidence"] = Json::Value(Json::nullValue);
    } else {
        Json::Value arr(Json::arrayValue);
        for (const auto& e : evidence) {
            Json::Value pair(Json::arrayValue);
            pair.append(e.key.toString(true));
            pair.append(e.value.toString(true));
            arr.append(pair);
        }
        v["evidence"] = arr;
    }
    // Height is a JSON integer, unlike the base timestamp, which is a hex string.
    v["height"] = Json::Value(static_cast<Json::UInt64>(height));
    v["suspectPublicKey"] = suspectPublicKey.toString(true);
    return v;
}

}  // namespace dev::core
