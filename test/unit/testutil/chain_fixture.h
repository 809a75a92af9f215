// Small chain-building helpers for tests: a fresh node key, a genesis block
// and sealed blocks on top of a parent. Header-only, so test executables that
// do not include it need not link the core library.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/Block.h"
#include "crypto/Key.h"

namespace testutil {

inline std::unique_ptr<dev::crypto::KeyFace> makeTestKey() {
    std::unique_ptr<dev::crypto::KeyFace> key(dev::crypto::newKey());
    EXPECT_TRUE(key->randomInit());
    return key;
}

// Height 1, index 1, zero proposer and parent; extra tells chains apart.
inline std::shared_ptr<dev::core::Block> makeGenesis(dev::crypto::KeyFace* key, uint64_t timestamp,
                                                     const std::string& extra = "genesis") {
    dev::core::Blockheader header(1, 1, dev::utils::bytes<64>());
    header.setTimestamp(timestamp);
    header.setExtraData(extra);
    auto block = std::make_shared<dev::core::Block>(header);
    block->getHeader()->setHash(block->calculateHash(key));
    return block;
}

// A block sealed by key at (height, index) under parent, made `after` seconds
// after the parent; extra makes competing blocks of one slot differ.
inline std::shared_ptr<dev::core::Block> makeBlock(dev::crypto::KeyFace* key,
                                                   const std::shared_ptr<dev::core::Block>& parent,
                                                   uint64_t height, uint64_t index, int64_t after = 1,
                                                   const std::string& extra = "") {
    dev::core::Blockheader header(height, index, key->getPublicKey());
    header.setTimestamp(parent->getTimestamp() + after);
    header.setParentHash(parent->getHash());
    header.setExtraData(extra);
    auto block = std::make_shared<dev::core::Block>(header);
    block->seal(key);
    return block;
}

// The usual child: next index, next height, one second later.
inline std::shared_ptr<dev::core::Block> makeChild(dev::crypto::KeyFace* key,
                                                   const std::shared_ptr<dev::core::Block>& parent,
                                                   const std::string& extra = "") {
    return makeBlock(key, parent, parent->getHeight() + 1, parent->getIndex() + 1, 1, extra);
}

}  // namespace testutil
