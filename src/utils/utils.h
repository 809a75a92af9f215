// Hex, text, time and file helpers shared by every area. All are pure
// functions of their arguments (but for the clock and the file system) and
// safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>

namespace dev::utils {

// Lower-cases the text, then drops a leading "0x": "0XAB" -> "ab", "0x" -> "".
std::string removeHexPrefix(const std::string& text);
// Optional "0x", then lower-case hex without leading zeros; 0 gives "0".
std::string uint64ToHex(uint64_t value, bool withPrefix);
// Stream extraction in hex mode (white space skipped, "0x" accepted, reads up
// to the first non-hex character); text holding no digit gives 0.
uint64_t hexToUint64(const std::string& text);
// removeHexPrefix, then empty -> 0, else std::stoull base 16. Throws
// std::invalid_argument / std::out_of_range as stoull does.
uint64_t secondTimestampHexStrToUint64(const std::string& text);
// 0-9 -> '0'-'9', 10-15 -> 'a'-'f', anything larger -> '\0'.
char toHexDigit(unsigned v);
std::string toLowerCase(const std::string& text);
// Whole seconds since the Unix epoch, from the wall clock.
uint64_t nowSecondTimestamp();
// Raw bytes as lower-case hex (no prefix).
std::string toHex(const std::string& raw);

// The path in double quotes with every '"' and '&' preceded by '&', the way
// the logs quote paths.
std::string quotedPath(const boost::filesystem::path& path);

// True when the directory exists or was created with its parents; logs
// "Create directory ... failed, error: ..." and returns false otherwise.
bool makeDir(const boost::filesystem::path& path);
// The whole file, or "" (silently) when it cannot be opened.
std::string readFile(const boost::filesystem::path& path);
// Creates or truncates and writes; logs "Unable to open file: " and returns
// false when the file cannot be opened, or false when the write fails.
bool writeFile(const boost::filesystem::path& path, const std::string& content);

}  // namespace dev::utils
