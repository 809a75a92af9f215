/*
 * Builds votes either fresh (random number and proof, then sealed) or rebuilt from a VoteProto or
 * from JSON, and turns them back into messages and JSON. Every path that fills number and proof
 * passes them through removeHexPrefix, so compareLess, which orders votes for proposer election,
 * compares bare digit texts.
 */
#include "core/Vote.h"

#include "utils/Rando.h"
#include "utils/utils.h"

namespace dev::core {

using dev::utils::removeHexPrefix;

Vote::Vote(KeyFace* key, const std::string&) {
    timestamp = dev::utils::nowSecondTimestamp();
    // Two separate draws keep number and proof independent; seal runs only after every field is
    // set.
    number = removeHexPrefix(dev::utils::rando.generateRandom256BitHexString());
    proof = removeHexPrefix(dev::utils::rando.generateRandom256BitHexString());
    seal(key);
}

std::shared_ptr<Vote> Vote::fromProto(const VoteProto& p) {
    auto v = std::make_shared<Vote>();
    if (!v->readBase(p.timestamp(), p.publickey(), p.hash(), p.signature())) return nullptr;
    // Once the base fields are read, number and proof are kept as whatever text the message holds.
    v->number = removeHexPrefix(p.number());
    v->proof = removeHexPrefix(p.proof());
    return v;
}

std::shared_ptr<Vote> Vote::fromProtoString(const std::string& raw) {
    VoteProto p;
    if (!p.ParseFromString(raw)) return nullptr;
    return fromProto(p);
}

std::shared_ptr<Vote> Vote::fromJson(const Json::Value& v, std::string* error) {
    auto vote = std::make_shared<Vote>();
    if (!vote->readJson(v, error)) return nullptr;
    // Both members are type-checked before either is stored, so a bad "proof" returns null rather
    // than a partly filled vote; absent members keep the empty text.
    for (const char* name : {"number", "proof"}) {
        if (v.isMember(name) && !v[name].isString()) {
            if (error) *error = std::string("member \"") + name + "\" is not a string";
            return nullptr;
        }
    }
    if (v.isMember("number")) vote->number = removeHexPrefix(v["number"].asString());
    if (v.isMember("proof")) vote->proof = removeHexPrefix(v["proof"].asString());
    return vote;
}

VoteProto* Vote::toProto(const bool& withSeal) const {
    auto* p = new VoteProto();
    p->set_timestamp(timestamp);
    p->set_publickey(publicKey.asRaw());
    if (withSeal) {
        p->set_hash(hash.asRaw());
        p->set_signature(signature.asRaw());
    }
    p->set_number(number);
    p->set_proof(proof);
    return p;
}

std::string Vote::toProtoString(const bool& withSeal) const {
    std::unique_ptr<VoteProto> p(toProto(withSeal));
    return p->SerializeAsString();
}

Json::Value Vote::toJson() const {
    Json::Value v = BlockbodyMeta::toJson();
    v["number"] = number;
    v["proof"] = proof;
    return v;
}

// Plain string order: for two 64-digit texts written in the same case this matches numeric order,
// e.g. "0f…" sorts before "1a…"; "ab" sorts before "abc".
bool Vote::compareLess(std::shared_ptr<Vote> a, std::shared_ptr<Vote> b) {
    return a->number < b->number;
}

}  // namespace dev::core
