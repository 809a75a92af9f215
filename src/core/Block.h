// Blockheader and Block: a header plus three ordered lists of sealed items
// (votes, transactions, punishments).
//
// Block hash: SM3 of the protobuf encoding of toProto(false): the header
// without its hash and signature, every item in its sealed form. Block seal:
// the proposer's SM2 signature of that hash.
//
// Decoding input from outside never throws: Blockheader::fromProto,
// Block::fromProto and Block::fromBytes return nullptr when a message cannot
// be parsed, the header is absent, or any fixed-size field (header or item)
// is not exactly its size. Only the sealed form (toProto(true)) decodes.
//
// Ownership and threading: blocks are held by std::shared_ptr<Block>; a block
// owns its header through a shared pointer and shares its items with pools and
// messages. A block is built and sealed by one thread (the proposer, or the
// decoder) before it is shared; afterwards it is read concurrently without a
// lock and must not be changed. Copies of a header share the extraData text
// object (immutable) until one of them calls setExtraData.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "core/BlockbodyMeta.h"
#include "core/Punish.h"
#include "core/Transaction.h"
#include "core/Vote.h"
#include "proto/class.pb.h"

namespace dev::core {

class Blockheader {
public:
    // Zero hashes, signature and parent, timestamp = now, empty extraData.
    Blockheader(uint64_t height, uint64_t index, const bytes<64>& proposerPubKey);

    // Rebuilds a sealed header. nullptr unless proposerPubKey and signature
    // are exactly 64 bytes and parentHash and hash exactly 32.
    static std::shared_ptr<Blockheader> fromProto(const BlockheaderProto& p);

    // A new message owned by the caller: fields 1-4, 7, 8 always; hash and
    // signature only withSeal.
    BlockheaderProto* toProto(const bool& withSeal) const;
    // "extraData", "hash", "height", "index", "parentHash", "proposerPubKey",
    // "signature", "timestamp" (timestamp, height, index as JSON integers).
    Json::Value toJson() const;

    Blockheader& setTimestamp(uint64_t t) {
        timestamp = t;
        return *this;
    }
    // Installs a new shared text holding a copy of s.
    void setExtraData(const std::string& s) { extraData = std::make_shared<const std::string>(s); }
    Blockheader& setSignature(const bytes<64>& s) {
        signature = s;
        return *this;
    }
    void setHash(const bytes<32>& h) { hash = h; }
    void setParentHash(const bytes<32>& h) { parentHash = h; }
    void setHeight(uint64_t h) { height = h; }
    void setIndex(uint64_t i) { index = i; }
    void setProposerPubKey(const bytes<64>& k) { proposerPubKey = k; }

    uint64_t getHeight() const { return height; }
    uint64_t getIndex() const { return index; }
    uint64_t getTimestamp() const { return timestamp; }
    const bytes<64>& getProposerPubKey() const { return proposerPubKey; }
    const bytes<32>& getParentHash() const { return parentHash; }
    const bytes<32>& getHash() const { return hash; }
    const bytes<64>& getSignature() const { return signature; }
    // Never null.
    const std::string& getExtraData() const { return *extraData; }

private:
    uint64_t height = 0;
    uint64_t index = 0;
    bytes<64> proposerPubKey;
    bytes<32> parentHash;
    bytes<32> hash;
    bytes<64> signature;
    std::shared_ptr<const std::string> extraData;
    uint64_t timestamp = 0;
};

class Block {
public:
    // A block holding a new shared copy of header and empty lists.
    explicit Block(const Blockheader& header);

    // Rebuilds a sealed block: the header, then every vote, transaction and
    // punishment in message order. nullptr when the header is absent or any
    // header or item field has the wrong size. Seals are not checked here.
    static std::shared_ptr<Block> fromProto(const BlockProto& p);
    // Parses the bytes (as stored by the ledger) as a BlockProto, then
    // fromProto; nullptr when parsing fails.
    static std::shared_ptr<Block> fromBytes(const std::string& raw);

    // A new message owned by the caller: header->toProto(withSeal), every
    // item in its sealed form whatever withSeal says.
    BlockProto* toProto(const bool& withSeal) const;
    // Encoding of toProto(withSeal).
    std::string toProtoString(const bool& withSeal) const;

    // SM3 of the encoding of toProto(false).
    bytes<32> calculateHash(KeyFace* key) const;
    // header hash = calculateHash, header signature = sign(hash). Writes into
    // the shared header; done once, before the block is shared. Does not set
    // proposerPubKey.
    void seal(KeyFace* key) const;
    // Hash, proposer signature, then every vote, punishment and transaction
    // seal, in that order.
    bool verifySeal(KeyFace* key) const { return checkSeal(key) == SealCheck::Valid; }
    // As verifySeal, naming the first failed step.
    SealCheck checkSeal(KeyFace* key) const;

    // " height: H, index: I, votes count: V, transaction count: T, punish
    // count: P, hash: " + cyan "#" + 8 hex digits + "…" + reset.
    std::string info() const;
    // "header", "punishes", "transactions", "votes" (each list null when
    // empty).
    Json::Value toJson() const;

    const std::shared_ptr<Blockheader>& getHeader() const { return header; }
    uint64_t getHeight() const { return header->getHeight(); }
    uint64_t getIndex() const { return header->getIndex(); }
    uint64_t getTimestamp() const { return header->getTimestamp(); }
    const bytes<64>& getProposerPubKey() const { return header->getProposerPubKey(); }
    const bytes<64>& getSignature() const { return header->getSignature(); }
    const bytes<32>& getHash() const { return header->getHash(); }
    const bytes<32>& getParentHash() const { return header->getParentHash(); }

    const std::vector<std::shared_ptr<Vote>>& getVotes() const { return votes; }
    const std::vector<std::shared_ptr<Transaction>>& getTransactions() const { return transactions; }
    const std::vector<std::shared_ptr<Punish>>& getPunishes() const { return punishes; }
    void setVotes(const std::vector<std::shared_ptr<Vote>>& v) { votes = v; }
    void setTransactions(const std::vector<std::shared_ptr<Transaction>>& t) { transactions = t; }
    void setPunishes(const std::vector<std::shared_ptr<Punish>>& p) { punishes = p; }

private:
    std::shared_ptr<Blockheader> header;  // never null
    std::vector<std::shared_ptr<Vote>> votes;
    std::vector<std::shared_ptr<Transaction>> transactions;
    std::vector<std::shared_ptr<Punish>> punishes;
};

}  // namespace dev::core
