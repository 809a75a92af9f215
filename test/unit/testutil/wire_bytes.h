// Hand-built protobuf bytes for tests that check encodings byte by byte:
// varints, length-delimited fields and recognisable fixed-size values.
// Header-only.
#pragma once

#include <cstdint>
#include <string>

#include "utils/bytes.h"

namespace testutil {

// Bytes first, first + 1, ... (wrapping), so misplaced bytes show up.
template <unsigned N>
dev::utils::bytes<N> filled(uint8_t first) {
    dev::utils::bytes<N> b;
    for (unsigned i = 0; i < N; ++i) b[i] = static_cast<uint8_t>(first + i);
    return b;
}

inline std::string varint(uint64_t v) {
    std::string out;
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7f) | 0x80);
        v >>= 7;
    }
    return out + static_cast<char>(v);
}

// A length-delimited field: tag byte, varint length, payload.
inline std::string field(uint8_t tag, const std::string& payload) {
    return std::string(1, static_cast<char>(tag)) + varint(payload.size()) + payload;
}

}  // namespace testutil
