/*
 * Tests the translator: LoadLanguage reads a language from a built-in resource or from a text file
 * of sections, Translate looks up keys and replaces %NAME% macros set by AddMacro, and
 * TranslateForm walks an ITranslatable form and the components it owns. The translation table is
 * global, so the fixture clears it around each test and loads built-in English together with the
 * brand macros.
 */
#include <gtest/gtest.h>

#include <map>

#include "core/TranslatorExU.h"
#include "tests/TestSupport.h"

using namespace varnel;
using namespace varnel::test;

namespace {

class TranslatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearTranslations();
    ASSERT_TRUE(LoadLanguage("en", "", "TRANSLATE"));
    AddMacro("BRAND=Varnel Storage");
    AddMacro("BRAND_DIR=Varnel Storage");
    AddMacro("URL=http://127.0.0.1:8080");
    AddMacro("NEWLINE=\r\n");
  }
  void TearDown() override { ClearTranslations(); }
};

// A form or control with string and string-list properties, for TranslateForm.
class FakeComponent : public ITranslatable {
 public:
  FakeComponent(std::string name, int tag = 0) : name_(std::move(name)), tag_(tag) {}
  std::map<std::string, std::string> strings, lists;
  std::vector<ITranslatable*> owned;
  std::string Name() const override { return name_; }
  int Tag() const override { return tag_; }
  // Reports String or StringList according to which map holds the property, and None otherwise,
  // which is how TranslateForm chooses the properties it handles.
  PropertyKind KindOf(const std::string& p) const override {
    if (strings.count(p)) return PropertyKind::String;
    if (lists.count(p)) return PropertyKind::StringList;
    return PropertyKind::None;
  }
  std::string GetText(const std::string& p) const override {
    if (auto it = strings.find(p); it != strings.end()) return it->second;
    if (auto it = lists.find(p); it != lists.end()) return it->second;
    return {};
  }
  // Writes into strings when the property is there, and into lists otherwise.
  void SetText(const std::string& p, const std::string& v) override {
    (strings.count(p) ? strings : lists)[p] = v;
  }
  std::vector<ITranslatable*> OwnedComponents() override { return owned; }

 private:
  std::string name_;
  int tag_;
};

}  // namespace

TEST_F(TranslatorTest, LooksUpKeysWithoutCaseAndReplacesMacros) {
  // Keys match regardless of case; a missing key gives the default, macros apply to it too, and
  // %NOMACRO% and %NUMBER% stay as written because no macro of those names is set.
  EXPECT_EQ(Translate("authfailed", "x"),
            "Log in failed. \r\nPlease check your email and password and try again.");
  EXPECT_EQ(Translate("Tray_SyncedHint", "code default file(s)"),
            "Changes have been made to %NUMBER% files in your Varnel Storage Folder.");
  EXPECT_EQ(Translate("NewFolderCaption", "New folder in %brand%"), "New folder in Varnel Storage");
  EXPECT_EQ(Translate("NoKey", "%NOMACRO% and %BRAND_DIR%!"), "%NOMACRO% and Varnel Storage!");
  EXPECT_EQ(Translate("WizardStepsForm_SynchronizedFIlesAvailableOnWebLabel", ""),
            "Synchronized files are available on the Web via http://127.0.0.1:8080.");
  EXPECT_EQ(Translate("HourShortcut", ""), "h");
  // Keys that stand twice: the first entry is found.
  EXPECT_EQ(Translate("StorageFolderFull_Dialog_Caption", ""), "Storage Folder Full!");
}

// A macro matches the whole name between the percent signs, so BRAND does not replace the start of
// %BRAND_DIR%, and names match regardless of case.
TEST_F(TranslatorTest, BrandDirIsNotTouchedByBrand) {
  ClearTranslations();
  AddMacro("BRAND=B");
  AddMacro("BRAND_DIR=Dir");
  EXPECT_EQ(Translate("k", "%BRAND%/%BRAND_DIR%/%brand_dir%"), "B/Dir/Dir");
}

TEST_F(TranslatorTest, UnknownLanguageFallsBackAndMissingFileFails) {
  // An unknown language still succeeds and falls back to English.
  EXPECT_TRUE(LoadLanguage("de", "", "TRANSLATE"));
  EXPECT_EQ(CurrentLanguage(), "en");
  EXPECT_EQ(Translate("Skip", ""), "Skip");
  // A missing file fails and leaves no table, so the default comes back.
  EXPECT_FALSE(LoadLanguage("en", "/no/such/file.txt", "TRANSLATE"));
  EXPECT_EQ(Translate("Skip", "dflt"), "dflt");
  TTempDir dir;
  // The file holds ';' comments, a [Languages] list and one upper-case section per language; keys
  // and values are trimmed.
  WriteFile(dir / "t.txt", "; comment\r\n[Languages]\r\nen=English\r\nfr = Français\r\n[FR]\r\n Skip = Ignorer \r\nEmpty=\r\n");
  EXPECT_TRUE(LoadLanguage("fr", dir / "t.txt", "TRANSLATE"));
  EXPECT_EQ(Translate("skip", ""), "Ignorer");
  EXPECT_EQ(Translate("Empty", "default"), "") << "an empty entry is a text too";
  // An unknown resource name also fails.
  EXPECT_FALSE(LoadLanguage("xx", "", "NO_SUCH_RESOURCE"));
}

TEST_F(TranslatorTest, TranslateFormRespectsTagsAndEmptyTexts) {
  FakeComponent form("LoginForm");
  form.strings = {{"Caption", "design caption"}, {"Hint", ""}};
  FakeComponent button("LoginButton"), label("PrivacyPolicyLabel"), kept("SignUpLabel", 999);
  FakeComponent memo("Notes");
  button.strings = {{"Caption", "Go"}, {"Hint", "hint text"}};
  label.strings = {{"Caption", ""}};
  kept.strings = {{"Caption", "design"}};
  memo.lists = {{"Lines", "a\r\nb"}};
  form.owned = {&button, &label, &kept, &memo};
  // Keys join the form, component and property names; a component tagged 999 is left alone, and
  // empty texts are not looked up.
  TranslateForm(form);
  EXPECT_EQ(form.strings["Caption"], "Varnel Storage Login");
  EXPECT_EQ(button.strings["Caption"], "Log In");
  EXPECT_EQ(button.strings["Hint"], "hint text") << "no entry for LoginForm_LoginButton_Hint";
  EXPECT_EQ(label.strings["Caption"], "") << "an empty design text is not looked up";
  EXPECT_EQ(kept.strings["Caption"], "design");
  EXPECT_EQ(memo.lists["Lines"], "a\r\nb");

  FakeComponent tagged("MainForm", 999);
  tagged.strings = {{"Caption", "mine"}};
  FakeComponent tray("ExitTray");
  tray.strings = {{"Caption", "x"}};
  tagged.owned = {&tray};
  // Tag 999 on the form keeps its own caption, but its components are still translated.
  TranslateForm(tagged);
  EXPECT_EQ(tagged.strings["Caption"], "mine");
  EXPECT_EQ(tray.strings["Caption"], "Exit") << "components of a 999 form are still translated";
}
