// The node's synchronisation status and the results of the block checks.
//
// One SyncStatus word exists per node, owned by the node core and shared by
// pointer with the blockchain, the seal engine, the block fetcher and the RPC
// methods; it is read and written as one atomic word without a lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace dev::core {

enum SyncStatus : uint32_t {
    Synced = 0,    // the chain keeps pace with the slot clock
    Unsynced = 1,  // the slot clock is ahead of the chain; waiting to catch up
    Syncing = 2,   // the block fetcher is fetching missing blocks
};

using AtomicSyncStatus = std::atomic<uint32_t>;

// Results of the parent check (blockchain) and the proposer check (seal engine).
enum BlockCheck : int {
    BlockValid = 0,
    ParentNotExist = 3,
    NotInRound = 4,
    WrongProposer = 5,
    WrongIndex = 6,
    HeightNotAbove = 7,
};

}  // namespace dev::core
