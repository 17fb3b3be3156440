/*
 * Case mapping, case-insensitive comparison and UTF-8/UTF-16 conversion built on ICU. MapCase is
 * the shared path. ASCII-only text is mapped by hand, and other text goes through a per-thread ICU
 * case map. When no map opens, the text is not valid UTF-8 or ICU fails, it falls back to the
 * ASCII mappings, which leave non-ASCII letters as they are.
 */
#include "platform/Unicode.h"

#include <unicode/ucasemap.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <memory>

namespace varnel {

namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// A case map is cheap to use but not to open; one per thread avoids a lock.
UCaseMap* ThreadCaseMap(uint32_t options) {
  // Two lazily opened maps per thread, one plain and one for folding. The deleter closes them when
  // the thread exits.
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> plain, folding;
  auto& slot = options ? folding : plain;
  if (!slot) {
    UErrorCode err = U_ZERO_ERROR;
    slot.reset(ucasemap_open("", options, &err));
    // A failed open leaves the slot empty, so the next call tries again.
    if (U_FAILURE(err)) slot.reset();
  }
  return slot.get();
}

enum class CaseOp { Lower, Upper, Fold };

bool IsAscii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

std::string MapCase(std::string_view text, CaseOp op) {
  if (text.empty()) return {};
  // Most names are ASCII, whose case rules (lower, upper and folded alike) need no tables:
  // the same answer, without the library's per-call setup.
  if (IsAscii(text)) return op == CaseOp::Upper ? AsciiUpper(text) : AsciiLower(text);
  UCaseMap* map = ThreadCaseMap(op == CaseOp::Fold ? U_FOLD_CASE_DEFAULT : 0);
  if (!map || !IsValidUtf8(text)) {
    return op == CaseOp::Upper ? AsciiUpper(text) : AsciiLower(text);
  }
  // Leaves headroom because mapping can lengthen text; for example, "ß" becomes "SS" in upper
  // case.
  std::string out(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = 0;
    auto src = text.data();
    auto len = static_cast<int32_t>(text.size());
    auto cap = static_cast<int32_t>(out.size());
    switch (op) {
      case CaseOp::Lower: n = ucasemap_utf8ToLower(map, out.data(), cap, src, len, &err); break;
      case CaseOp::Upper: n = ucasemap_utf8ToUpper(map, out.data(), cap, src, len, &err); break;
      case CaseOp::Fold: n = ucasemap_utf8FoldCase(map, out.data(), cap, src, len, &err); break;
    }
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow, n is the needed length. The buffer is resized once, and a second overflow
      // ends the loop in the ASCII fallback.
      out.assign(static_cast<size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(err)) break;
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return op == CaseOp::Upper ? AsciiUpper(text) : AsciiLower(text);
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t len = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < len) {
    UChar32 c;
    // U8_NEXT sets c negative for an ill-formed sequence.
    U8_NEXT(s, i, len, c);
    if (c < 0) return false;
  }
  return true;
}

std::string LowerCaseUtf8(std::string_view text) { return MapCase(text, CaseOp::Lower); }
std::string UpperCaseUtf8(std::string_view text) { return MapCase(text, CaseOp::Upper); }

bool SameTextNoCase(std::string_view a, std::string_view b) {
  if (a.size() == b.size() && a == b) return true;
  // Full folding makes "STRASSE" equal to "straße": the first is lowered by hand, and the second
  // folds "ß" to "ss".
  return MapCase(a, CaseOp::Fold) == MapCase(b, CaseOp::Fold);
}

std::string AsciiUpper(std::string_view text) {
  std::string r(text);
  for (auto& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return r;
}

std::string AsciiLower(std::string_view text) {
  std::string r(text);
  for (auto& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return r;
}

void ReplaceAllNoCase(std::string& text, const std::string& pattern, const std::string& value) {
  if (pattern.empty()) return;
  // Matches are found on lowered copies. ASCII lowering keeps byte positions, so each hit maps
  // straight back to the original text. Matches do not overlap and are taken left to right:
  // "AbcABC" with "abc" and "x" gives "xx".
  const std::string lower = AsciiLower(text), lp = AsciiLower(pattern);
  std::string out;
  size_t pos = 0, hit;
  bool any = false;
  while ((hit = lower.find(lp, pos)) != std::string::npos) {
    out.append(text, pos, hit - pos).append(value);
    pos = hit + pattern.size();
    any = true;
  }
  // With no match, text is left untouched.
  if (!any) return;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

bool SameTextAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace varnel

namespace varnel {

std::u16string Utf8ToUtf16(std::string_view text) {
  // One UTF-8 byte never gives more than one UTF-16 unit, so text.size() is enough room. Bad bytes
  // become U+FFFD.
  std::u16string out(text.size(), u'\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = 0;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &n,
                       text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return {};
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  // One UTF-16 unit gives at most three UTF-8 bytes, and a surrogate pair gives four for two
  // units. An unpaired surrogate becomes U+FFFD, which takes three bytes.
  std::string out(text.size() * 3, '\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = 0;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &n,
                     reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()),
                     0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return {};
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace varnel

namespace varnel {
bool SamePathNoCase(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Lowering, not folding: "ß" and "SS" differ here, unlike in SameTextNoCase.
  return LowerCaseUtf8(a) == LowerCaseUtf8(b);
}
}  // namespace varnel
