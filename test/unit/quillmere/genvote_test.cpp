// The vote generator, run as the real executable: output shape, a vote that
// an independent SM2/SM3 implementation (the openssl command line) accepts,
// the key kept across runs, and the exit status when the key is unusable.
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/evp.h>

#include "utils/bytes.h"
#include "utils/utils.h"

namespace fs = boost::filesystem;
using dev::utils::bytes;

namespace {

// Outcome of one run of the tool: status stays -1 when popen fails or when the process ends other
// than by a normal exit, for example by a signal.
struct RunResult {
    int status = -1;
    std::string out;
};

// Runs the built executable through the shell with the given arguments and collects everything it
// writes to standard output. Standard error is discarded, so out holds only the printed vote.
// Reading to end of file before pclose lets the process finish writing.
RunResult run(const std::string& args) {
    RunResult r;
    std::string cmd = std::string(QM_BINARY) + " " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Pieces of one printed vote as split by parseOutput. fields holds the inner object's members, and
// jsonText is the JSON part exactly as printed, used to check member order.
struct PrintedVote {
    std::string publicKey;  // 128 hex digits, no prefix
    Json::Value fields;
    std::string enode;
    std::string jsonText;
};

// Expects the JSON object, a blank line, then an enode line ending in a newline. The first "}\n\n"
// marks the split: jsonText keeps the brace and one newline (blank + 2), and enode starts after
// the blank line (blank + 3). The object must have one member named "0x" plus 128 hex digits (130
// characters), which becomes publicKey without the prefix. Checks are non-fatal, so bad output
// returns an empty PrintedVote and the caller's ASSERT stops the test.
PrintedVote parseOutput(const std::string& out) {
    PrintedVote v;
    const size_t blank = out.find("}\n\n");
    EXPECT_NE(blank, std::string::npos) << out;
    if (blank == std::string::npos) return v;
    v.jsonText = out.substr(0, blank + 2);
    v.enode = out.substr(blank + 3);
    EXPECT_FALSE(v.enode.empty());
    EXPECT_EQ(v.enode.back(), '\n');
    if (!v.enode.empty()) v.enode.pop_back();

    Json::Value root;
    Json::CharReaderBuilder b;
    std::string errors;
    std::istringstream in(v.jsonText);
    EXPECT_TRUE(Json::parseFromStream(b, in, &root, &errors)) << errors;
    EXPECT_EQ(root.size(), 1u);
    if (root.size() != 1) return v;
    const std::string name = root.getMemberNames()[0];
    EXPECT_EQ(name.substr(0, 2), "0x");
    EXPECT_EQ(name.size(), 130u);
    v.publicKey = name.substr(2);
    v.fields = root[name];
    return v;
}

// Converts hex to bytes starting after the first two characters, whatever they are. An odd
// trailing digit is dropped, so "0x0a1" gives the single byte 0x0a.
std::string raw(const std::string& prefixedHex) {
    std::string out;
    for (size_t i = 2; i + 1 < prefixedHex.size(); i += 2)
        out += static_cast<char>(std::stoi(prefixedHex.substr(i, 2), nullptr, 16));
    return out;
}

// Base-128 varint, low seven bits first, with the top bit marking that more bytes follow: 300
// gives 0xac (0x2c with the top bit set) then 0x02.
std::string varint(uint64_t v) {
    std::string out;
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7f) | 0x80);
        v >>= 7;
    }
    return out + static_cast<char>(v);
}

// SM3 through OpenSSL's EVP interface. A failed digest is reported as a test failure, and len
// stays 0, giving an empty string.
std::string sm3(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), md, &len, EVP_sm3(), nullptr), 1);
    return std::string(reinterpret_cast<char*>(md), len);
}

// Big-endian bytes to a DER INTEGER. Leading zeros are dropped while the next byte's top bit is
// clear, and a zero is prepended if the first byte has its top bit set, so the value stays
// positive. A 32-byte value starting 00 00 85 loses one zero, giving tag 0x02 and length 31. The
// length is a single byte, enough for these inputs of at most 33 bytes.
std::string derInteger(std::string v) {
    while (v.size() > 1 && v[0] == 0 && !(static_cast<unsigned char>(v[1]) & 0x80)) v.erase(0, 1);
    if (static_cast<unsigned char>(v[0]) & 0x80) v.insert(0, 1, '\0');
    return std::string("\x02", 1) + static_cast<char>(v.size()) + v;
}

// SubjectPublicKeyInfo of an SM2 point (id-ecPublicKey, curve SM2) in PEM.
std::string sm2PublicKeyPem(const std::string& xy) {
    // The 27-byte fixed header is followed by the 64-byte x||y point, 91 bytes in all.
    const std::string der = std::string("\x30\x59\x30\x13\x06\x07\x2a\x86\x48\xce\x3d\x02\x01"
                                        "\x06\x08\x2a\x81\x1c\xcf\x55\x01\x82\x2d\x03\x42\x00\x04",
                                        27) +
                            xy;
    // Four Base64 characters per started group of three bytes, plus the NUL that EVP_EncodeBlock
    // writes: 91 bytes need 124 characters, so 125.
    std::vector<unsigned char> b64(4 * ((der.size() + 2) / 3) + 1);
    EVP_EncodeBlock(b64.data(), reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
    return "-----BEGIN PUBLIC KEY-----\n" + std::string(reinterpret_cast<char*>(b64.data())) +
           "\n-----END PUBLIC KEY-----\n";
}

// Each test gets a fresh temporary directory, removed with all its contents afterwards.
class GenVoteTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / fs::unique_path("genvote-test-%%%%-%%%%");
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // True when the openssl command line accepts sig (r||s) over digest.
    bool opensslVerifies(const std::string& publicKeyHex, const std::string& digest, const std::string& rs) {
        // r (first 32 bytes) and s (next 32) become a DER SEQUENCE of two INTEGERs, the form
        // openssl reads from the signature file.
        const std::string der0 = derInteger(rs.substr(0, 32)) + derInteger(rs.substr(32, 32));
        const std::string der = std::string("\x30", 1) + static_cast<char>(der0.size()) + der0;
        dev::utils::writeFile(dir / "pub.pem", sm2PublicKeyPem(raw("0x" + publicKeyHex)));
        dev::utils::writeFile(dir / "msg", digest);
        dev::utils::writeFile(dir / "sig", der);
        // With -rawin and -digest sm3, openssl hashes the message file itself using SM2's
        // identifier-based preprocessing. The vote's 32-byte hash is therefore passed as the
        // message, not as a ready digest. Exit status 0 means the signature verified.
        const std::string cmd = "openssl pkeyutl -verify -pubin -inkey " + (dir / "pub.pem").string() +
                                " -rawin -digest sm3 -pkeyopt distid:1234567812345678 -in " +
                                (dir / "msg").string() + " -sigfile " + (dir / "sig").string() +
                                " >/dev/null 2>&1";
        return std::system(cmd.c_str()) == 0;
    }

    fs::path dir;
};

TEST_F(GenVoteTest, PrintsAVerifiableVoteAndKeepsTheKey) {
    const fs::path data = dir / "data";
    RunResult first = run("--genVote --dataDir " + data.string());
    ASSERT_EQ(first.status, 0) << first.out;
    PrintedVote v = parseOutput(first.out);
    ASSERT_FALSE(v.publicKey.empty());

    // Key order of the styled form and the prefixes of every member.
    const std::vector<std::string> keys = {"hash", "number", "proof", "signature", "timestamp"};
    // getMemberNames returns names sorted, so this checks only which members exist. The loop
    // checks the printed order: each name's position in jsonText must come after the previous one.
    EXPECT_EQ(v.fields.getMemberNames(), keys);
    size_t last = 0;
    for (const auto& k : keys) {
        size_t at = v.jsonText.find("\"" + k + "\"");
        EXPECT_GT(at, last) << k;
        last = at;
        ASSERT_TRUE(v.fields[k].isString()) << k;
        EXPECT_EQ(v.fields[k].asString().substr(0, 2), "0x") << k;
    }
    // 66 characters are "0x" plus 64 hex digits, i.e. 32 bytes. The signature's 130 are 64 bytes,
    // r followed by s.
    EXPECT_EQ(v.fields["number"].asString().size(), 66u);
    EXPECT_EQ(v.fields["proof"].asString().size(), 66u);
    EXPECT_EQ(v.fields["hash"].asString().size(), 66u);
    EXPECT_EQ(v.fields["signature"].asString().size(), 130u);
    const std::string ts = v.fields["timestamp"].asString();
    // The timestamp is printed without leading zeros, so the first digit after "0x" is never 0.
    EXPECT_TRUE(ts.size() > 2 && ts[2] != '0') << ts;

    EXPECT_EQ(v.enode, "enode://" + v.publicKey + "@127.0.0.1:30303");
    // The first run creates the keystore under dataDir. The public key file holds the same 128 hex
    // digits as printed, and the private key file holds 64 characters.
    EXPECT_EQ(dev::utils::readFile(data / "keystore" / "public_key.pem"), v.publicKey);
    EXPECT_EQ(dev::utils::readFile(data / "keystore" / "private_key.pem").size(), 64u);

    // The hash is SM3 of the unsigned vote, rebuilt from the printed fields.
    const std::string number = v.fields["number"].asString().substr(2);
    const std::string proof = v.fields["proof"].asString().substr(2);
    // The timestamp goes in as a varint after its tag byte and the public key as 64 raw bytes.
    // Number and proof are appended as their 64 hex characters, unconverted, matching the 0x40
    // (64) length bytes before them.
    const std::string unsignedVote = "\x08" + varint(dev::utils::hexToUint64(ts)) + "\x12\x40" +
                                     raw("0x" + v.publicKey) + "\x2a\x40" + number + "\x32\x40" + proof;
    const std::string hash = raw(v.fields["hash"].asString());
    EXPECT_EQ(dev::utils::toHex(sm3(unsignedVote)), dev::utils::toHex(hash));

    const std::string signature = raw(v.fields["signature"].asString());
    EXPECT_TRUE(opensslVerifies(v.publicKey, hash, signature));
    // Flipping the low bit of the first byte must make verification fail, which shows the check
    // above depends on the hash.
    std::string wrongDigest = hash;
    wrongDigest[0] ^= 1;
    EXPECT_FALSE(opensslVerifies(v.publicKey, wrongDigest, signature));

    // Again, with port options that this mode ignores: same key, new vote.
    RunResult second = run("--genVote --tcpPort 4000 --udpPort 4001 --dataDir " + data.string());
    ASSERT_EQ(second.status, 0) << second.out;
    PrintedVote w = parseOutput(second.out);
    // The second run reuses the stored key, so key and enode match while every other part of the
    // vote is new; the port options do not change the enode.
    EXPECT_EQ(w.publicKey, v.publicKey);
    EXPECT_EQ(w.enode, v.enode);
    for (const char* k : {"number", "proof", "hash", "signature"})
        EXPECT_NE(w.fields[k].asString(), v.fields[k].asString()) << k;
}

// A key file of the generated length that the tool cannot use must end the run with status 1
// before any enode line is printed.
TEST_F(GenVoteTest, UnusableKeyFileFailsWithoutPrintingAVote) {
    const fs::path data = dir / "data";
    fs::create_directories(data / "keystore");
    dev::utils::writeFile(data / "keystore" / "private_key.pem", std::string(64, '0'));
    RunResult r = run("--genVote --dataDir " + data.string());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("enode://"), std::string::npos) << r.out;
}

}  // namespace
