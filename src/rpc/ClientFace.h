// ClientFace: what the JSON-RPC methods need from the node core.
//
// The RPC layer sits below the node core, so it cannot see the node core's
// class; the node core derives from this interface instead and hands the
// server a std::weak_ptr to itself. The API objects lock that pointer for the
// duration of each call, so an implementation is never destroyed while one of
// these functions runs, but it may be gone between calls.
//
// Threading: every function is called on the HTTP worker thread of the RPC
// server, concurrently with all the node's other threads. Implementations
// must therefore only read state that is safe to read from another thread
// (the ledger relies on its database's own thread safety, the sync status is
// an atomic word, the ports and HTTP settings never change after start-up).
// No function may block except submitTransaction, which is allowed to wait
// for the transaction intake.
//
// Ownership: returned blocks are fresh shared objects that the caller may keep;
// the key object is borrowed and outlives the node core.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "utils/bytes.h"

namespace dev::core {
class Block;
class Transaction;
}  // namespace dev::core
namespace dev::crypto {
class KeyFace;
}  // namespace dev::crypto

namespace dev::rpc {

class ClientFace {
public:
    virtual ~ClientFace() = default;

    // The ledger, read through the node core's blockchain.
    // Highest block height stored.
    virtual uint64_t ledgerHeight() const = 0;
    // Every stored block of that height / chain index, in storage order;
    // empty when there is none.
    virtual std::vector<std::shared_ptr<dev::core::Block>> getBlock(uint64_t height) const = 0;
    virtual std::vector<std::shared_ptr<dev::core::Block>> getBlockByIndex(uint64_t index) const = 0;
    // The block with that hash, or null.
    virtual std::shared_ptr<dev::core::Block> getBlock(const dev::utils::bytes<32>& hash) const = 0;

    // The node's sync status word as it reads now (a dev::core::SyncStatus
    // value, but any number may be returned).
    virtual uint32_t syncStatusWord() const = 0;

    // The node key, used to seal transactions submitted through RPC. Never
    // null while the node core exists.
    virtual dev::crypto::KeyFace* nodeKey() const = 0;

    // Hands a sealed transaction to the transaction intake as if it came from
    // no peer (a null session) and waits until the intake has taken it. False
    // when the intake no longer takes anything (the node is shutting down).
    virtual bool submitTransaction(std::shared_ptr<dev::core::Transaction> tx) = 0;

    // The Host's TCP listening port and the UDP discovery port.
    virtual uint16_t hostTcpPort() const = 0;
    virtual uint16_t hostUdpPort() const = 0;

    // The node's JSON-RPC settings as configured at start-up.
    virtual bool rpcHttpEnabled() const = 0;
    virtual std::string rpcHttpAddr() const = 0;
    virtual uint16_t rpcHttpPort() const = 0;
};

}  // namespace dev::rpc
