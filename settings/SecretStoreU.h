#pragma once
// Keeps protected setting values (account and proxy passwords) out of the settings store.
//
// Where a Secret Service runs (a desktop session's D-Bus with a keyring), the value lives in
// it and the store holds only a marker. Otherwise the value is sealed with AES-256-GCM under a
// random 256-bit key kept in a separate 0600 file in the data folder; the store holds
// "gcm1:" + Base64(nonce | ciphertext | tag), bound to the setting's name.
// Thread safe: every call works on its own state.
#include <string>

namespace varnel {

class TSecretStore {
 public:
  // keyFile: the key file in the data folder; storeId: names the settings store in the
  // Secret Service entries (its path), so two data folders do not share passwords.
  TSecretStore(std::string keyFile, std::string storeId);

  // Text to store for a protected value; empty on failure (nothing is stored in the clear).
  std::string Protect(const std::string& name, const std::string& value) const;
  // The value behind a stored text; false when it is missing or does not decode.
  bool Reveal(const std::string& name, const std::string& stored, std::string& value) const;

  // AES-256-GCM under the key file alone (also used when no Secret Service runs).
  std::string Seal(const std::string& name, const std::string& value) const;
  bool Open(const std::string& name, const std::string& stored, std::string& value) const;

  // Removes every value this store keeps in the Secret Service (the key file goes with the
  // data folder). True when none is left there, or no Secret Service is used.
  bool ForgetAll() const;

  // Whether a Secret Service is used: a session bus is announced and VARNEL_NO_SECRET_SERVICE
  // is not set.
  static bool SecretServiceWanted();

  // The key file: usable, missing (made on the first Seal), or there but unusable (empty, of
  // another size, not a regular file of this user, open to others, a link, unreadable); Unknown
  // when it could not be looked at (a passing error: nothing is done about it).
  enum class TKeyState { Usable, Missing, Unusable, Unknown };
  TKeyState CheckKey() const;
  // Puts a new key in place of an unusable key file. Values sealed under the old one no longer
  // open.
  bool ReplaceKey() const;
  // A stored text sealed under the key file (not one kept in the Secret Service).
  static bool IsSealed(const std::string& stored);

 private:
  bool LoadOrCreateKey(unsigned char key[32], bool create) const;
  std::string keyFile_;
  std::string storeId_;
};

}  // namespace varnel
