#pragma once
// TCryptURL: the ordered parameter set of every server call, encoded into one URL-safe text
// with a checksum, a changing "RANDOMIZER" and a light scrambling with the shared key table;
// and decoded again. Names are kept upper-cased; values are UTF-8 (characters above U+00FF do
// not survive the 8-bit encoding, so free-text values go through HTMLEscape first).
// One object per request; not shared between threads.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel {

class TCryptURL {
 public:
  TCryptURL() = default;
  virtual ~TCryptURL() = default;

  void Clear() { params_.clear(); }
  int IndexOf(const std::string& name) const;
  std::string GetValue(const std::string& name) const;
  void SetValue(const std::string& name, const std::string& value);
  const std::vector<std::pair<std::string, std::string>>& Params() const { return params_; }

  // Adds or updates "RANDOMIZER" (unless Prefixed) and answers the encoded text.
  std::string Encode();
  // On success merges the decoded pairs and sets Valid; on failure leaves the set alone.
  bool Decode(std::string_view text);
  bool Valid() const { return valid_; }

  // Sum of the low bytes of the UTF-16 code units, kept within 0..65535.
  static uint32_t Checksum(std::u16string_view text);

  // The prefixed form: decoded always, encoded only when set (tests; the client never sets it).
  bool Prefixed = false;
  // The tick source of RANDOMIZER (injectable for tests).
  uint32_t (*TickCount)() = nullptr;

 private:
  std::vector<std::pair<std::string, std::string>> params_;
  bool valid_ = false;
};

// The product's parameter set: "APPTYPE" = "VL" always comes first.
class TVLCryptURL : public TCryptURL {
 public:
  TVLCryptURL() { SetValue("AppType", "VL"); }
};

}  // namespace varnel
