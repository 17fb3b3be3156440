#pragma once
// Text hashes used in named object names, the state database's path hash, cache file names
// and the installation id. Pure functions; any thread.
#include <cstdint>
#include <string_view>

namespace varnel {

// 64-bit hash of the UTF-8 bytes of text (lower-cased first with the full Unicode rules when
// lowerCase). h = 1; for each byte b: h = h * 1427630199 (mod 2^64), h ^= T[b]. Empty text
// hashes to 1.
uint64_t HashStr64(std::string_view text, bool lowerCase);
// The same with 32-bit arithmetic and the upper 32 bits of each table value.
uint32_t HashStr(std::string_view text, bool lowerCase);

}  // namespace varnel
