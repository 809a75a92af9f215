// Transaction: a signed, opaque 64-byte payload submitted by a client.
//
// Contract, ownership and threading as for every block item (BlockbodyMeta.h):
// built and sealed by one thread, then shared read-only via std::shared_ptr.
#pragma once

#include <memory>
#include <string>

#include "core/BlockbodyMeta.h"
#include "proto/class.pb.h"

namespace dev::core {

class Transaction : public BlockbodyMeta {
public:
    // All zero, timestamp = now. Set data, then seal.
    Transaction();

    // Rebuilds a sealed transaction from its message. nullptr unless
    // publicKey, signature and data are exactly 64 bytes and hash exactly 32
    // (so only the sealed form decodes). The seal is not checked here.
    static std::shared_ptr<Transaction> fromProto(const TransactionProto& p);
    // Parses the bytes as a TransactionProto first; nullptr if that fails.
    static std::shared_ptr<Transaction> fromProtoString(const std::string& raw);

    // A new message owned by the caller; hash and signature only withSeal.
    TransactionProto* toProto(const bool& withSeal) const;
    std::string toProtoString(const bool& withSeal) const override;
    // Base members plus "data" (128 hex digits, no prefix).
    Json::Value toJson() const override;

    const bytes<64>& getData() const { return data; }
    void setData(const bytes<64>& d) { data = d; }

private:
    bytes<64> data;
};

}  // namespace dev::core
