/*
 * Keeps protected setting values either in the desktop Secret Service or sealed with AES-256-GCM
 * under a 32-byte key file. Protect tries the Secret Service first and falls back to Seal, while
 * Reveal looks at the stored text to choose between a Secret Service lookup and Open. Every key
 * use reads the key file again through LoadOrCreateKey and wipes the key afterwards, so the object
 * holds only its two path strings. CheckKey and ReplaceKey apply the same file checks without
 * logging, so a caller can detect and replace a bad key file.
 */
#include "settings/SecretStoreU.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#ifdef VARNEL_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif

#include "core/LogUnit.h"
#include "platform/Unicode.h"

namespace varnel {

namespace {

// IsSealed and Open treat this as a prefix, so only texts starting with it are sealed values.
constexpr const char* kGcmPrefix = "gcm1:";
// Reveal compares the whole stored text with this marker, so the marker carries no data of its
// own.
constexpr const char* kSecretServiceMarker = "secret-service:1";
// Raw sealed layout is nonce | ciphertext | tag, which is 28 bytes more than the value. For
// example, a 5-byte value gives 33 raw bytes, 44 Base64 characters and 49 stored characters with
// the prefix.
constexpr size_t kNonce = 12, kTag = 16;

// Lets unique_ptr free the cipher context on every return path of Seal and Open.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

std::string Base64Encode(const std::string& bytes) {
  // Four characters per started group of three bytes, plus one because EVP_EncodeBlock also writes
  // a terminating NUL. For example, 33 bytes need 44 + 1. The resize to n drops that NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Accepts only whole four-character groups and leaves bytes untouched on failure.
bool Base64Decode(const std::string& text, std::string& bytes) {
  if (text.size() % 4 != 0) return false;
  std::string out(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  // EVP_DecodeBlock counts padding as zero bytes, so the length is cut by one for each trailing
  // '='. For example, "QQ==" decodes to 3 bytes, and two '=' leave 1.
  if (n < 0) return false;
  size_t len = static_cast<size_t>(n);
  if (!text.empty() && text[text.size() - 1] == '=') --len;
  if (text.size() > 1 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  bytes = std::move(out);
  return true;
}

#ifdef VARNEL_HAVE_LIBSECRET
// Two string attributes, store and name, identify an item. The schema is static so the pointer
// handed to libsecret stays valid for every call.
const SecretSchema* Schema() {
  static const SecretSchema schema = {
      "org.varnel.Storage.Password",
      SECRET_SCHEMA_NONE,
      {{"store", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}
#endif

}  // namespace

// Only stores the paths; no file is touched until a key is first needed.
TSecretStore::TSecretStore(std::string keyFile, std::string storeId)
    : keyFile_(std::move(keyFile)), storeId_(std::move(storeId)) {}

// Any value of VARNEL_NO_SECRET_SERVICE, even an empty one, turns the Secret Service off, while an
// empty bus address counts as no bus.
bool TSecretStore::SecretServiceWanted() {
#ifdef VARNEL_HAVE_LIBSECRET
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return bus && *bus && !std::getenv("VARNEL_NO_SECRET_SERVICE");
#else
  return false;
#endif
}

// A prefix test; a Secret Service marker is not sealed.
bool TSecretStore::IsSealed(const std::string& stored) { return stored.rfind(kGcmPrefix, 0) == 0; }

// Makes the same checks as LoadOrCreateKey but never creates or logs. A symlink fails the
// O_NOFOLLOW open with ELOOP and counts as Unusable, like a refused open; other open errors give
// Unknown.
TSecretStore::TKeyState TSecretStore::CheckKey() const {
  int fd = ::open(keyFile_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return TKeyState::Missing;
    return errno == ELOOP || errno == EACCES || errno == EPERM ? TKeyState::Unusable : TKeyState::Unknown;
  }
  struct stat st {};
  unsigned char key[32];
  // The file must be regular, owned by the real user, closed to group and others, exactly 32 bytes
  // long and fully readable.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0 &&
            st.st_size == 32 && ::read(fd, key, 32) == 32;
  OPENSSL_cleanse(key, sizeof key);
  ::close(fd);
  return ok ? TKeyState::Usable : TKeyState::Unusable;
}

bool TSecretStore::ReplaceKey() const {
  // Removes a file, a link itself, or an empty directory at the key path, and continues when
  // nothing is there. It fails only when neither unlink nor rmdir works, for example with a
  // non-empty directory.
  if (::unlink(keyFile_.c_str()) != 0 && errno != ENOENT && ::rmdir(keyFile_.c_str()) != 0) return false;
  unsigned char key[32];
  bool ok = LoadOrCreateKey(key, true);
  OPENSSL_cleanse(key, sizeof key);
  return ok;
}

// Leaves the key in the caller's buffer, and the caller must cleanse it. An existing file that
// fails the checks is reported, never replaced.
bool TSecretStore::LoadOrCreateKey(unsigned char key[32], bool create) const {
  int fd = ::open(keyFile_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() &&
              (st.st_mode & 077) == 0 && st.st_size == 32 && ::read(fd, key, 32) == 32;
    ::close(fd);
    if (!ok) Log(lcUnknown, 3, "The secret key file " + keyFile_ + " is not usable; protected settings cannot be read.");
    return ok;
  }
  // Only a missing file with create set leads to a new key; other open errors fail without
  // writing.
  if (!create || errno != ENOENT) return false;
  if (RAND_bytes(key, 32) != 1) return false;
  // O_EXCL lets only one creator write the file, and a loser rereads with create off, so it cannot
  // loop.
  fd = ::open(keyFile_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Another thread or process made it first: use theirs.
    return errno == EEXIST && LoadOrCreateKey(key, false);
  }
  // fsync makes the key durable before success is reported. On any failure the partial file is
  // removed so the next call can create it again.
  bool ok = ::write(fd, key, 32) == 32 && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok) ::unlink(keyFile_.c_str());
  return ok;
}

// The upper-cased name goes in as GCM additional data (an update with no output), so a sealed text
// copied under another name fails to open. Any failure returns empty.
std::string TSecretStore::Seal(const std::string& settingName, const std::string& value) const {
  // Setting names are case-insensitive; the sealed value is bound to the name's one form.
  const std::string name = AsciiUpper(settingName);
  unsigned char key[32];
  if (!LoadOrCreateKey(key, true)) return {};
  std::string out(kNonce + value.size() + kTag, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  auto* cipher = nonce + kNonce;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && RAND_bytes(nonce, kNonce) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                              reinterpret_cast<const unsigned char*>(name.data()),
                              static_cast<int>(name.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), cipher, &len,
                              reinterpret_cast<const unsigned char*>(value.data()),
                              static_cast<int>(value.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), cipher + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag,
                                cipher + value.size()) == 1;
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) return {};
  return kGcmPrefix + Base64Encode(out);
}

// Never creates a key, so a missing key file makes every sealed value fail. The tag is set before
// Final, which fails on a wrong key, another name or changed text, and value stays empty then.
bool TSecretStore::Open(const std::string& settingName, const std::string& stored,
                        std::string& value) const {
  const std::string name = AsciiUpper(settingName);
  value.clear();
  if (stored.rfind(kGcmPrefix, 0) != 0) return false;
  std::string raw;
  if (!Base64Decode(stored.substr(std::strlen(kGcmPrefix)), raw) || raw.size() < kNonce + kTag)
    return false;
  unsigned char key[32];
  if (!LoadOrCreateKey(key, false)) return false;
  // Ciphertext length; for example, 33 raw bytes give 5.
  size_t n = raw.size() - kNonce - kTag;
  auto* nonce = reinterpret_cast<unsigned char*>(raw.data());
  std::string plain(n, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                              reinterpret_cast<const unsigned char*>(name.data()),
                              static_cast<int>(name.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                              nonce + kNonce, static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, nonce + kNonce + n) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len,
                                &len) == 1;
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) return false;
  value = std::move(plain);
  return true;
}

// The item is filed under this store's id and the upper-cased name. The stored form depends on the
// environment at write time: a marker when the keyring accepts the value, else a sealed text.
std::string TSecretStore::Protect(const std::string& settingName, const std::string& value) const {
#ifdef VARNEL_HAVE_LIBSECRET
  const std::string name = AsciiUpper(settingName);
  if (SecretServiceWanted()) {
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT,
                                             ("Varnel Storage " + name).c_str(), value.c_str(),
                                             nullptr, &error, "store", storeId_.c_str(), "name",
                                             name.c_str(), nullptr);
    if (ok) return kSecretServiceMarker;
    if (error) {
      Log(lcUnknown, 2, std::string("Secret Service unavailable, using the key file: ") + error->message);
      g_error_free(error);
    }
  }
#endif
  return Seal(settingName, value);
}

bool TSecretStore::ForgetAll() const {
#ifdef VARNEL_HAVE_LIBSECRET
  // Without a Secret Service there is nothing to clear, which counts as success.
  if (!SecretServiceWanted()) return true;
  GError* error = nullptr;
  // Clears every item of the schema with this store's attribute, whatever its name.
  secret_password_clear_sync(Schema(), nullptr, &error, "store", storeId_.c_str(), nullptr);
  if (error) {
    Log(lcUnknown, 2, std::string("Secret Service: stored passwords not removed: ") + error->message);
    g_error_free(error);
    return false;
  }
#endif
  return true;
}

// A marker is looked up even when SecretServiceWanted is false now. In a build without libsecret,
// a marker fails in Open for lacking the prefix.
bool TSecretStore::Reveal(const std::string& settingName, const std::string& stored,
                          std::string& value) const {
  value.clear();
#ifdef VARNEL_HAVE_LIBSECRET
  const std::string name = AsciiUpper(settingName);
  if (stored == kSecretServiceMarker) {
    GError* error = nullptr;
    gchar* pw = secret_password_lookup_sync(Schema(), nullptr, &error, "store", storeId_.c_str(),
                                            "name", name.c_str(), nullptr);
    // The result depends on the password alone; an error only needs freeing.
    if (error) g_error_free(error);
    if (!pw) return false;
    value = pw;
    secret_password_free(pw);
    return true;
  }
#endif
  return Open(settingName, stored, value);
}

}  // namespace varnel
