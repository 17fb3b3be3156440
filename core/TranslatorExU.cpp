/*
 * Keeps one process-wide text table and macro list, and uses them to translate keys and form
 * properties. LoadLanguage reads an INI-style resource or file, picks the language code listed
 * under "[Languages]" and copies that language's section into the table. Translate looks a key up
 * there and then expands the macros. TranslateForm builds keys from form and component names and
 * writes the translated texts back through ITranslatable.
 */
#include "core/TranslatorExU.h"

#include <sstream>
#include <utility>

#include "core/Resources.h"
#include "platform/FileUtil.h"
#include "platform/Unicode.h"

namespace varnel {

namespace {

struct TranslatorState {
  std::vector<std::pair<std::string, std::string>> texts;  // selected section, file order
  std::vector<std::string> macros;                         // "NAME=value", added order
  std::string language = "en";
};

TranslatorState& State() {
  // Allocated once and never freed.
  static TranslatorState* state = new TranslatorState;
  return *state;
}

std::string TrimSpaces(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

using Ini = std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>;

Ini ParseIni(const std::string& text) {
  Ini ini;
  std::istringstream in(text);
  std::string raw;
  while (std::getline(in, raw)) {
    std::string line = TrimSpaces(raw);
    // Blank lines and lines starting with ';' are skipped as comments.
    if (line.empty() || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      ini.push_back({line.substr(1, line.size() - 2), {}});
      continue;
    }
    auto eq = line.find('=');
    // Lines without '=' and entries before the first section header are dropped; the rest keep
    // file order, duplicates included.
    if (eq == std::string::npos || ini.empty()) continue;
    ini.back().second.emplace_back(TrimSpaces(line.substr(0, eq)), TrimSpaces(line.substr(eq + 1)));
  }
  return ini;
}

const std::vector<std::pair<std::string, std::string>>* Section(const Ini& ini,
                                                                const std::string& name) {
  for (const auto& s : ini)
    if (SameTextAscii(s.first, name)) return &s.second;
  return nullptr;
}


}  // namespace

bool LoadLanguage(const std::string& language, const std::string& fileName,
                  const std::string& resourceName) {
  TranslatorState& st = State();
  // The old table is cleared first, so a failed load leaves an empty table and "en" instead of the
  // previous language.
  st.texts.clear();
  st.language = "en";
  std::string data;
  if (!fileName.empty()) {
    if (!ReadWholeFile(fileName, data)) return false;
  } else {
    auto res = FindResource(resourceName);
    if (!res) return false;
    data.assign(*res);
  }
  Ini ini = ParseIni(data);
  if (const auto* langs = Section(ini, "Languages")) {
    for (const auto& [code, name] : *langs)
      if (SameTextAscii(code, language)) st.language = code;
  }
  // Section returns the first section whose name matches ignoring ASCII case, so an unlisted
  // language falls back to the "[en]" section.
  if (const auto* texts = Section(ini, st.language)) st.texts = *texts;
  return !st.texts.empty();
}

std::string CurrentLanguage() { return State().language; }

std::string Translate(const std::string& key, const std::string& defaultText) {
  const TranslatorState& st = State();
  std::string text = defaultText;
  for (const auto& [k, v] : st.texts) {
    // Only the first matching key counts; later duplicates are never reached.
    if (SameTextAscii(k, key)) {
      text = v;
      break;
    }
  }
  for (const auto& macro : st.macros) {
    auto eq = macro.find('=');
    if (eq == std::string::npos) continue;
    // Macros apply in added order, each over the result of the one before; "NAME=X" turns "%name%"
    // into "X".
    ReplaceAllNoCase(text, "%" + macro.substr(0, eq) + "%", macro.substr(eq + 1));
  }
  return text;
}

void AddMacro(const std::string& entry) { State().macros.push_back(entry); }

void ClearTranslations() {
  State().texts.clear();
  State().macros.clear();
  State().language = "en";
}

void TranslateProperty(ITranslatable& component, const std::string& property,
                       const std::string& key) {
  // Only plain string properties; string lists are left untouched here.
  if (component.KindOf(property) != ITranslatable::PropertyKind::String) return;
  std::string value = component.GetText(property);
  // An empty text stays empty instead of taking the translation.
  if (!value.empty()) component.SetText(property, Translate(key, value));
}

void TranslateForm(ITranslatable& form) {
  const std::string f = form.Name();
  // Tag kNoTranslateTag on the form skips only its own caption and hint; its components are still
  // checked one by one.
  if (form.Tag() != kNoTranslateTag) {
    if (!form.GetText("Caption").empty()) TranslateProperty(form, "Caption", f + "_FormCaption");
    if (!form.GetText("Hint").empty()) TranslateProperty(form, "Hint", f + "_FormHint");
  }
  static const char* const kProperties[] = {"Caption", "Hint", "UnderCaption",
                                            "Text",    "Items", "Lines"};
  for (ITranslatable* c : form.OwnedComponents()) {
    if (!c || c->Tag() == kNoTranslateTag) continue;
    for (const char* p : kProperties) {
      auto kind = c->KindOf(p);
      if (kind == ITranslatable::PropertyKind::None) continue;
      std::string key = f + "_" + c->Name();
      // Caption keys carry no property suffix: component "OkBtn" on form "Main" gives "Main_OkBtn"
      // for Caption and "Main_OkBtn_Hint" for Hint.
      if (std::string(p) != "Caption") key += std::string("_") + p;
      std::string value = c->GetText(p);
      if (value.empty()) continue;
      // Unlike TranslateProperty, this loop also translates string-list properties, as their
      // joined text.
      c->SetText(p, Translate(key, value));
    }
  }
}

}  // namespace varnel
