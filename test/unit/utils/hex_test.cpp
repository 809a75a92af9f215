/*
 * Checks how bytes<N> parses and prints hex text, its raw-string forms, and its ordering, equality
 * and hashing. It then checks the free hex helpers and the seconds-timestamp parser. Each table
 * case runs under SCOPED_TRACE so a failure is labelled with its case.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "utils/bytes.h"
#include "utils/utils.h"

using dev::utils::bytes;

namespace {

// Builds the n zeros that right-aligned values are padded with in the expected strings.
const std::string z(unsigned n) { return std::string(n, '0'); }

// The lenient constructor: every case is read into bytes<32> and printed back.
struct LenientCase {
    const char* name;
    std::string text;
    std::string expect;  // toString(false)
};

TEST(Bytes, LenientConstructor) {
    const std::string d64 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    // Text is right aligned into the 32 bytes: "abc" is read as "0abc", filling the last two bytes
    // with 0a and bc. Beyond 64 digits only the first 64 count, and a pair holding a non-hex digit
    // gives the byte shown in each case.
    const std::vector<LenientCase> cases = {
        {"empty", "", z(64)},
        {"prefix only", "0x", z(64)},
        {"upper prefix and digits", "0XABCDEF", z(58) + "abcdef"},
        {"right aligned", "1", z(63) + "1"},
        {"odd length", "abc", z(60) + "0abc"},
        {"full length", d64, d64},
        {"66 digits keep the first 64", d64 + "99", d64},
        {"upper case", "FF", z(62) + "ff"},
        {"pair 1z reads the first digit", "1z" + z(62), "01" + z(62)},
        {"pair zz reads 0", "zz" + z(62), z(64)},
        {"pair z1 reads 0", "z1" + z(62), z(64)},
        {"trailing line end ignored", d64 + "\n", d64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bytes<32>(c.text).toString(false), c.expect);
    }
    EXPECT_EQ(bytes<32>("0x").toString(true), "0x" + z(64));
    EXPECT_EQ(bytes<32>("0xABCDEF"), bytes<32>("abcdef"));
    bytes<32> b("0xABCDEF");
    // "ABCDEF" lands in the last three bytes, 29 to 31.
    EXPECT_EQ(b[29], 0xab);
    EXPECT_EQ(b[31], 0xef);
}

TEST(Bytes, RoundTripsThroughHex) {
    const std::vector<std::string> texts = {
        "", "0", "7f", "ABCdef0123", std::string(64, 'F'),
        "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"};
    for (const auto& t : texts) {
        SCOPED_TRACE(t);
        std::string lower = dev::utils::toLowerCase(t);
        // bytes<32> prints 64 lower-case digits and bytes<64> prints 128, zero-padded on the left;
        // an empty text gives all zeros.
        EXPECT_EQ(bytes<32>(t).toString(false), z(64 - lower.size()) + lower);
        std::string wide = bytes<64>(t).toString(false);
        EXPECT_EQ(wide.size(), 128u);
        EXPECT_EQ(wide, z(128 - lower.size()) + lower);
    }
    // Raw forms round trip too, and refuse a wrong length.
    bytes<32> v("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    EXPECT_EQ(bytes<32>::fromRaw(v.asRaw().data()), v);
    bytes<32> out;
    EXPECT_TRUE(bytes<32>::fromRaw(v.asRaw(), out));
    EXPECT_EQ(out, v);
    bytes<32> untouched;
    // The checking fromRaw needs exactly 32 raw bytes; 33 or 31 fail and leave the output
    // untouched, still zero.
    EXPECT_FALSE(bytes<32>::fromRaw(v.asRaw() + "x", untouched));
    EXPECT_FALSE(bytes<32>::fromRaw(std::string(31, 'a'), untouched));
    EXPECT_TRUE(untouched.isZero());
}

TEST(Bytes, OrderEqualityAndHash) {
    bytes<32> a("01"), b("02"), hi("80" + z(62));
    EXPECT_LT(a, b);
    // hi differs in byte 0, which outranks b's last byte, and 0x80 compares above smaller bytes
    // rather than as a negative value.
    EXPECT_LT(b, hi);  // byte 0 is most significant; unsigned compare
    EXPECT_NE(a, b);
    EXPECT_EQ(a, bytes<32>("0x01"));
    EXPECT_TRUE(bytes<32>().isZero());
    EXPECT_FALSE(a.isZero());
    std::unordered_set<bytes<32>, dev::utils::h256_hash> set{a, b, bytes<32>("1")};
    // "1" and "01" parse to the same value, so the three entries hold two distinct keys.
    EXPECT_EQ(set.size(), 2u);
    std::map<bytes<64>, int> ordered{{bytes<64>("2"), 2}, {bytes<64>("1"), 1}};
    // std::map orders by operator<, so the smaller key 1 comes first.
    EXPECT_EQ(ordered.begin()->second, 1);
}

TEST(HexHelpers, PrefixCaseAndDigits) {
    EXPECT_EQ(dev::utils::removeHexPrefix("0XAB"), "ab");
    EXPECT_EQ(dev::utils::removeHexPrefix("AB"), "ab");
    EXPECT_EQ(dev::utils::removeHexPrefix("0x"), "");
    // Only a leading 0x or 0X is stripped; the result is lower-cased either way.
    EXPECT_EQ(dev::utils::removeHexPrefix("x0"), "x0");
    EXPECT_EQ(dev::utils::toLowerCase("AbC-Z9"), "abc-z9");
    EXPECT_EQ(dev::utils::toHexDigit(0), '0');
    EXPECT_EQ(dev::utils::toHexDigit(9), '9');
    EXPECT_EQ(dev::utils::toHexDigit(10), 'a');
    EXPECT_EQ(dev::utils::toHexDigit(15), 'f');
    // Values above 15 have no digit and give NUL.
    EXPECT_EQ(dev::utils::toHexDigit(16), '\0');
    EXPECT_EQ(dev::utils::toHex(std::string("\x00\xff\x1a", 3)), "00ff1a");
}

TEST(HexHelpers, Uint64Conversions) {
    EXPECT_EQ(dev::utils::uint64ToHex(255, true), "0xff");
    EXPECT_EQ(dev::utils::uint64ToHex(0, false), "0");
    EXPECT_EQ(dev::utils::uint64ToHex(0, true), "0x0");
    EXPECT_EQ(dev::utils::uint64ToHex(UINT64_MAX, false), "ffffffffffffffff");

    struct Case {
        std::string text;
        uint64_t value;
    };
    // hexToUint64 skips leading spaces, accepts a prefix, stops at the first non-hex digit ("10zz"
    // gives 0x10 = 16) and gives 0 when no digit is read.
    const std::vector<Case> cases = {
        {"ff", 255},           {"0xFF", 255},        {"  1a", 26},        {"10zz", 16},
        {"ffffffffffffffff", UINT64_MAX},           {"", 0},             {"zz", 0},
        {"   ", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(dev::utils::hexToUint64(c.text), c.value);
    }
    // Round trips through the 0x form, including the extremes 0 and UINT64_MAX.
    for (uint64_t v : {uint64_t{0}, uint64_t{1}, uint64_t{0x5f5e100}, UINT64_MAX})
        EXPECT_EQ(dev::utils::hexToUint64(dev::utils::uint64ToHex(v, true)), v);
}

TEST(HexHelpers, SecondTimestamps) {
    EXPECT_EQ(dev::utils::secondTimestampHexStrToUint64(""), 0u);
    EXPECT_EQ(dev::utils::secondTimestampHexStrToUint64("0x"), 0u);
    EXPECT_EQ(dev::utils::secondTimestampHexStrToUint64("0x5f5e100"), 100000000u);
    EXPECT_EQ(dev::utils::secondTimestampHexStrToUint64("0X5F5E100"), 100000000u);
    // Empty text and a bare prefix give 0, but bad digits throw invalid_argument, and 17 hex
    // digits (2^64) throw out_of_range.
    EXPECT_THROW(dev::utils::secondTimestampHexStrToUint64("0xzz"), std::invalid_argument);
    EXPECT_THROW(dev::utils::secondTimestampHexStrToUint64("0x1" + z(16)), std::out_of_range);
    // The clock helper gives seconds, not milliseconds (after 2020, before 2100).
    uint64_t now = dev::utils::nowSecondTimestamp();
    EXPECT_GT(now, 1577836800u);
    EXPECT_LT(now, 4102444800u);
}

}  // namespace
