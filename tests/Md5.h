#pragma once
// The MD5 of a buffer as the service spells it: 32 upper-case hex digits. For test programs
// that link OpenSSL.
#include <openssl/evp.h>

#include <string>

namespace varnel::test {

inline std::string Md5(const std::string& data) {
  unsigned char d[16];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : d) out += std::string{kHex[c >> 4], kHex[c & 15]};
  return out;
}

}  // namespace varnel::test
