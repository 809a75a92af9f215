// Signatures interoperate with the openssl command line in both directions:
// the digest is the message, the signer identity is the SM2 default, and the
// raw r||s form converts to the DER form other tools use.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <boost/filesystem.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include "crypto/Key.h"

namespace fs = boost::filesystem;
using dev::utils::bytes;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void spit(const fs::path& p, const std::string& s) {
    std::ofstream(p.string(), std::ios::binary) << s;
}

// r||s -> DER SEQUENCE of two INTEGERs.
std::string toDer(const bytes<64>& rs) {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // Each half is read as a 32-byte big-endian integer; ECDSA_SIG_set0 takes ownership of both
    // BIGNUMs, so freeing sig frees them.
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    // i2d_ECDSA_SIG allocates der and returns its length; the bytes are copied into out before der
    // is freed.
    int len = i2d_ECDSA_SIG(sig, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

bytes<64> fromDer(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    // Returns all zeros when the input does not parse, which TheirSignatureVerifiesHere checks
    // for.
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    bytes<64> rs;
    if (!sig) return rs;
    // BN_bn2binpad left-pads each integer to 32 bytes, restoring the leading zero bytes DER drops,
    // so fromDer(toDer(x)) equals x.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + 32, 32);
    ECDSA_SIG_free(sig);
    return rs;
}

// PEM files (private and public) of the key, written by OpenSSL itself.
void writePems(const dev::crypto::KeyFace& key, const fs::path& priv, const fs::path& pub) {
    // OpenSSL takes the public key as an uncompressed point: the 0x04 prefix followed by the 64
    // bytes x||y.
    unsigned char oct[65] = {0x04};
    std::memcpy(oct + 1, key.getPublicKey().data(), 64);
    BIGNUM* d = BN_bin2bn(key.getPrivateKey().data(), 32, nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, oct, sizeof oct);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* pkey = nullptr;
    ASSERT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
    // EVP_PKEY_KEYPAIR imports both the private scalar and the public point into one key.
    ASSERT_EQ(EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params), 1);
    FILE* f = std::fopen(priv.c_str(), "w");
    // The private key PEM is written without encryption, so the command line needs no passphrase.
    ASSERT_EQ(PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr), 1);
    std::fclose(f);
    f = std::fopen(pub.c_str(), "w");
    ASSERT_EQ(PEM_write_PUBKEY(f, pkey), 1);
    std::fclose(f);
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(d);
}

int run(const std::string& cmd) {
    // All output of the command is discarded; returns its exit code, or -1 when it did not exit
    // normally.
    int st = std::system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class OpensslCli : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips every test in the fixture when the openssl tool is absent; dir then stays empty,
        // which is why TearDown checks it.
        if (run("openssl version") != 0) GTEST_SKIP() << "no openssl command";
        dir = fs::temp_directory_path() / fs::unique_path("qm-sm2-%%%%%%%%");
        fs::create_directories(dir);
        key.reset(dev::crypto::newKey());
        ASSERT_TRUE(key->randomInit());
        writePems(*key, dir / "priv.pem", dir / "pub.pem");
        digest = key->hash("interop");
        // The digest's raw form, not its hex, is the message openssl reads with -rawin.
        spit(dir / "msg", digest.asRaw());
    }
    void TearDown() override {
        if (!dir.empty()) fs::remove_all(dir);
    }
    // Exit code 0 means openssl accepted sig.der for the message under the public key and the
    // given identity.
    std::string verifyCmd(const std::string& id) const {
        return "openssl pkeyutl -verify -pubin -inkey " + (dir / "pub.pem").string() + " -rawin -digest sm3 -in " +
               (dir / "msg").string() + " -sigfile " + (dir / "sig.der").string() + " -pkeyopt distid:" + id;
    }

    fs::path dir;
    std::unique_ptr<dev::crypto::KeyFace> key;
    bytes<32> digest;
};

TEST_F(OpensslCli, OurSignatureVerifiesThere) {
    bytes<64> sig = key->sign(digest);
    // The DER round trip must be lossless before the file is handed to openssl.
    EXPECT_EQ(fromDer(toDer(sig)), sig);
    spit(dir / "sig.der", toDer(sig));
    EXPECT_EQ(run(verifyCmd("1234567812345678")), 0);
    // The identity is part of what is signed.
    EXPECT_NE(run(verifyCmd("1234567812345679")), 0);
}

TEST_F(OpensslCli, TheirSignatureVerifiesHere) {
    // openssl signs with the private PEM and the same identity and writes DER, which is converted
    // back to r||s here.
    ASSERT_EQ(run("openssl pkeyutl -sign -inkey " + (dir / "priv.pem").string() + " -rawin -digest sm3 -in " +
                  (dir / "msg").string() + " -out " + (dir / "sig.der").string() +
                  " -pkeyopt distid:1234567812345678"),
              0);
    bytes<64> sig = fromDer(slurp(dir / "sig.der"));
    // A zero result means the DER did not parse, so this stops the test before a misleading verify
    // failure.
    ASSERT_FALSE(sig.isZero());
    EXPECT_TRUE(key->verifyExternal(sig, digest, key->getPublicKey()));
    bytes<32> other = digest;
    other[0] ^= 1;
    // One flipped digest bit must make the foreign signature fail.
    EXPECT_FALSE(key->verifyExternal(sig, other, key->getPublicKey()));
}

}  // namespace
