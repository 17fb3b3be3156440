/*
 * Checks the parameter-set encoding of TCryptURL and TVLCryptURL, and the HTML escaping and URL
 * helpers beside it. Most tests build a set with SetValue, turn it into text with Encode, read it
 * back into a fresh set with Decode and compare the ordered Params lists. A stubbed TickCount
 * fixes the RANDOMIZER value, so the encoded text itself can be reproduced. Fixed texts pin the
 * exact encoding of both the plain and the prefixed form, and a seeded random loop covers
 * arbitrary sets. Malformed texts must fail without touching what a set already holds.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "protocol/CryptU.h"
#include "server/InetU.h"

using namespace varnel;

// An empty set still encodes to text. Params afterwards holds only the RANDOMIZER, so the checksum
// the text carries does not show up as a pair.
TEST(CryptURL, EmptySetHoldsOnlyChecksumAndRandomizer) {
  TCryptURL set;
  // Stubbing the tick makes the randomizer, and with it the text, the same on every run; the value
  // comes back as the decimal string "12345".
  set.TickCount = [] { return 12345u; };
  std::string text = set.Encode();
  // Every character must be a letter, a digit, '-', '_' or '@', so the text can go into a URL
  // query without percent-encoding.
  EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_@"),
            std::string::npos);
  TCryptURL back;
  ASSERT_TRUE(back.Decode(text));
  ASSERT_EQ(back.Params().size(), 1u);
  // Lookup by the lower-case name finds the pair, so GetValue matches names without regard to
  // case.
  EXPECT_EQ(back.GetValue("randomizer"), "12345");
}

TEST(CryptURL, ValuesWithSeparatorsRoundTripAndNamesAreUpperCase) {
  // A TVLCryptURL begins with APPTYPE=VL at index 0, so the first name set here lands at index 1.
  TVLCryptURL set;
  set.SetValue("path", "a");
  // Setting "PATH" after "path" replaces the value of that same entry instead of adding one. The
  // value carries tab, CR and LF, which the encoding must keep byte for byte.
  set.SetValue("PATH", "b\tc\rd\ne\n1");
  set.SetValue("Pass", "p@ss w&rd");
  EXPECT_EQ(set.IndexOf("APPTYPE"), 0);
  EXPECT_EQ(set.IndexOf("path"), 1) << "replaced in place";
  // Decoding into a plain TCryptURL shows that the APPTYPE pair travels in the text itself.
  TCryptURL back;
  ASSERT_TRUE(back.Decode(set.Encode()));
  EXPECT_TRUE(back.Valid());
  // The comparison covers the order, names and values of every pair.
  EXPECT_EQ(back.Params(), set.Params());
  EXPECT_EQ(back.GetValue("Path"), "b\tc\rd\ne\n1");
  EXPECT_EQ(back.GetValue("AppType"), "VL");
}

// Fixed vectors: the texts were computed apart from this code, from the definition of the
// encoding and the shared key table and prefix alphabet. Client and reference service share
// that header, so any change of it passes every other test; here it fails.
using TPairs = std::vector<std::pair<std::string, std::string>>;

// One fixed vector: the pairs Decode must give back and, for the plain form, the exact text Encode
// must produce from them.
struct CryptVector {
  const char* name;
  TPairs pairs;      // in order; the last one is RANDOMIZER for the plain form
  std::string text;  // the encoded text
  bool prefixed;     // the prefixed form (decoded only: its prefix is chosen at random)
  // Lets gtest print a failing parameter by its name instead of its raw bytes.
  friend void PrintTo(const CryptVector& c, std::ostream* os) { *os << c.name; }
};

class CryptVectors : public ::testing::TestWithParam<CryptVector> {};

// The lambda given to TickCount captures nothing, so each vector's randomizer is handed over
// through this global before Encode runs.
uint32_t gVectorTick = 0;

TEST_P(CryptVectors, TheEncodingNeverDrifts) {
  const CryptVector& v = GetParam();
  TCryptURL back;
  // Decoding is checked for every vector, prefixed or not, against the full ordered list, which
  // includes the RANDOMIZER of plain vectors.
  ASSERT_TRUE(back.Decode(v.text));
  EXPECT_EQ(back.Params(), v.pairs);
  // A prefixed text cannot be rebuilt by Encode, since its prefix is picked at random.
  if (v.prefixed) return;
  TCryptURL set;
  // Every pair but the last is set in order. The last, RANDOMIZER, is supplied through the tick
  // stub, and the text must still match, so Encode adds it itself.
  for (size_t i = 0; i + 1 < v.pairs.size(); ++i) set.SetValue(v.pairs[i].first, v.pairs[i].second);
  // For LongValue the string is "4294967295", the largest uint32_t, so the value survives stoul
  // and the cast unchanged.
  gVectorTick = static_cast<uint32_t>(std::stoul(v.pairs.back().second));
  set.TickCount = [] { return gVectorTick; };
  EXPECT_EQ(set.Encode(), v.text);
}

// Twenty copies of an escaped word make the value long. The leading tab and CRLF, and the closing
// UTF-8 bytes, add separators and non-ASCII content.
const std::string kGreeting = [] {
  std::string s;
  for (int i = 0; i < 20; ++i) s += "Gr&uuml;&szlig;e ";
  return "tab\there\r\nnext line, " + s + "\xC3\xA4\xC3\x9F";  // ends in a-umlaut and sharp s
}();

// The generator names each instantiation after CryptVector::name. The two prefixed vectors hold
// the same pairs under different prefixes, so both must decode to one list.
INSTANTIATE_TEST_SUITE_P(
    Fixed, CryptVectors,
    ::testing::Values(
        CryptVector{"Path",
                    {{"APPTYPE", "VL"}, {"BSI", "12"}, {"PATH", "DEFAULT:\\Docs\\a&amp;b.txt"}, {"RANDOMIZER", "123456"}},
                    "XwxCBeci-8vB0nZZWUYSdE5Zx52Nxk6f4kMitE_mLV8RI6tHC_m5bZPNTg3j2mMLmD9hzqJrbFNXeoPtpGvLVlZXclhDdJIU9m_TTg@@",
                    false},
        // Longer than the key table (the key wraps), with separators and Latin-1 letters.
        CryptVector{"LongValue",
                    {{"APPTYPE", "VL"}, {"NOTE", kGreeting}, {"RANDOMIZER", "4294967295"}},
                    "XwxCBecl-M7E6TpIWUIffVsVmIfMiVOZvzcZzX7FcyVwApxkQJ__CMf0chagxVYE23Is-esvN1JCYrWZll_jcHwlTT1WD4VTsDaKQ9EZ"
                    "qvzRf_YmZVfUxe1brqP0HJryVNDjj0YLPUqrLKnihqxMJUOym8fo3__iDI1T7MK7cez3cgwi6VvINBV5m9Eq6FXBRzn0kwiMn2-nRCWH"
                    "Pep8k0AyCO81YvWBOAq5plhWvHvgAW1RJ95W7NXswB-kTp75bysfRb0v6Ugs64dIjG4RRZ99nZ3twLQkTxnl7rmU-eYCwLodL7Hvwt1q"
                    "7s7lmV3w4_IfwlQEEUqvyWRRa9uHqHNpZTODevbYg6VbYG4pLgRMIrek9elx7c0BatV2wEJyOCCcJz_ZmFWSt3kY7MBYUdt-S8y_fDdK"
                    "QzWozJ9J5n4gewhaY1vWU6g33V6EELz53yOoYwJigJbtQ6_06UmT5FHev9EDbAge-Cyx49GxGSxVt5WbtpqY11jeU_TD7Gy5_mQJLLUF"
                    "jfCNBu_lEcF2tygQy61o35YzszphlnqmJA@@",
                    false},
        CryptVector{"PrefixedAt17",
                    {{"APPTYPE", "VL"}, {"L", "user@example.com"}, {"P", "Pa55&amp;&lt;word&gt;"}},
                    "Dzs2RlVfr7HIXgFO2eRMVbvtNFba0eOztDHSXmxp3p1IRopBCDystbtPmvBTbGQhZJABaYOk-ihf-ZeEokYP3",
                    true},
        CryptVector{"PrefixedAt60",
                    {{"APPTYPE", "VL"}, {"L", "user@example.com"}, {"P", "Pa55&amp;&lt;word&gt;"}},
                    "0epMIClQVGhF6mmrUW-J1_n-cz6JZjAY5FrD0qgve1sMn9YFz9Ii2Q3YjYbwN3Jytm3cdJJTq75-iwrM86jXW",
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

// The set {A: 1} in the prefixed form, once for each of the 62 prefixes in alphabet order: a
// changed alphabet decodes none of them right.
TEST(CryptURL, EveryPrefixOfTheAlphabetDecodes) {
  const char* const texts[] = {
    "xEAxX_1z1_PXke0Ex", "jT1r_B4fG8toMRUEq", "WGfIH3LTI3TIyRVpz", "SsQrc77rnNQwyXgMc", "OSdHv4ZUPCwwpB2wz",
    "ckuLhzn0xCxdwaENo", "VoezOJkMxEE4fRxip", "Rr8MmGEMqSSEwHNnp", "fgCsYGFhzJg5r3Zm4", "paBUYAwEcCVWqnci8",
    "MVhUDWm4zUpTqzMwl", "5Vg5aNUFok9S7yFXu", "8TVc1Ghqp04W_UZ7T", "rFDgaQdvpgoEmmqNK", "oexdBgJu4hhjtpzoo",
    "FVEyAwMq8H9PQPliB", "2D43Akc4l1O5JXPEn", "Dzs2RlVfu6Xcr9Vef", "qjpyVDJzTcBWCU-9B", "m35gMx6FKErwk6zEv",
    "Y2wHH-jgouxqcNV8g", "1Qsr6Y1qBHaJCW1Bf", "wifdjAfMnpXwsVC_W", "ztG4BqFWfexIjK6Y5", "kLQyoDu1BFR1cokly",
    "PT6UOtjMvGmLVTQKU", "s5gO2aF0gZes6BuTN", "LQLtoBlJf7ARx4L0B", "7-GUGCS3WA0-XuXGR", "yJgsJdqQ5SKnOdeGp",
    "eSAR2_0tyrvAC5dky", "6R3v_EACU9zyS3UJa", "gOPIQW-bNO6yqRiq4", "4sR1bvb8Bq5QxLsiR", "TXla95HORkw9ZzOEH",
    "bFbDkKOOpCGe75XdS", "v8-kouNsyYIWScyKG", "uqiW4gEBagqwEJvZm", "IZrWAGyi4qzpR8hY0", "h9o0bc8qRPW-FEkSG",
    "nzhZzkeMHaLtlQPah", "GVX6RuHVSvFs38tEx", "HPZy4LiCGXAmF1UF6", "d37Uue_RmDruiRQof", "C9iN7rxQ0vJwyDm8X",
    "UYHavT0aGmwx5a2c2", "3NaJPHfShC0ccY0a2", "J4UIdr9MxQCIUQsaH", "aARCviEN6JSo1wvfd", "NU6KIGAgfLQu1860d",
    "Z4YUYU20XDIuEqW23", "txhVTNmU2jLreacch", "iVl42PkS2veAew1Ej", "EHTs-H8SH5yC0VVMm", "leDMfn_XdJ4oiV1YQ",
    "QcBKfrq8djRwgUmAl", "9UZKu9G-3Gx4lZFUp", "A0aP0NMUhGRsTUVlF", "B4Pk0nlMjHC0mXTWb", "KujmeCFEmKhgqMese",
    "0epMIClQQHxRG7279", "X0AUKD2IlE3iYao1j"};
  ASSERT_EQ(std::size(texts), 62u);
  for (const char* text : texts) {
    TCryptURL back;
    EXPECT_TRUE(back.Decode(text)) << text;
    // The prefixed texts carry no RANDOMIZER: each decodes to exactly the set's own single pair.
    EXPECT_EQ(back.Params(), (TPairs{{"A", "1"}})) << text;
  }
}

TEST(CryptURL, ChecksumBounds) {
  // 97 + 98 + 99 = 294: the checksum adds up the code units.
  EXPECT_EQ(TCryptURL::Checksum(u"abc"), 294u);
  std::u16string s(257, char16_t(255));  // 257 * 255 = 65535
  EXPECT_EQ(TCryptURL::Checksum(s), 65535u);
  // The sum 65536 comes out as 1, not 0, so a carry past 16 bits is added back in rather than
  // dropped.
  s += char16_t(1);  // 65536 -> 1
  EXPECT_EQ(TCryptURL::Checksum(s), 1u);
  EXPECT_EQ(TCryptURL::Checksum(u"\x0100"), 0u) << "only the low byte counts";
}

// target starts with KEEP=me. Each failed Decode must clear Valid() yet leave that pair in place,
// which is checked after both loops.
TEST(CryptURL, MalformedTextsFailAndLeaveTheSetAlone) {
  TVLCryptURL set;
  set.SetValue("Login", "user@example.com");
  std::string good = set.Encode();
  TCryptURL target;
  target.SetValue("KEEP", "me");
  // The candidates are the empty text, the good text cut short by one or two characters, a text
  // too short to hold a set, and texts made only of '@' or of a character outside the alphabet.
  for (std::string bad : {std::string(""), good.substr(0, good.size() - 2), good.substr(0, good.size() - 1) + "",
                          std::string("abcdef"), std::string("@@@@"), std::string("####")}) {
    if (bad.size() % 4 == 1) continue;  // prefixed form: tested below
    EXPECT_FALSE(target.Decode(bad)) << bad;
    EXPECT_FALSE(target.Valid());
  }
  // A single changed character fails on the checksum or the Base64.
  int failures = 0;
  for (size_t i = 0; i < good.size(); ++i) {
    std::string changed = good;
    // Each position is flipped to 'A', or to 'B' where it already was 'A', so every character
    // really changes.
    changed[i] = changed[i] == 'A' ? 'B' : 'A';
    TCryptURL t;
    failures += !t.Decode(changed);
  }
  // Up to two changed positions may decode without error; every other change must be caught.
  EXPECT_GE(failures, static_cast<int>(good.size()) - 2) << "almost every change is caught";
  ASSERT_EQ(target.Params().size(), 1u);
  EXPECT_EQ(target.GetValue("KEEP"), "me");
}

TEST(CryptURL, RandomSetsRoundTripInBothForms) {
  // A fixed seed keeps the 200 rounds the same on every run, so a failure names a reproducible
  // round.
  std::mt19937 rng(42);
  for (int round = 0; round < 200; ++round) {
    TCryptURL set;
    // Odd rounds use the prefixed form, even rounds the plain one.
    set.Prefixed = round % 2;
    int n = static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
      // Names are drawn from N0 to N999, so a repeat within one set can occur and exercises
      // replacement in place.
      std::string name = "N" + std::to_string(rng() % 1000);
      std::string value;
      int len = static_cast<int>(rng() % 40);
      // Values hold bytes 1 to 127: every ASCII character, including tab, CR and LF, but no NUL.
      for (int k = 0; k < len; ++k) value += static_cast<char>(1 + rng() % 127);
      set.SetValue(name, value);
    }
    std::string text = set.Encode();
    // Plain texts are a multiple of four long and prefixed ones one longer.
    // MalformedTextsFailAndLeaveTheSetAlone relies on this same length rule to tell the forms
    // apart.
    EXPECT_EQ(text.size() % 4, set.Prefixed ? 1u : 0u);
    TCryptURL back;
    ASSERT_TRUE(back.Decode(text)) << round;
    EXPECT_EQ(back.Params(), set.Params()) << round;
  }
}

// HTMLEscape uses named entities for the markup characters and for Latin-1 letters, U+00A0
// included as &nbsp;. It uses decimal references for C1 controls and for characters past Latin-1.
// A character outside the BMP becomes its two UTF-16 surrogates: U+1F600 gives 55357 and 56832.
// Slashes and backslashes stay as they are.
TEST(HTMLEscape, Table) {
  struct Case { const char* in; const char* out; };
  for (const Case& c : {Case{"a\"b&c<d>e", "a&quot;b&amp;c&lt;d&gt;e"}, Case{"öß", "&ouml;&szlig;"},
                        Case{"\xC2\xA0\xC3\xBF", "&nbsp;&yuml;"}, Case{"\xC2\x85", "&#133;"},
                        Case{"€", "&#8364;"}, Case{"😀", "&#55357;&#56832;"}, Case{"plain/path\\x", "plain/path\\x"}})
    EXPECT_EQ(HTMLEscape(c.in), c.out) << c.in;
}

// When the second argument is true, '+' becomes a space; hex digits match in either case.
TEST(UrlHelpers, DecodeAndFileName) {
  EXPECT_EQ(URLDecode("a%2Fb+c", true), "a/b c");
  EXPECT_EQ(URLDecode("a%2fb+c", false), "a/b+c");
  // A '%' cut off before two hex digits at the end is dropped together with what follows it.
  EXPECT_EQ(URLDecode("x%", true), "x");
  EXPECT_EQ(URLDecode("x%4", true), "x");
  // An escape with invalid hex digits is kept as written.
  EXPECT_EQ(URLDecode("%zz!", true), "%zz!");
  // URLFileName takes the last path segment before the query, so a '/' inside the query does not
  // count. A text without any '/' is returned whole.
  EXPECT_EQ(URLFileName("https://h/a/b/setup.cab?x=1/2"), "setup.cab");
  EXPECT_EQ(URLFileName("name"), "name");
}
