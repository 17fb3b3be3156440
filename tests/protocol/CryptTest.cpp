#include <gtest/gtest.h>

#include <random>

#include "protocol/CryptU.h"
#include "server/InetU.h"

using namespace varnel;

TEST(CryptURL, EmptySetHoldsOnlyChecksumAndRandomizer) {
  TCryptURL set;
  set.TickCount = [] { return 12345u; };
  std::string text = set.Encode();
  EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_@"),
            std::string::npos);
  TCryptURL back;
  ASSERT_TRUE(back.Decode(text));
  ASSERT_EQ(back.Params().size(), 1u);
  EXPECT_EQ(back.GetValue("randomizer"), "12345");
}

TEST(CryptURL, ValuesWithSeparatorsRoundTripAndNamesAreUpperCase) {
  TVLCryptURL set;
  set.SetValue("path", "a");
  set.SetValue("PATH", "b\tc\rd\ne\n1");
  set.SetValue("Pass", "p@ss w&rd");
  EXPECT_EQ(set.IndexOf("APPTYPE"), 0);
  EXPECT_EQ(set.IndexOf("path"), 1) << "replaced in place";
  TCryptURL back;
  ASSERT_TRUE(back.Decode(set.Encode()));
  EXPECT_TRUE(back.Valid());
  EXPECT_EQ(back.Params(), set.Params());
  EXPECT_EQ(back.GetValue("Path"), "b\tc\rd\ne\n1");
  EXPECT_EQ(back.GetValue("AppType"), "VL");
}

TEST(CryptURL, ChecksumBounds) {
  EXPECT_EQ(TCryptURL::Checksum(u"abc"), 294u);
  std::u16string s(257, char16_t(255));  // 257 * 255 = 65535
  EXPECT_EQ(TCryptURL::Checksum(s), 65535u);
  s += char16_t(1);  // 65536 -> 1
  EXPECT_EQ(TCryptURL::Checksum(s), 1u);
  EXPECT_EQ(TCryptURL::Checksum(u"\x0100"), 0u) << "only the low byte counts";
}

TEST(CryptURL, MalformedTextsFailAndLeaveTheSetAlone) {
  TVLCryptURL set;
  set.SetValue("Login", "user@example.com");
  std::string good = set.Encode();
  TCryptURL target;
  target.SetValue("KEEP", "me");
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
    changed[i] = changed[i] == 'A' ? 'B' : 'A';
    TCryptURL t;
    failures += !t.Decode(changed);
  }
  EXPECT_GE(failures, static_cast<int>(good.size()) - 2) << "almost every change is caught";
  ASSERT_EQ(target.Params().size(), 1u);
  EXPECT_EQ(target.GetValue("KEEP"), "me");
}

TEST(CryptURL, RandomSetsRoundTripInBothForms) {
  std::mt19937 rng(42);
  for (int round = 0; round < 200; ++round) {
    TCryptURL set;
    set.Prefixed = round % 2;
    int n = static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
      std::string name = "N" + std::to_string(rng() % 1000);
      std::string value;
      int len = static_cast<int>(rng() % 40);
      for (int k = 0; k < len; ++k) value += static_cast<char>(1 + rng() % 127);
      set.SetValue(name, value);
    }
    std::string text = set.Encode();
    EXPECT_EQ(text.size() % 4, set.Prefixed ? 1u : 0u);
    TCryptURL back;
    ASSERT_TRUE(back.Decode(text)) << round;
    EXPECT_EQ(back.Params(), set.Params()) << round;
  }
}

TEST(HTMLEscape, Table) {
  struct Case { const char* in; const char* out; };
  for (const Case& c : {Case{"a\"b&c<d>e", "a&quot;b&amp;c&lt;d&gt;e"}, Case{"öß", "&ouml;&szlig;"},
                        Case{"\xC2\xA0\xC3\xBF", "&nbsp;&yuml;"}, Case{"\xC2\x85", "&#133;"},
                        Case{"€", "&#8364;"}, Case{"😀", "&#55357;&#56832;"}, Case{"plain/path\\x", "plain/path\\x"}})
    EXPECT_EQ(HTMLEscape(c.in), c.out) << c.in;
}

TEST(UrlHelpers, DecodeAndFileName) {
  EXPECT_EQ(URLDecode("a%2Fb+c", true), "a/b c");
  EXPECT_EQ(URLDecode("a%2fb+c", false), "a/b+c");
  EXPECT_EQ(URLDecode("x%", true), "x");
  EXPECT_EQ(URLDecode("x%4", true), "x");
  EXPECT_EQ(URLDecode("%zz!", true), "%zz!");
  EXPECT_EQ(URLFileName("https://h/a/b/setup.cab?x=1/2"), "setup.cab");
  EXPECT_EQ(URLFileName("name"), "name");
}
