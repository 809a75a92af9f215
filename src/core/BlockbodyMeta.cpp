/*
 * Provides the behaviour shared by all signed block items: equality, ordering, JSON output,
 * lenient JSON input, sealing, seal checks and copying of the decoded base fields. seal and
 * checkSeal both hash toProtoString(false) from the concrete kind, so every hashed field must be
 * set before sealing. readJson and readBase report failure through their return value and never
 * throw.
 */
#include "core/BlockbodyMeta.h"

#include <stdexcept>

#include "utils/utils.h"

namespace dev::core {

// Only hashes are compared, so items that differ in fields outside the hash but carry the same
// stored hash are equal.
bool BlockbodyMeta::operator==(const BlockbodyMeta& o) const {
    return hash == o.hash;
}

// Items from one key with equal timestamps are equivalent under this ordering even when their
// hashes differ, so an ordered set keeps only one of them.
bool BlockbodyMeta::operator<(const BlockbodyMeta& o) const {
    if (publicKey == o.publicKey) return timestamp < o.timestamp;
    return publicKey < o.publicKey;
}

Json::Value BlockbodyMeta::toJson() const {
    Json::Value v(Json::objectValue);
    v["hash"] = hash.toString(true);
    v["publicKey"] = publicKey.toString(true);
    v["signature"] = signature.toString(true);
    v["timestamp"] = getTimestampHex();
    return v;
}

std::string BlockbodyMeta::toJsonString() const {
    Json::FastWriter w;
    return w.write(toJson());
}

// The public key is set first because the unsealed encoding includes it (Punish::toProto writes it
// whatever withSeal says). The signature then covers the hash just computed.
void BlockbodyMeta::seal(KeyFace* key) {
    publicKey = key->getPublicKey();
    hash = key->hash(toProtoString(false));
    signature = key->sign(hash);
}

SealCheck BlockbodyMeta::checkSeal(KeyFace* key) const {
    // The hash is recomputed from the current content, so any change after sealing gives
    // HashMismatch. The signature is checked against the item's own publicKey, not key's.
    if (key->hash(toProtoString(false)) != hash) return SealCheck::HashMismatch;
    if (!key->verifyExternal(signature, hash, publicKey)) return SealCheck::BadSignature;
    return SealCheck::Valid;
}

std::string BlockbodyMeta::getTimestampHex() const {
    return dev::utils::uint64ToHex(timestamp, false);
}

// Members that are absent keep their values. The type checks and the timestamp parse come before
// any assignment, so on every false return no member has been changed.
bool BlockbodyMeta::readJson(const Json::Value& v, std::string* error) {
    auto fail = [error](const std::string& text) {
        if (error) *error = text;
        return false;
    };
    if (!v.isObject()) return fail("vote is not a JSON object");
    for (const char* name : {"timestamp", "publicKey", "hash", "signature"}) {
        if (v.isMember(name) && !v[name].isString())
            return fail(std::string("member \"") + name + "\" is not a string");
    }
    if (v.isMember("timestamp")) {
        try {
            timestamp = dev::utils::secondTimestampHexStrToUint64(v["timestamp"].asString());
        } catch (const std::exception&) {
            return fail("member \"timestamp\" is not a hex number of at most 64 bits");
        }
    }
    if (v.isMember("publicKey")) publicKey = bytes<64>(v["publicKey"].asString());
    if (v.isMember("hash")) hash = bytes<32>(v["hash"].asString());
    if (v.isMember("signature")) signature = bytes<64>(v["signature"].asString());
    return true;
}

bool BlockbodyMeta::readBase(uint64_t ts, const std::string& pub, const std::string& h, const std::string& sig) {
    // The timestamp is stored even on failure, and the && chain stops at the first wrong-sized
    // field. Callers drop the object on false.
    timestamp = ts;
    return bytes<64>::fromRaw(pub, publicKey) && bytes<32>::fromRaw(h, hash) &&
           bytes<64>::fromRaw(sig, signature);
}

}  // namespace dev::core
