// Decoding of block items from received protobuf bytes. The first input byte
// picks the kind; whatever decodes must re-encode to a form that decodes to
// the same item, and its JSON and seal check must be safe to compute.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/Punish.h"
#include "core/Transaction.h"
#include "core/Vote.h"

namespace {

dev::crypto::KeyFace* key() {
    static dev::crypto::KeyFace* k = dev::crypto::newKey();
    return k;
}

template <class T>
void roundTrip(const std::string& raw) {
    auto item = T::fromProtoString(raw);
    if (!item) return;
    const std::string sealed = item->toProtoString(true);
    auto again = T::fromProtoString(sealed);
    if (!again || again->toProtoString(true) != sealed || !(*again == *item)) std::abort();
    (void)item->toJsonString();
    (void)item->checkSeal(key());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string raw(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0: roundTrip<dev::core::Transaction>(raw); break;
        case 1: roundTrip<dev::core::Vote>(raw); break;
        default: roundTrip<dev::core::Punish>(raw); break;
    }
    return 0;
}
