// Decoding of blocks from stored or received bytes: whatever decodes must
// re-encode to bytes that decode to the same block, and its hash, seal check,
// JSON and summary line must be safe to compute.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/Block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static dev::crypto::KeyFace* key = dev::crypto::newKey();
    const std::string raw(reinterpret_cast<const char*>(data), size);
    auto block = dev::core::Block::fromBytes(raw);
    if (!block) return 0;
    const std::string sealed = block->toProtoString(true);
    auto again = dev::core::Block::fromBytes(sealed);
    if (!again || again->toProtoString(true) != sealed) std::abort();
    if (again->calculateHash(key) != block->calculateHash(key)) std::abort();
    (void)block->checkSeal(key);
    (void)block->info();
    (void)block->toJson().toStyledString();
    return 0;
}
