/*
 * Implements the shared hex, text, time and file helpers. removeHexPrefix lower-cases hex input
 * and strips "0x" before parsing. toHexDigit is the one digit table behind toHex and the bytes
 * type's text form. The file helpers report failure by return value: makeDir and writeFile log it,
 * while readFile returns an empty string without logging.
 */
#include "utils/utils.h"

#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>

#include <boost/filesystem.hpp>
#include <glog/logging.h>

namespace dev::utils {

std::string toLowerCase(const std::string& text) {
    std::string out(text);
    // tolower takes an unsigned char value; passing a negative char from a byte above 0x7f would
    // be undefined.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string removeHexPrefix(const std::string& text) {
    std::string s = toLowerCase(text);
    if (s.size() >= 2 && s[0] == '0' && s[1] == 'x') s.erase(0, 2);
    return s;
}

char toHexDigit(unsigned v) {
    if (v < 10) return static_cast<char>('0' + v);
    if (v < 16) return static_cast<char>('a' + v - 10);
    return '\0';
}

std::string uint64ToHex(uint64_t value, bool withPrefix) {
    std::ostringstream os;
    os << std::hex << value;
    return (withPrefix ? "0x" : "") + os.str();
}

uint64_t hexToUint64(const std::string& text) {
    std::istringstream is(text);
    uint64_t v = 0;
    is >> std::hex >> v;
    // A failed extraction gives 0: "zz" gives 0, "1f" gives 31, and "1fz" also gives 31 because
    // reading stops at the z.
    return is.fail() ? 0 : v;
}

uint64_t secondTimestampHexStrToUint64(const std::string& text) {
    std::string s = removeHexPrefix(text);
    // Unlike hexToUint64, only empty text maps to 0 here; "0x" becomes empty and gives 0, while
    // "zz" reaches stoull and throws.
    if (s.empty()) return 0;
    return std::stoull(s, nullptr, 16);
}

uint64_t nowSecondTimestamp() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

std::string toHex(const std::string& raw) {
    std::string out;
    out.reserve(raw.size() * 2);
    for (unsigned char c : raw) {
        out += toHexDigit(c >> 4);
        out += toHexDigit(c & 0xf);
    }
    return out;
}

std::string quotedPath(const boost::filesystem::path& path) {
    std::string out = "\"";
    for (char c : path.string()) {
        // Example: the path a"b&c is written as "a&"b&&c".
        if (c == '"' || c == '&') out += '&';
        out += c;
    }
    return out + "\"";
}

bool makeDir(const boost::filesystem::path& path) {
    try {
        // An existing directory counts as success before create_directories is tried.
        if (boost::filesystem::is_directory(path)) return true;
        return boost::filesystem::create_directories(path);
    } catch (const boost::filesystem::filesystem_error& e) {
        LOG(ERROR) << "Create directory " << path.string() << " failed, error: " << e.what();
        return false;
    }
}

std::string readFile(const boost::filesystem::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    if (!in) return "";
    // A directory opens but fails on the first read, and the stream buffer
    // reports that by throwing; treat it like a file that cannot be read.
    try {
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return "";
    }
}

bool writeFile(const boost::filesystem::path& path, const std::string& content) {
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    if (!out) {
        LOG(ERROR) << "Unable to open file: " << quotedPath(path);
        return false;
    }
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // close flushes the buffer, so a write error that only shows on flush still reaches the final
    // stream check.
    out.close();
    return static_cast<bool>(out);
}

}  // namespace dev::utils
