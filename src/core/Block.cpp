/*
 * Builds, encodes, decodes, hashes, seals and checks blocks. A Blockheader carries height, index,
 * proposer key, parent hash, hash, signature, extra data and timestamp, and a Block shares one
 * header with lists of votes, transactions and punishes. Decoding runs from bytes to BlockProto to
 * header and items, and gives null as soon as any field or item fails. The hash covers the
 * encoding without the header's seal, and the proposer signs that hash. Because seal writes into
 * the shared header, it has to run after the last change to the block's items, or checkSeal will
 * report a hash mismatch.
 */
#include "core/Block.h"

#include "utils/utils.h"

namespace dev::core {

// ---- Blockheader

Blockheader::Blockheader(uint64_t height, uint64_t index, const bytes<64>& proposerPubKey)
    : height(height),
      index(index),
      proposerPubKey(proposerPubKey),
      extraData(std::make_shared<const std::string>()),
      timestamp(dev::utils::nowSecondTimestamp()) {}

// The constructor starts with a zero proposer key and the current time; both are then overwritten
// from the proto. Any fixed-size field that fromRaw refuses makes the whole header null.
std::shared_ptr<Blockheader> Blockheader::fromProto(const BlockheaderProto& p) {
    auto h = std::make_shared<Blockheader>(p.height(), p.index(), bytes<64>());
    if (!bytes<64>::fromRaw(p.proposerpubkey(), h->proposerPubKey) ||
        !bytes<32>::fromRaw(p.parenthash(), h->parentHash) || !bytes<32>::fromRaw(p.hash(), h->hash) ||
        !bytes<64>::fromRaw(p.signature(), h->signature))
        return nullptr;
    h->extraData = std::make_shared<const std::string>(p.extradata());
    h->timestamp = p.timestamp();
    return h;
}

// The caller owns the returned proto. With withSeal false, hash and signature are left unset, so a
// hash computed over this form never covers itself or the signature.
BlockheaderProto* Blockheader::toProto(const bool& withSeal) const {
    auto* p = new BlockheaderProto();
    p->set_height(height);
    p->set_index(index);
    p->set_proposerpubkey(proposerPubKey.asRaw());
    p->set_parenthash(parentHash.asRaw());
    if (withSeal) {
        p->set_hash(hash.asRaw());
        p->set_signature(signature.asRaw());
    }
    p->set_extradata(*extraData);
    p->set_timestamp(timestamp);
    return p;
}

Json::Value Blockheader::toJson() const {
    Json::Value v(Json::objectValue);
    v["extraData"] = *extraData;
    v["hash"] = hash.toString(true);
    v["height"] = Json::Value(static_cast<Json::UInt64>(height));
    v["index"] = Json::Value(static_cast<Json::UInt64>(index));
    v["parentHash"] = parentHash.toString(true);
    v["proposerPubKey"] = proposerPubKey.toString(true);
    v["signature"] = signature.toString(true);
    v["timestamp"] = Json::Value(static_cast<Json::UInt64>(timestamp));
    return v;
}

// ---- Block

Block::Block(const Blockheader& h) : header(std::make_shared<Blockheader>(h)) {}

// The lists are rebuilt in proto order, and a single item that fails to decode discards the whole
// block instead of leaving it partial.
std::shared_ptr<Block> Block::fromProto(const BlockProto& p) {
    if (!p.has_header()) return nullptr;
    auto h = Blockheader::fromProto(p.header());
    if (!h) return nullptr;
    auto b = std::make_shared<Block>(*h);
    b->transactions.reserve(p.transactions_size());
    for (const auto& tp : p.transactions()) {
        auto t = Transaction::fromProto(tp);
        if (!t) return nullptr;
        b->transactions.push_back(std::move(t));
    }
    b->votes.reserve(p.votes_size());
    for (const auto& vp : p.votes()) {
        auto v = Vote::fromProto(vp);
        if (!v) return nullptr;
        b->votes.push_back(std::move(v));
    }
    b->punishes.reserve(p.punishes_size());
    for (const auto& pp : p.punishes()) {
        auto pu = Punish::fromProto(pp);
        if (!pu) return nullptr;
        b->punishes.push_back(std::move(pu));
    }
    return b;
}

std::shared_ptr<Block> Block::fromBytes(const std::string& raw) {
    BlockProto p;
    if (!p.ParseFromString(raw)) return nullptr;
    return fromProto(p);
}

// Only the header follows withSeal; votes, transactions and punishes are always encoded with their
// seals, so the block hash also covers every item's signature.
BlockProto* Block::toProto(const bool& withSeal) const {
    auto* p = new BlockProto();
    p->set_allocated_header(header->toProto(withSeal));
    for (const auto& v : votes) p->mutable_votes()->AddAllocated(v->toProto(true));
    for (const auto& t : transactions) p->mutable_transactions()->AddAllocated(t->toProto(true));
    for (const auto& pu : punishes) p->mutable_punishes()->AddAllocated(pu->toProto(true));
    return p;
}

std::string Block::toProtoString(const bool& withSeal) const {
    // The unique_ptr frees the whole tree, including the sub-messages handed over through
    // set_allocated_header and AddAllocated.
    std::unique_ptr<BlockProto> p(toProto(withSeal));
    return p->SerializeAsString();
}

bytes<32> Block::calculateHash(KeyFace* key) const {
    return key->hash(toProtoString(false));
}

// The method is const, yet it mutates the shared header. The hash has to be set first, because the
// signature is made over it.
void Block::seal(KeyFace* key) const {
    header->setHash(calculateHash(key));
    header->setSignature(key->sign(header->getHash()));
}

// The checks stop at the first failure, in this order: hash, proposer signature, votes, punishes,
// transactions. A block with both a wrong hash and a bad vote therefore reports HashMismatch.
SealCheck Block::checkSeal(KeyFace* key) const {
    if (calculateHash(key) != header->getHash()) return SealCheck::HashMismatch;
    if (!key->verifyExternal(header->getSignature(), header->getHash(), header->getProposerPubKey()))
        return SealCheck::BadSignature;
    for (const auto& v : votes)
        if (!v->verifySeal(key)) return SealCheck::BadVote;
    for (const auto& p : punishes)
        if (!p->verifySeal(key)) return SealCheck::BadPunish;
    for (const auto& t : transactions)
        if (!t->verifySeal(key)) return SealCheck::BadTransaction;
    return SealCheck::Valid;
}

// Only the first 8 characters of the hash text are shown, wrapped in terminal colour codes.
std::string Block::info() const {
    return " height: " + std::to_string(header->getHeight()) + ", index: " + std::to_string(header->getIndex()) +
           ", votes count: " + std::to_string(votes.size()) +
           ", transaction count: " + std::to_string(transactions.size()) +
           ", punish count: " + std::to_string(punishes.size()) + ", hash: \x1b[36m#" +
           header->getHash().toString(false).substr(0, 8) + "\xe2\x80\xa6\x1b[0m";
}

namespace {
// An empty list becomes JSON null rather than an empty array, so a block with no votes shows
// "votes": null.
template <class T>
Json::Value listJson(const std::vector<std::shared_ptr<T>>& items) {
    if (items.empty()) return Json::Value(Json::nullValue);
    Json::Value arr(Json::arrayValue);
    for (const auto& i : items) arr.append(i->toJson());
    return arr;
}
}  // namespace

Json::Value Block::toJson() const {
    Json::Value v(Json::objectValue);
    v["header"] = header->toJson();
    v["punishes"] = listJson(punishes);
    v["transactions"] = listJson(transactions);
    v["votes"] = listJson(votes);
    return v;
}

}  // namespace dev::core
