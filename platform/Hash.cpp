#include "platform/Hash.h"

#include <array>
#include <string>

#include "platform/Unicode.h"

namespace varnel {

namespace {

// One fixed table of 256 pseudo-random values, produced by splitmix64 from a fixed seed at
// compile time. Changing the seed changes every stored hash, so it never changes.
constexpr std::array<uint64_t, 256> MakeTable() {
  std::array<uint64_t, 256> t{};
  uint64_t x = 0x5641524E454C5354ULL;  // "VARNELST"
  for (auto& v : t) {
    x += 0x9E3779B97F4A7C15ULL;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    v = z ^ (z >> 31);
  }
  return t;
}

constexpr std::array<uint64_t, 256> kTable = MakeTable();
constexpr uint64_t kMultiplier = 1427630199ULL;

}  // namespace

uint64_t HashStr64(std::string_view text, bool lowerCase) {
  std::string lowered;
  if (lowerCase) {
    lowered = LowerCaseUtf8(text);
    text = lowered;
  }
  uint64_t h = 1;
  for (unsigned char b : text) {
    h *= kMultiplier;
    h ^= kTable[b];
  }
  return h;
}

uint32_t HashStr(std::string_view text, bool lowerCase) {
  std::string lowered;
  if (lowerCase) {
    lowered = LowerCaseUtf8(text);
    text = lowered;
  }
  uint32_t h = 1;
  for (unsigned char b : text) {
    h *= static_cast<uint32_t>(kMultiplier);
    h ^= static_cast<uint32_t>(kTable[b] >> 32);
  }
  return h;
}

}  // namespace varnel
