/*
 * Provides SM2 signing and verification and SM3 hashing through OpenSSL's EVP interface, plus
 * writing and loading the key files. setPrivateKey checks the scalar, derives the public point and
 * builds the EVP key that sign uses. sign produces a DER signature and converts it to fixed r||s.
 * verifyExternal converts r||s back to DER and checks it against a key built from the public point
 * alone. Keystore either reads private_key.pem through fileToPrivateKey, or, when the file is
 * absent, runs randomInit and writes both files atomically into a directory restricted to its
 * owner.
 */
#include "crypto/Key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include <boost/filesystem.hpp>
#include <glog/logging.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include "utils/utils.h"

namespace dev::crypto {

namespace fs = boost::filesystem;

namespace {

// The default signer identity of SM2.
const unsigned char c_sm2Id[] = "1234567812345678";
// The character array also holds the terminating NUL, which is not part of the ID, so the length
// is given separately.
constexpr size_t c_sm2IdLen = 16;

// Turns an OpenSSL free function into a unique_ptr deleter, so each handle is released on every
// early return.
template <class T, void (*F)(T*)>
struct Free {
    void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX, EVP_MD_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Free<BIGNUM, BN_clear_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Free<EC_GROUP, EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Free<EC_POINT, EC_POINT_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Free<ECDSA_SIG, ECDSA_SIG_free>>;
using BldPtr = std::unique_ptr<OSSL_PARAM_BLD, Free<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Free<OSSL_PARAM, OSSL_PARAM_free>>;

// The group can be null, and each caller checks it before use.
GroupPtr sm2Group() { return GroupPtr(EC_GROUP_new_by_curve_name(NID_sm2)); }

// 0x04 || X || Y, the uncompressed point encoding OpenSSL expects.
void toOctets(const bytes<64>& pub, unsigned char out[65]) {
    out[0] = 0x04;
    std::memcpy(out + 1, pub.data(), 64);
}

// An SM2 EVP_PKEY from a public point and, when given, the private scalar.
// Null when the point is not on the curve or the parts do not make a key.
PkeyPtr makePkey(const bytes<64>& pub, const BIGNUM* priv) {
    // 65 bytes: the 0x04 tag followed by 32 bytes of X and 32 bytes of Y.
    unsigned char oct[65];
    toOctets(pub, oct);
    BldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, oct, sizeof oct) ||
        (priv && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv)))
        return nullptr;
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
    EVP_PKEY* pkey = nullptr;
    // With a private scalar the key is built as a key pair that can sign; without one it is a
    // public key that can only verify.
    if (EVP_PKEY_fromdata(ctx.get(), &pkey, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return PkeyPtr(pkey);
}

bool verifyWith(EVP_PKEY* pkey, const bytes<64>& signature, const bytes<32>& digest) {
    // The first 32 bytes are r and the next 32 are s, both read as big-endian unsigned integers.
    BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
    SigPtr sig(ECDSA_SIG_new());
    // Until ECDSA_SIG_set0 succeeds, r and s are owned here and must be freed by hand. BN_free
    // ignores null.
    if (!r || !s || !sig) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    ECDSA_SIG_set0(sig.get(), r, s);  // sig owns r and s now
    unsigned char* der = nullptr;
    // EVP_DigestVerify takes the signature DER-encoded, so the fixed r||s form is re-encoded
    // first.
    int derLen = i2d_ECDSA_SIG(sig.get(), &der);
    if (derLen <= 0) return false;
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> derOwner(der, [](unsigned char* p) { OPENSSL_free(p); });

    MdCtxPtr mctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(pkey, nullptr);
    if (!mctx || !pctx) {
        EVP_PKEY_CTX_free(pctx);
        return false;
    }
    // Z is computed from this ID. It must be set before the verify init and must match the ID used
    // by sign, or every check fails.
    if (EVP_PKEY_CTX_set1_id(pctx, c_sm2Id, c_sm2IdLen) != 1) {
        EVP_PKEY_CTX_free(pctx);
        return false;
    }
    EVP_MD_CTX_set_pkey_ctx(mctx.get(), pctx);  // pctx stays ours to free
    bool ok = EVP_DigestVerifyInit(mctx.get(), nullptr, EVP_sm3(), nullptr, pkey) == 1 &&
              EVP_DigestVerify(mctx.get(), der, static_cast<size_t>(derLen), digest.data(), 32) == 1;
    // The digest context is released before pctx is freed, so it never holds a freed pctx.
    mctx.reset();
    EVP_PKEY_CTX_free(pctx);
    return ok;
}

// Writes content to path through path.tmp and a rename, so readers (and a
// crash) see either the old file or the whole new one. The file gets `mode`
// whatever the umask.
bool writeFileAtomic(const fs::path& path, const std::string& content, mode_t mode) {
    fs::path tmp = path;
    tmp += ".tmp";
    // O_NOFOLLOW refuses a symbolic link planted at the temporary name.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        LOG(ERROR) << "Unable to open file: " << dev::utils::quotedPath(path);
        return false;
    }
    // open applies mode only when it creates the file, and the umask reduces it. fchmod also
    // corrects a leftover temporary file from an earlier run.
    bool ok = ::fchmod(fd, mode) == 0;
    size_t done = 0;
    while (ok && done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        // A write cut short by a signal is retried. A zero return counts as failure so the loop
        // cannot spin forever.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    // close runs even after an earlier failure so the descriptor is not leaked, and a failed close
    // also fails the write.
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
    // On any failure the temporary file is removed and the target keeps its previous content.
    if (!ok) {
        LOG(ERROR) << "Write file " << dev::utils::quotedPath(path) << " failed, error: " << std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    // Make the rename itself durable.
    int dfd = ::open(path.has_parent_path() ? path.parent_path().c_str() : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failed directory sync is ignored, because the new file is already in place by then.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

// Creates the directory if needed and keeps it private to its owner.
bool makePrivateDir(const fs::path& dir) {
    if (!dev::utils::makeDir(dir)) return false;
    boost::system::error_code ec;
    fs::file_status st = fs::status(dir, ec);
    // Permissions change only when group or other bits are set, so an already private directory is
    // left as it is. An error from either status or permissions ends in the check below.
    if (!ec && (st.permissions() & (fs::group_all | fs::others_all)) != 0)
        fs::permissions(dir, fs::owner_all, ec);
    if (ec) {
        LOG(ERROR) << "Restrict keystore directory " << dir.string() << " failed, error: " << ec.message();
        return false;
    }
    return true;
}

}  // namespace

// ---- KeyFace ----

bool KeyFace::privateKeyToFile(const fs::path& path) const {
    return writeFileAtomic(path, privateKey.toString(false), 0600);
}

bool KeyFace::publicKeyToFile(const fs::path& path) const {
    return writeFileAtomic(path, publicKey.toString(false), 0644);
}

bool KeyFace::saveToFile(const fs::path& dir) const {
    if (!privateKeyToFile(dir / "private_key.pem")) return false;
    return publicKeyToFile(dir / "public_key.pem");
}

// ---- GKey ----

GKey::~GKey() { EVP_PKEY_free(sm2Key); }

// Each pass draws a new key. Failures in OpenSSL key generation or extraction end at once, while a
// scalar that setPrivateKey refuses leads to another draw, up to 4 draws.
bool GKey::randomInit() {
    // OpenSSL draws the scalar from its own CSPRNG in [1, n-2]; setPrivateKey
    // derives the point and the working key from it.
    for (int attempt = 0; attempt < 4; ++attempt) {
        PkeyPtr generated(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
        if (!generated) return false;
        BIGNUM* d = nullptr;
        if (EVP_PKEY_get_bn_param(generated.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) return false;
        // BN_clear_free wipes the extracted scalar before freeing it.
        BnPtr dOwner(d);
        bytes<32> k;
        // Padding keeps a scalar with leading zero bytes at 32 bytes, so it reads back as the same
        // number.
        if (BN_bn2binpad(d, k.data(), 32) != 32) return false;
        if (setPrivateKey(k) == 1) return true;
    }
    return false;
}

int GKey::setPrivateKey(const bytes<32>& k) {
    GroupPtr group = sm2Group();
    BnPtr d(BN_bin2bn(k.data(), 32, nullptr));
    BnPtr limit(BN_new());
    if (!group || !d || !limit || !BN_copy(limit.get(), EC_GROUP_get0_order(group.get()))) return -1;
    // Valid scalars are 1 .. n-2: signing inverts 1 + d, which is zero for
    // d = n-1, so that value cannot sign either.
    if (!BN_sub_word(limit.get(), 1)) return -1;
    // The limit is the order minus one, so d = n-1 compares equal and is rejected, while d = n-2
    // is accepted. Zero is rejected as well.
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), limit.get()) >= 0) return -1;

    PointPtr point(EC_POINT_new(group.get()));
    unsigned char oct[65];
    // The public point is d·G, and its uncompressed encoding must fill exactly 65 bytes.
    if (!point || EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, nullptr) != 1 ||
        EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, oct, sizeof oct, nullptr) !=
            sizeof oct)
        return -1;
    // The leading 0x04 tag is dropped to give the 64-byte X||Y form.
    bytes<64> pub = bytes<64>::fromRaw(oct + 1);
    PkeyPtr pkey = makePkey(pub, d.get());
    if (!pkey) return -1;

    // The old key is freed only after the new one is built, so any earlier failure leaves the
    // previous key and both members unchanged.
    EVP_PKEY_free(sm2Key);
    sm2Key = pkey.release();
    privateKey = k;
    publicKey = pub;
    return 1;
}

int GKey::setPublicKey(const bytes<64>& p) {
    // The point is stored before it is checked, so an off-curve point is kept even though -1 is
    // returned.
    publicKey = p;
    GroupPtr group = sm2Group();
    unsigned char oct[65];
    toOctets(p, oct);
    PointPtr point(group ? EC_POINT_new(group.get()) : nullptr);
    bool onCurve = point && EC_POINT_oct2point(group.get(), point.get(), oct, sizeof oct, nullptr) == 1 &&
                   EC_POINT_is_on_curve(group.get(), point.get(), nullptr) == 1;
    return onCurve ? 1 : -1;
}

bytes<64> GKey::sign(const bytes<32>& digest) const {
    bytes<64> out;
    if (!sm2Key) return out;
    MdCtxPtr mctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(sm2Key, nullptr);
    if (!mctx || !pctx || EVP_PKEY_CTX_set1_id(pctx, c_sm2Id, c_sm2IdLen) != 1) {
        EVP_PKEY_CTX_free(pctx);
        return out;
    }
    EVP_MD_CTX_set_pkey_ctx(mctx.get(), pctx);
    // A DER SM2 signature is at most 72 bytes: two integers of up to 33 bytes, each with 2 header
    // bytes, plus a 2-byte sequence header. derLen goes in as the capacity and comes back as the
    // length used.
    unsigned char der[80];
    size_t derLen = sizeof der;
    bool ok = EVP_DigestSignInit(mctx.get(), nullptr, EVP_sm3(), nullptr, sm2Key) == 1 &&
              EVP_DigestSign(mctx.get(), der, &derLen, digest.data(), 32) == 1;
    mctx.reset();
    EVP_PKEY_CTX_free(pctx);
    if (!ok) return out;

    const unsigned char* p = der;
    SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen)));
    if (!sig) return out;
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig.get(), &r, &s);
    bytes<64> rs;
    // Each half is left-padded to 32 bytes, so short r or s values keep the fixed r||s layout.
    if (BN_bn2binpad(r, rs.data(), 32) != 32 || BN_bn2binpad(s, rs.data() + 32, 32) != 32) return out;
    return rs;
}

bool GKey::verify(const bytes<64>& signature, const bytes<32>& digest) const {
    return verifyExternal(signature, digest, publicKey);
}

bool GKey::verifyExternal(const bytes<64>& signature, const bytes<32>& digest, const bytes<64>& pub) const {
    // A new EVP key is built on every call, so concurrent verifications share no OpenSSL state.
    PkeyPtr pkey = makePkey(pub, nullptr);  // null for a point off the curve
    return pkey && verifyWith(pkey.get(), signature, digest);
}

bytes<32> GKey::hash(const uint8_t* data, size_t len) const {
    bytes<32> out;
    unsigned int outLen = 0;
    // Any failure, including an output that is not 32 bytes long, returns the default value.
    if (EVP_Digest(data, len, out.data(), &outLen, EVP_sm3(), nullptr) != 1 || outLen != 32) return bytes<32>();
    return out;
}

bool GKey::fileToPrivateKey(const fs::path& path) {
    std::string text = dev::utils::removeHexPrefix(dev::utils::readFile(path));
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    // Exactly 64 digits: a shorter text would silently become another key.
    if (text.size() != 64) return false;
    // For example, "0x" plus 64 digits plus a line end leaves 64 hex digits and passes. A stray
    // character anywhere else is refused.
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return setPrivateKey(bytes<32>(text)) == 1;
}

KeyFace* newKey() { return new GKey(); }

// ---- Keystore ----

Keystore::Keystore(KeyFace* key, fs::path dir) : keystoreDir(std::move(dir)), key(key) {
    // With an empty dir no key is loaded and ok_ keeps its default of true.
    if (!keystoreDir.empty()) ok_ = loadKey();
}

bool Keystore::loadKey() const {
    if (keystoreDir.empty()) return true;
    const fs::path p = keystoreDir / "private_key.pem";
    boost::system::error_code ec;
    fs::file_status st = fs::status(p, ec);
    // A missing file, or a status that cannot be read, leads to a new key. A file that exists is
    // only ever read, never overwritten.
    if (st.type() == fs::file_not_found || (ec && st.type() == fs::status_error)) {
        if (!key->randomInit()) {
            LOG(ERROR) << "Generate node key failed";
            return false;
        }
        // The directory is created and made private before the key files are written into it.
        if (!makePrivateDir(keystoreDir) || !key->saveToFile(keystoreDir)) {
            LOG(ERROR) << "Save node key to " << dev::utils::quotedPath(keystoreDir) << " failed";
            return false;
        }
        return true;
    }
    if (!key->fileToPrivateKey(p)) {
        LOG(ERROR) << "Private key file " << dev::utils::quotedPath(p)
                   << " does not hold a valid private key (64 hex digits, non-zero, below the curve order)";
        return false;
    }
    return true;
}

}  // namespace dev::crypto
