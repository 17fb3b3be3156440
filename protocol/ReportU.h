#pragma once
// What the client and the service agree on for usage reports and updates: the scrambling of
// the configuration text in the daily report's answer, the report actions and the address of
// a package's detached signature. Pure functions; any thread.
#include <string>
#include <string_view>

namespace varnel {

// The configuration text is scrambled by rotating each character of '!'..'~' (94 codes) by
// 47 places within that range; every other byte stays. The rotation is its own inverse, so one
// function serves both sides.
constexpr char kScrambleFirst = '!';
constexpr char kScrambleLast = '~';
constexpr int kScrambleDistance = 47;
std::string ScrambleConfigText(std::string_view text);
inline std::string UnscrambleConfigText(std::string_view text) {
  return ScrambleConfigText(text);
}

// Actions of the install report.
inline constexpr char kInstallAction[] = "INQXR";
inline constexpr char kUninstallAction[] = "UNQXR";

// A package's detached signature lives next to it: the package address with ".sig" added to
// its path (before any "?"). The signature file holds the 64 raw bytes of an Ed25519
// signature over the whole package file.
std::string SignatureUrl(const std::string& packageUrl);
constexpr size_t kSignatureSize = 64;

}  // namespace varnel
