// SM3 hashing and SM2 signing/verification with the node key: the costs that
// every item seal, seal check and block hash are built from.
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "crypto/Key.h"
#include "utils/bytes.h"

namespace {

using dev::crypto::KeyFace;
using dev::utils::bytes;

// One random key for the whole run; a key object is safe to share read-only.
KeyFace* benchKey() {
    static std::unique_ptr<KeyFace> key = [] {
        std::unique_ptr<KeyFace> k(dev::crypto::newKey());
        if (!k->randomInit()) k.reset();
        return k;
    }();
    return key.get();
}

bytes<32> someDigest(const KeyFace* key) { return key->hash("a transaction's unsealed encoding"); }

void BM_Sm3Hash(benchmark::State& state) {
    KeyFace* key = benchKey();
    if (!key) return state.SkipWithError("no key");
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)));
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
    for (auto _ : state) benchmark::DoNotOptimize(key->hash(data.data(), data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sm3Hash)->Arg(32)->Arg(1024)->Arg(64 << 10);

void BM_Sm2Sign(benchmark::State& state) {
    KeyFace* key = benchKey();
    if (!key) return state.SkipWithError("no key");
    const bytes<32> digest = someDigest(key);
    for (auto _ : state) {
        bytes<64> signature = key->sign(digest);
        benchmark::DoNotOptimize(signature);
    }
    if (key->sign(digest).isZero()) state.SkipWithError("signing failed");
}
BENCHMARK(BM_Sm2Sign);

// The check a pool or block validation makes for every received item: the
// signer's public key comes with the item, not from the local key.
void BM_Sm2VerifyExternal(benchmark::State& state) {
    KeyFace* key = benchKey();
    std::unique_ptr<KeyFace> signer(dev::crypto::newKey());
    if (!key || !signer->randomInit()) return state.SkipWithError("no key");
    const bytes<32> digest = someDigest(key);
    const bytes<64> signature = signer->sign(digest);
    const bytes<64> publicKey = signer->getPublicKey();
    bool ok = true;
    for (auto _ : state) ok &= key->verifyExternal(signature, digest, publicKey);
    if (!ok) state.SkipWithError("a valid signature was refused");
}
BENCHMARK(BM_Sm2VerifyExternal);

}  // namespace
