/*
 * Tests Keystore, which on construction fills a KeyFace from the private key file in a directory
 * or, when there is none, creates a random key and writes it there. Each test gets its own
 * temporary root, removed in TearDown; dir is root/data/keystore and is not created in SetUp, so
 * tests can check that Keystore creates it. load builds a new key plus a Keystore on dir and
 * reports its ok(); slurp, spit and mode read a file, write a file and return permission bits.
 * Tests cover file creation and permissions, reloading, accepted and refused file contents, and
 * failures to write.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <boost/filesystem.hpp>

#include "crypto/Key.h"

namespace fs = boost::filesystem;
using dev::crypto::KeyFace;
using dev::crypto::Keystore;
using dev::utils::bytes;

namespace {

// A valid private key in hex, used as the expected value for lenient forms and as the base of
// broken contents.
const std::string c_key = "3945208f7b2144b13f36e38ac6d39f95889393692860b51a42fb81ef4df7c5b8";

std::string slurp(const fs::path& p) {
    std::ifstream in(p.string(), std::ios::binary);
    // Returns the whole file as bytes, or an empty string if it cannot be opened.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
// The temporary stream truncates the file, writes, and closes at the end of the statement, so the
// content is on disk before the next line.
void spit(const fs::path& p, const std::string& s) { std::ofstream(p.string(), std::ios::binary) << s; }
unsigned mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Permission bits only; if stat fails, st stays zeroed and 0 is returned.
    return st.st_mode & 07777;
}

class KeystoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each % becomes a random hex digit, so parallel test runs get separate roots.
        root = fs::temp_directory_path() / fs::unique_path("qm-keystore-%%%%%%%%");
        fs::create_directories(root);
        dir = root / "data" / "keystore";
    }
    void TearDown() override { fs::remove_all(root); }
    // The Keystore is destroyed on return; it receives only a raw pointer, and the caller owns the
    // loaded key.
    std::unique_ptr<KeyFace> load(bool& ok) {
        std::unique_ptr<KeyFace> k(dev::crypto::newKey());
        Keystore ks(k.get(), dir);
        ok = ks.ok();
        return k;
    }
    fs::path root, dir;
};

TEST_F(KeystoreTest, CreatesPrivateFilesAndReloadsThem) {
    bool ok = false;
    auto first = load(ok);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(first->hasKey());
    // Both files hold bare hex with no header or newline: 64 characters for the 32-byte private
    // key and 128 for the 64-byte public key.
    const std::string priv = slurp(dir / "private_key.pem");
    const std::string pub = slurp(dir / "public_key.pem");
    EXPECT_EQ(priv, first->getPrivateKey().toString(false));
    EXPECT_EQ(pub, first->getPublicKey().toString(false));
    EXPECT_EQ(priv.size(), 64u);
    EXPECT_EQ(pub.size(), 128u);
    // The new directory is 0700 and the key file 0600, and the temporary file used while writing
    // is gone afterwards.
    EXPECT_EQ(mode(dir), 0700u);
    EXPECT_EQ(mode(dir / "private_key.pem"), 0600u);
    EXPECT_FALSE(fs::exists(dir / "private_key.pem.tmp"));

    auto second = load(ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(second->getPrivateKey(), first->getPrivateKey());
    EXPECT_EQ(second->getPublicKey(), bytes<64>(slurp(dir / "public_key.pem")));
    EXPECT_EQ(slurp(dir / "private_key.pem"), priv);  // loading never rewrites

    // An empty directory leaves the key alone.
    std::unique_ptr<KeyFace> untouched(dev::crypto::newKey());
    // ok() is still true, so an empty path counts as success with no key.
    Keystore none(untouched.get(), fs::path());
    EXPECT_TRUE(none.ok());
    EXPECT_FALSE(untouched->hasKey());
}

TEST_F(KeystoreTest, ReadsLenientForms) {
    std::unique_ptr<KeyFace> ref(dev::crypto::newKey());
    ASSERT_EQ(ref->setPrivateKey(bytes<32>(c_key)), 1);
    std::string upper = c_key;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    fs::create_directories(dir);
    // Accepted forms: lowercase, 0x prefix with upper case and LF, 0X prefix with CRLF, and upper
    // case with a trailing space; each must give the same pair as setPrivateKey on c_key.
    for (const std::string& text : {c_key, "0x" + upper + "\n", "0X" + c_key + "\r\n", upper + " "}) {
        SCOPED_TRACE(text);
        // The file is overwritten each round and dir already exists, so Keystore loads instead of
        // creating.
        spit(dir / "private_key.pem", text);
        bool ok = false;
        auto k = load(ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(k->getPrivateKey(), ref->getPrivateKey());
        EXPECT_EQ(k->getPublicKey(), ref->getPublicKey());
    }
}

TEST_F(KeystoreTest, RefusesFilesWithoutAValidKey) {
    struct Case {
        const char* name;
        std::string content;
    };
    // Refused: empty, out-of-range scalars (zero, n, all ones), one hex digit short or two too
    // many, non-hex characters, and a line break in the middle, although a trailing one is
    // accepted.
    const std::vector<Case> cases = {
        {"empty", ""},
        {"zero", std::string(64, '0')},
        {"curve order", "fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54123"},
        {"all ones", std::string(64, 'f')},
        {"truncated", c_key.substr(0, 63)},
        {"too long", c_key + "00"},
        {"not hex", "zz" + c_key.substr(2)},
        {"line end inside", c_key.substr(0, 32) + "\n" + c_key.substr(32)},
    };
    fs::create_directories(dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        spit(dir / "private_key.pem", c.content);
        bool ok = true;
        auto k = load(ok);
        EXPECT_FALSE(ok);
        EXPECT_FALSE(k->hasKey());
        EXPECT_EQ(slurp(dir / "private_key.pem"), c.content);  // never replaced
    }

    fs::remove(dir / "private_key.pem");
    // A directory where the key file should be also fails instead of being replaced by a new key.
    fs::create_directory(dir / "private_key.pem");
    bool ok = true;
    auto k = load(ok);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(k->hasKey());

    if (::geteuid() != 0) {  // root reads any file
        fs::remove(dir / "private_key.pem");
        spit(dir / "private_key.pem", c_key);
        // An existing but unreadable key file makes loading fail instead of generating a new key.
        fs::permissions(dir / "private_key.pem", fs::no_perms);
        k = load(ok);
        EXPECT_FALSE(ok);
        EXPECT_FALSE(k->hasKey());
    }
}

TEST_F(KeystoreTest, NewKeyThatCannotBeSavedIsRefused) {
    // The temporary file's name is taken by a directory: writing fails even
    // for root.
    fs::create_directories(dir / "private_key.pem.tmp");
    bool ok = true;
    // Creating the key succeeds but saving fails, so Keystore reports failure and no key file
    // appears.
    load(ok);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(fs::exists(dir / "private_key.pem"));

    // A keystore directory that cannot be created.
    spit(root / "file", "x");
    // A keystore path whose parent is a regular file cannot be created.
    dir = root / "file" / "keystore";
    ok = true;
    load(ok);
    EXPECT_FALSE(ok);
}

TEST_F(KeystoreTest, RewritingKeepsTheFilePrivate) {
    fs::create_directories(dir);
    spit(dir / "private_key.pem", "old");
    fs::permissions(dir / "private_key.pem", fs::perms(0644));
    std::unique_ptr<KeyFace> k(dev::crypto::newKey());
    ASSERT_TRUE(k->randomInit());
    // saveToFile replaces an existing 0644 key file with the new key's hex and leaves it 0600.
    ASSERT_TRUE(k->saveToFile(dir));
    EXPECT_EQ(mode(dir / "private_key.pem"), 0600u);
    EXPECT_EQ(slurp(dir / "private_key.pem"), k->getPrivateKey().toString(false));
    // privateKeyToFile fails when the file's parent directory is missing.
    EXPECT_FALSE(k->privateKeyToFile(root / "missing" / "private_key.pem"));
}

}  // namespace
