/*
 * Converts transactions between the in-memory form, the TransactionProto wire message and JSON.
 * Decoding runs fromProtoString, which parses the bytes, then fromProto, which reads the base seal
 * fields and then the 64-byte payload; the first failure returns null.
 */
#include "core/Transaction.h"

#include "utils/utils.h"

namespace dev::core {

Transaction::Transaction() {
    timestamp = dev::utils::nowSecondTimestamp();
}

std::shared_ptr<Transaction> Transaction::fromProto(const TransactionProto& p) {
    auto t = std::make_shared<Transaction>();
    if (!t->readBase(p.timestamp(), p.publickey(), p.hash(), p.signature())) return nullptr;
    if (!bytes<64>::fromRaw(p.data(), t->data)) return nullptr;
    return t;
}

std::shared_ptr<Transaction> Transaction::fromProtoString(const std::string& raw) {
    TransactionProto p;
    if (!p.ParseFromString(raw)) return nullptr;
    return fromProto(p);
}

TransactionProto* Transaction::toProto(const bool& withSeal) const {
    auto* p = new TransactionProto();
    p->set_timestamp(timestamp);
    p->set_publickey(publicKey.asRaw());
    if (withSeal) {
        p->set_hash(hash.asRaw());
        p->set_signature(signature.asRaw());
    }
    p->set_data(data.asRaw());
    return p;
}

std::string Transaction::toProtoString(const bool& withSeal) const {
    // The unique_ptr takes the new message from toProto, so it is freed once it has been
    // serialised.
    std::unique_ptr<TransactionProto> p(toProto(withSeal));
    return p->SerializeAsString();
}

Json::Value Transaction::toJson() const {
    Json::Value v = BlockbodyMeta::toJson();
    v["data"] = data.toString(false);
    return v;
}

}  // namespace dev::core
