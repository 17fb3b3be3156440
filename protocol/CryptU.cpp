/*
 * Encodes an ordered list of name-value parameters into one URL-safe text and decodes it back.
 * Encode builds a "_CRC" TAB checksum record followed by one CR-led record per parameter (name,
 * TAB, escaped value). It keeps the low byte of each UTF-16 unit, XORs the bytes with
 * kCryptKeyTable and base64-encodes them with URL-safe substitutes. The prefixed form adds a
 * random key offset as a leading character and chains each byte to the one before it. Decode
 * reverses these steps, checks the checksum, and only then merges the pairs through SetValue.
 */
#include "protocol/CryptU.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/Clock.h"
#include "platform/Unicode.h"
#include "protocol/CryptKeysU.h"

namespace varnel {

namespace {

constexpr char16_t kCR = 13, kTab = 9, kLF = 10;

// UTF-8 to the Latin-1 style code units the encoding works on, and back.
std::u16string Units(const std::string& utf8) { return Utf8ToUtf16(utf8); }
// Each byte becomes the code point of the same value, so byte 0xE9 becomes U+00E9 and is written
// as two UTF-8 bytes.
std::string FromLatin1(const std::string& bytes) {
  std::u16string u;
  u.reserve(bytes.size());
  for (unsigned char c : bytes) u += static_cast<char16_t>(c);
  return Utf16ToUtf8(u);
}

// LF, TAB and CR inside a value become "\n1", "\n2" and "\n3", so CR and TAB appear only as record
// and name separators.
std::u16string EscapeValue(const std::u16string& v) {
  std::u16string out;
  for (char16_t c : v) {
    if (c == kLF) out += u"\n1";
    else if (c == kCR) out += u"\n3";
    else if (c == kTab) out += u"\n2";
    else out += c;
  }
  return out;
}

// A "\n" not followed by 1, 2 or 3 is copied unchanged.
std::string UnescapeValue(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\n' && i + 1 < v.size() && (v[i + 1] == '1' || v[i + 1] == '2' || v[i + 1] == '3')) {
      char n = v[++i];
      out += n == '1' ? '\n' : n == '2' ? '\t' : '\r';
    } else {
      out += v[i];
    }
  }
  return out;
}

// Answers the position of c among the first 62 entries of kCryptPrefixAlphabet; an unknown
// character answers 0.
int AlphabetIndex(char c) {
  for (int i = 0; i < 62; ++i)
    if (kCryptPrefixAlphabet[i] == c) return i;
  return 0;
}

}  // namespace

int TCryptURL::IndexOf(const std::string& name) const {
  std::string upper = AsciiUpper(name);
  for (size_t i = 0; i < params_.size(); ++i)
    if (params_[i].first == upper) return static_cast<int>(i);
  return -1;
}

std::string TCryptURL::GetValue(const std::string& name) const {
  int i = IndexOf(name);
  return i < 0 ? std::string() : params_[static_cast<size_t>(i)].second;
}

// Names are stored upper-cased, so "AppType" and "APPTYPE" are one entry; a new name is appended,
// and first-set order is kept.
void TCryptURL::SetValue(const std::string& name, const std::string& value) {
  int i = IndexOf(name);
  if (i >= 0) params_[static_cast<size_t>(i)].second = value;
  else params_.emplace_back(AsciiUpper(name), value);
}

// Example: "\rA\tB" gives 13+65+9+66 = 153; a sum of 65536 is reduced modulo 65535 to 1.
uint32_t TCryptURL::Checksum(std::u16string_view text) {
  uint32_t sum = 0;
  for (char16_t c : text) {
    sum += c & 0xFF;
    if (sum > 65535) sum %= 65535;
  }
  return sum;
}

std::string TCryptURL::Encode() {
  if (!Prefixed) {
    uint32_t tick = TickCount ? TickCount() : static_cast<uint32_t>(GetTickCount64());
    SetValue("RANDOMIZER", std::to_string(tick));
  }
  // The checksum covers these records including each leading CR, and Decode rebuilds exactly this
  // text.
  std::u16string body;
  for (const auto& [name, value] : params_) {
    body += kCR;
    body += Units(name);
    body += kTab;
    body += EscapeValue(Units(value));
  }
  std::u16string plain = u"_CRC";
  plain += kTab;
  for (char c : std::to_string(Checksum(body))) plain += static_cast<char16_t>(c);
  plain += body;

  // Only the low byte of each unit is kept, so characters above U+00FF lose their high bits.
  std::string bytes(plain.size(), '\0');
  for (size_t i = 0; i < plain.size(); ++i) bytes[i] = static_cast<char>(plain[i] & 0xFF);
  std::string scrambled = bytes;
  int r = 0;
  if (!Prefixed) {
    // Byte 0 stays as it is; byte i is XORed with table entry (i-1) mod 256.
    for (size_t i = 1; i < bytes.size(); ++i)
      scrambled[i] = static_cast<char>(bytes[i] ^ kCryptKeyTable[(i - 1) % 256]);
  } else {
    // r in 0..60 picks the starting key entry; each later byte is also XORed with the previous
    // plain byte, so decoding must run front to back.
    unsigned char pick = 0;
    RAND_bytes(&pick, 1);
    r = pick % 61;
    if (!bytes.empty()) scrambled[0] = static_cast<char>(bytes[0] ^ kCryptKeyTable[static_cast<size_t>(r)]);
    size_t k = static_cast<size_t>(r + 1) % 256;
    for (size_t i = 1; i < bytes.size(); ++i) {
      scrambled[i] = static_cast<char>(bytes[i] ^ kCryptKeyTable[k] ^ bytes[i - 1]);
      k = (k + 1) % 256;
    }
  }
  // Four characters per three bytes, rounded up, plus the NUL that EVP_EncodeBlock writes: 10
  // bytes give a 17-byte buffer and 16 characters.
  std::string b64(4 * ((scrambled.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                          reinterpret_cast<const unsigned char*>(scrambled.data()),
                          static_cast<int>(scrambled.size()));
  b64.resize(static_cast<size_t>(n));
  for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c == '=' ? '@' : c;
  if (Prefixed) b64.insert(b64.begin(), kCryptPrefixAlphabet[r]);
  return b64;
}

bool TCryptURL::Decode(std::string_view input) {
  valid_ = false;
  if (input.empty()) return false;
  std::string text(input);
  // Base64 text is a multiple of 4 long, so one extra character marks the prefixed form.
  bool prefixed = text.size() % 4 == 1;
  int r = 0;
  if (prefixed) {
    r = AlphabetIndex(text[0]);
    text.erase(0, 1);
  }
  if (text.empty() || text.size() % 4 != 0) return false;
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : (c == '.' || c == '@') ? '=' : c;
  std::string raw(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return false;
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes; each trailing "=" removes one of them.
  if (text.size() >= 1 && text[text.size() - 1] == '=') --len;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
  raw.resize(len);
  std::string plain = raw;
  if (!prefixed) {
    for (size_t i = 1; i < raw.size(); ++i)
      plain[i] = static_cast<char>(raw[i] ^ kCryptKeyTable[(i - 1) % 256]);
  } else if (!raw.empty()) {
    plain[0] = static_cast<char>(raw[0] ^ kCryptKeyTable[static_cast<size_t>(r)]);
    size_t k = static_cast<size_t>(r + 1) % 256;
    for (size_t i = 1; i < raw.size(); ++i) {
      plain[i] = static_cast<char>(raw[i] ^ kCryptKeyTable[k] ^ plain[i - 1]);
      k = (k + 1) % 256;
    }
  }
  // First record: "_CRC" TAB number.
  size_t cr = plain.find('\r');
  std::string first = plain.substr(0, cr);
  if (first.rfind("_CRC\t", 0) != 0) return false;
  std::string number = first.substr(5);
  // At most 10 digits keeps stoull from overflowing.
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos ||
      number.size() > 10)
    return false;
  std::string rest = cr == std::string::npos ? std::string() : plain.substr(cr + 1);
  std::u16string checked;
  // The checksum is rebuilt as CR plus the rest, matching Encode's body; no records gives 0.
  if (!rest.empty()) {
    checked += kCR;
    for (unsigned char c : rest) checked += static_cast<char16_t>(c);
  }
  if (std::stoull(number) != Checksum(checked)) return false;
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  while (!rest.empty()) {
    size_t end = rest.find('\r', start);
    std::string record = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t tab = record.find('\t');
    // A record without TAB is a name with an empty value.
    std::string name = tab == std::string::npos ? record : record.substr(0, tab);
    std::string value = tab == std::string::npos ? std::string() : record.substr(tab + 1);
    pairs.emplace_back(FromLatin1(name), FromLatin1(UnescapeValue(value)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Nothing can fail past this point; decoded names update existing entries or are appended, and
  // other parameters stay.
  for (auto& [name, value] : pairs) SetValue(name, value);
  valid_ = true;
  return true;
}

}  // namespace varnel
