#pragma once
// Unicode helpers over UTF-8 text. Case rules are the full Unicode rules of the root locale
// (ICU), so "Ä" and "ä" or "ß" and "SS" behave as a user expects. Any thread.
#include <string>
#include <string_view>

namespace varnel {

bool IsValidUtf8(std::string_view text);
// Lower-cased text. Invalid UTF-8 is lower-cased in its ASCII letters only and otherwise kept.
std::string LowerCaseUtf8(std::string_view text);
std::string UpperCaseUtf8(std::string_view text);
// Case-folded comparison: true when the two texts are equal without regard to case.
bool SameTextNoCase(std::string_view a, std::string_view b);
// ASCII-only upper/lower case, for protocol words and setting names.
std::string AsciiUpper(std::string_view text);
std::string AsciiLower(std::string_view text);
// Replaces every occurrence of pattern, ignoring ASCII case.
void ReplaceAllNoCase(std::string& text, const std::string& pattern, const std::string& value);
bool SameTextAscii(std::string_view a, std::string_view b);

}  // namespace varnel

namespace varnel {
// UTF-8 <-> UTF-16 code units. Invalid input converts with U+FFFD replacements.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);
}  // namespace varnel

namespace varnel {
// Paths compared without regard to case with the full Unicode lower-case rules, the same rules
// the state database's path hash uses (so equal paths always share a hash).
bool SamePathNoCase(std::string_view a, std::string_view b);
}  // namespace varnel
