/*
 * Rotates printable ASCII in the report's configuration text and derives a package's signature
 * address.
 */
#include "protocol/ReportU.h"

namespace varnel {

std::string ScrambleConfigText(std::string_view text) {
  constexpr int span = kScrambleLast - kScrambleFirst + 1;
  std::string out(text);
  for (char& c : out) {
    // Bytes outside the range, UTF-8 bytes included, pass unchanged.
    if (c >= kScrambleFirst && c <= kScrambleLast)
      c = static_cast<char>(kScrambleFirst + (c - kScrambleFirst + kScrambleDistance) % span);
  }
  return out;
}

// Example: "a/p.zip?v=2" becomes "a/p.zip.sig?v=2".
std::string SignatureUrl(const std::string& packageUrl) {
  auto q = packageUrl.find('?');
  if (q == std::string::npos) return packageUrl + ".sig";
  return packageUrl.substr(0, q) + ".sig" + packageUrl.substr(q);
}

}  // namespace varnel
