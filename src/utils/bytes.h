// bytes<N>: a fixed-size byte string (N = 32 for hashes and private keys,
// N = 64 for public keys, node IDs and signatures).
//
// A plain value type: exactly N bytes, no heap memory, copied by value. Byte 0
// is the most significant byte and the first pair of hex digits. Equality and
// ordering are byte-wise (memcmp order), so it keys ordered maps; h256_hash keys
// unordered ones. Immutable values may be shared between threads freely.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace dev::utils {

std::string removeHexPrefix(const std::string& text);
char toHexDigit(unsigned v);

template <unsigned N>
class bytes {
public:
    static constexpr unsigned size = N;

    bytes() { data_.fill(0); }

    // Lenient hex parse that never fails: an optional "0x" and either case are
    // accepted, short texts are right-aligned (zero-padded in front), texts
    // longer than 2N digits keep only their first 2N digits, and each byte is
    // read from its digit pair with strtol (so "1z" gives 1, "zz" gives 0).
    explicit bytes(const std::string& hex) {
        data_.fill(0);
        std::string s = removeHexPrefix(hex);
        if (s.size() < 2 * N) s.insert(0, 2 * N - s.size(), '0');
        for (unsigned j = 0; j < N; ++j) {
            char pair[3] = {s[2 * j], s[2 * j + 1], 0};
            data_[j] = static_cast<uint8_t>(std::strtol(pair, nullptr, 16) & 0xff);
        }
    }

    // Exactly N raw bytes; the caller guarantees the length.
    static bytes fromRaw(const void* raw) {
        bytes b;
        std::memcpy(b.data_.data(), raw, N);
        return b;
    }
    // Raw bytes of a wire or storage field; false (and b untouched) unless the
    // field is exactly N bytes long.
    static bool fromRaw(const std::string& raw, bytes& b) {
        if (raw.size() != N) return false;
        std::memcpy(b.data_.data(), raw.data(), N);
        return true;
    }

    std::string toString(bool withPrefix) const {
        std::string out;
        out.reserve(2 * N + 2);
        if (withPrefix) out += "0x";
        for (uint8_t c : data_) {
            out += toHexDigit(c >> 4);
            out += toHexDigit(c & 0xf);
        }
        return out;
    }
    // The N raw bytes as a std::string (protobuf bytes fields, database values).
    std::string asRaw() const { return std::string(reinterpret_cast<const char*>(data_.data()), N); }

    bool isZero() const {
        for (uint8_t c : data_)
            if (c) return false;
        return true;
    }

    uint8_t* data() { return data_.data(); }
    const uint8_t* data() const { return data_.data(); }
    uint8_t& operator[](unsigned i) { return data_[i]; }
    const uint8_t& operator[](unsigned i) const { return data_[i]; }
    auto begin() const { return data_.begin(); }
    auto end() const { return data_.end(); }

    bool operator==(const bytes& o) const { return std::memcmp(data_.data(), o.data_.data(), N) == 0; }
    bool operator!=(const bytes& o) const { return !(*this == o); }
    bool operator<(const bytes& o) const { return std::memcmp(data_.data(), o.data_.data(), N) < 0; }
    bool operator>(const bytes& o) const { return o < *this; }
    bool operator<=(const bytes& o) const { return !(o < *this); }
    bool operator>=(const bytes& o) const { return !(*this < o); }

private:
    std::array<uint8_t, N> data_;
};

using h256 = bytes<32>;
using h512 = bytes<64>;

// Hash for unordered maps keyed by bytes<32>: the standard string hash of the
// lower-case hex text.
struct h256_hash {
    size_t operator()(const bytes<32>& b) const { return std::hash<std::string>()(b.toString(false)); }
};
struct h512_hash {
    size_t operator()(const bytes<64>& b) const { return std::hash<std::string>()(b.toString(false)); }
};

}  // namespace dev::utils
