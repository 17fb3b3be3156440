/*
 * Verifies detached Ed25519 signatures through OpenSSL's EVP interface. VerifyPackageFile first
 * checks that the package and its signature file are regular files of acceptable size, reads both
 * whole and passes them to VerifySignature for the cryptographic check. Every refusal returns
 * false and, through Say, leaves a reason the caller can log.
 */
#include "service/SignatureU.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <memory>

#include "platform/FileUtil.h"
#include "protocol/ReportU.h"

namespace varnel {

namespace {

constexpr unsigned char kReleaseKey[kUpdateKeySize] = {
    0x8d, 0x46, 0xc7, 0x71, 0x28, 0x49, 0x3b, 0xfb, 0x31, 0x47, 0x4d, 0x47, 0x4c, 0x37, 0x92, 0x69,
    0xc9, 0x36, 0xee, 0x9d, 0x6d, 0x28, 0xc0, 0xa0, 0xa2, 0x5c, 0x40, 0x40, 0x93, 0x33, 0x73, 0xa8};

// Writes the reason only when the caller passed somewhere to put it.
void Say(std::string* why, const std::string& text) {
  if (why) *why = text;
}

}  // namespace

// Weak only so that the test build of the program (tests/app) can link a test key instead; a
// link-time choice, which no setting or answer reaches.
__attribute__((weak)) const std::string& BuiltInUpdateKey() {
  // Built once on the first call; later calls return the same object by reference.
  static const std::string key(reinterpret_cast<const char*>(kReleaseKey), sizeof kReleaseKey);
  return key;
}

bool VerifySignature(const std::string& data, const std::string& signature,
                     const std::string& publicKey, std::string* why) {
  if (publicKey.size() != kUpdateKeySize) {
    Say(why, "the verifying key is not a 32-byte Ed25519 key");
    return false;
  }
  if (signature.size() != kSignatureSize) {
    Say(why, "the signature is " + std::to_string(signature.size()) + " bytes, not 64");
    return false;
  }
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(publicKey.data()),
                                  publicKey.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 uses no separate digest, so the digest argument is null and the check has to be the
  // one-shot EVP_DigestVerify below.
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    Say(why, "the signature check could not be set up");
    return false;
  }
  int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                            data.size());
  // Both 0 (mismatch) and negative results (errors) land here, so any answer other than 1 refuses
  // the package.
  if (rc != 1) {
    Say(why, "the signature does not match the package");
    return false;
  }
  return true;
}

bool VerifyPackageFile(const std::string& package, const std::string& signatureFile,
                       const std::string& publicKey, int64_t maxSize, std::string* why) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link fails S_ISREG and is never read.
  if (::lstat(package.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    Say(why, "the package is missing");
    return false;
  }
  // Checked before reading, so an oversized file is never loaded into memory.
  if (st.st_size > maxSize) {
    Say(why, "the package is larger than " + std::to_string(maxSize) + " bytes");
    return false;
  }
  if (::lstat(signatureFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    Say(why, "the package is not signed (no signature file)");
    return false;
  }
  if (st.st_size != static_cast<off_t>(kSignatureSize)) {
    Say(why, "the signature file is " + std::to_string(st.st_size) + " bytes, not 64");
    return false;
  }
  std::string data, signature;
  if (!ReadWholeFile(package, data) || !ReadWholeFile(signatureFile, signature)) {
    Say(why, "the package or its signature cannot be read");
    return false;
  }
  // The file can change between lstat and the read, so the limit is applied again to the bytes
  // actually read.
  if (static_cast<int64_t>(data.size()) > maxSize) {
    Say(why, "the package grew while it was read");
    return false;
  }
  return VerifySignature(data, signature, publicKey, why);
}

}  // namespace varnel
