/*
 * Exercises the XML reader, TXML with its tree of TXMLTag, and the XML escape helpers. Load parses
 * a whole text into a root tag whose children are the top-level nodes, the declaration included,
 * and it records problems in Errors instead of throwing. Lookups by name ignore case, and FindNext
 * continues the last TagByName search. Two tests run against the clock: one bounds the reader on
 * input that is mostly '&', and one feeds random bytes to the reader and to TCryptURL::Decode.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>

#include "protocol/CryptU.h"
#include "protocol/XMLU.h"
#include "tests/TestSupport.h"

using namespace varnel;

TEST(XML, DeclarationElementsAttributesAndText) {
  TXML xml;
  xml.Load("<?xml version=\"1.0\"?>\r\n<R Status=\"OK\"><Token>abc</Token></R>");
  TXMLTag* root = xml.Root();
  // The declaration counts as a child named "xml", so the R element is the second of two.
  ASSERT_EQ(root->ChildCount(), 2);
  EXPECT_EQ(root->Tag(0)->Name(), "xml");
  EXPECT_EQ(root->Tag(0)->AttribValue("VERSION"), "1.0");
  TXMLTag* r = root->TagByName("r");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->AttribValue("STATUS"), "OK");
  // Text is static, so it can take the null result of a failed TagByName and answer an empty
  // string.
  EXPECT_EQ(TXMLTag::Text(r->TagByName("token")), "abc");
  EXPECT_EQ(TXMLTag::Text(r->TagByName("missing")), "");
  EXPECT_EQ(r->AttribIDByName("nope"), -1);
}

TEST(XML, TextCDataCommentsSearchAndErrors) {
  TXML xml;
  xml.Load("<a>x<b/>y</a>");
  // Text answers only the first text run, the one before <b/>; "y" is not appended.
  EXPECT_EQ(xml.Root()->Tag(0)->Text(), "x");
  xml.Load("<a><![CDATA[1 < 2]]></a>");
  EXPECT_EQ(xml.Root()->Tag(0)->Text(), "1 < 2");
  // CDATA content comes back unescaped, and the tag records that it came from a CDATA section.
  EXPECT_TRUE(xml.Root()->Tag(0)->IsCData());
  xml.Load("<a></b>");
  ASSERT_EQ(xml.Errors().size(), 1u);
  // The message, spelling included, is compared verbatim.
  EXPECT_EQ(xml.Errors()[0], "Invalid End Tag \"b\" shoud be \"a\"");
  xml.Load("<l><!-- c <x> --><i n=\"1\"/><i n=\"2\"/><j/><i n=\"3\"></i></l>");
  TXMLTag* l = xml.Root()->Tag(0);
  std::string seen;
  for (TXMLTag* i = l->TagByName("I"); i; i = l->FindNext()) seen += i->AttribValue("n");
  EXPECT_EQ(seen, "123");
  xml.Load("<a c=\"d&amp;e\" b='single' x=\"y\">t&lt;</a>");
  EXPECT_EQ(xml.Root()->Tag(0)->AttribValue("c"), "d&e");
  EXPECT_EQ(xml.Root()->Tag(0)->AttribValue("b"), "y") << "single quotes are not recognised: the next double-quoted text is taken";
}

TEST(XML, EscapesBothWays) {
  // Decimal and hex references and &nbsp; become characters, while an unknown entity stays as
  // written.
  EXPECT_EQ(XMLUnescape("&lt;&#x41;&#66;&unknown;&nbsp;"), "<AB&unknown; ");
  // Entity names match without regard to case, while references above 127 are left as text.
  EXPECT_EQ(XMLUnescape("&AMP;&quot;&apos;&#1234;"), "&\"'&#1234;");
  // With false, every '&' is escaped, even one that already starts an entity, and '"' and control
  // bytes become decimal references. With true, those two pass through.
  EXPECT_EQ(XMLEscape("a<b>&amp;&c\"\x01", false), "a&lt;b&gt;&amp;&amp;c&#34;&#1;");
  EXPECT_EQ(XMLEscape("\"\x01", true), "\"\x01");
  EXPECT_EQ(XMLEscape("Grüße €", false), "Grüße €") << "UTF-8 sequences stay whole";
  EXPECT_EQ(XMLEscape("\xC2\x85\xC2\x86", false), "\xC2\x85&#134;");
}

// Escaping with XMLEscapeText and reading back must return each text unchanged, both as an
// attribute value and as element text, including texts that already look like entities.
TEST(XML, FullEscapeGivesEveryTextBackExactly) {
  for (std::string text : {"x&amp;y.txt", "&#92;", "&#x41;&lt;&gt;&quot;&apos;", "a<b>\"c'd&e", "tab\there\x01\x7f",
                           "Grüße &amp; €"}) {
    TXML xml;
    xml.Load("<R N=\"" + XMLEscapeText(text) + "\">" + XMLEscapeText(text) + "</R>");
    TXMLTag* r = xml.Root()->TagByName("R");
    ASSERT_NE(r, nullptr) << text;
    EXPECT_EQ(r->AttribValue("N"), text);
    EXPECT_EQ(r->Text(), text);
  }
}

// An answer of a few MiB full of "&" (none of them an entity) is read in one pass. The work runs
// on a thread of its own, so that a quadratic reader fails the test instead of hanging it.
TEST(XML, TextFullOfAmpersandsIsReadInOnePass) {
  // Held by a shared_ptr so that the detached thread keeps its data alive even when the test gives
  // up waiting and returns.
  struct Work {
    std::string text = std::string(4 << 20, '&') + " &amp;&#65;";
    std::string unescaped, attribute;
    std::atomic<bool> done{false};
  };
  auto work = std::make_shared<Work>();
  std::thread([work] {
    work->unescaped = XMLUnescape(work->text);
    TXML xml;
    xml.Load("<a v=\"" + work->text + "\"/>");
    work->attribute = xml.Root()->Tag(0)->AttribValue("v");
    work->done = true;
  }).detach();
  ASSERT_TRUE(varnel::test::WaitFor([&] { return work->done.load(); }, std::chrono::seconds(60)));
  // Each lone '&' stays, while the &amp; and &#65; at the end of the run are still decoded.
  EXPECT_EQ(work->unescaped, std::string(4 << 20, '&') + " &A");
  // The attribute value goes through the same unescaping as XMLUnescape.
  EXPECT_EQ(work->attribute, work->unescaped);
}

// Arbitrary bytes never crash or hang the reader or the decoder.
TEST(XML, RandomInputsNeverCrashOrHang) {
  std::mt19937 rng(1234);
  const std::string alphabet = "<>/=\"!?[]-CDATA&#;x \r\n\tabc";
  auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < 20000; ++round) {
    std::string doc;
    int len = static_cast<int>(rng() % 200);
    // Odd rounds send raw bytes; even rounds send markup characters, which reach deeper into the
    // parser.
    for (int i = 0; i < len; ++i)
      doc += round % 2 ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()];
    TXML xml;
    xml.Load(doc);
    (void)xml.Root()->ChildCount();
    TCryptURL c;
    // The same text goes to TCryptURL::Decode; only the absence of crashes and hangs is checked.
    c.Decode(doc);
  }
  std::string deep;
  // 100000 unclosed openings must be stopped by a depth limit that leaves an error.
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  TXML xml;
  xml.Load(deep);
  EXPECT_FALSE(xml.Errors().empty()) << "deep nesting is cut off, not a stack overflow";
  // The time bound covers the random rounds and the deep document together.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}
