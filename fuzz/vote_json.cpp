// Votes from JSON text (the genesis file's allocVotes entries) and the
// genesis reader as a whole: neither may throw or crash on any text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include <json/json.h>

#include "core/Vote.h"
#include "core/genesis.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    Json::Value v;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    if (Json::parseFromStream(builder, in, &v, &errors)) {
        std::string error;
        auto vote = dev::core::Vote::fromJson(v, &error);
        if (vote) {
            (void)vote->toJsonString();
            auto back = dev::core::Vote::fromProtoString(vote->toProtoString(true));
            if (!back || back->getNumber() != vote->getNumber()) std::abort();
        } else if (error.empty()) {
            std::abort();  // a refusal always says why
        }
    }

    dev::core::Genesis::Meta meta;
    const std::string error = dev::core::Genesis::parse(text, "fuzz.json", &meta);
    if (error.empty() && (meta.allocVotes.empty() || meta.blockTime <= 0)) std::abort();
    return 0;
}
