#pragma once
// The text table: every user-visible text is looked up by key with the code's English text as
// the fallback, then the macros ("%BRAND%", "%NEWLINE%", ...) are replaced.
//
// LoadLanguage and AddMacro run on the main thread during start-up, before worker threads
// exist; afterwards Translate is called from any thread and only reads.
#include <string>
#include <vector>

namespace varnel {

// Loads the section of a language from the embedded resource resourceName (fileName empty)
// or from a text file of the same format. A language missing from "[Languages]" falls back
// to "en". True when the section has at least one entry.
bool LoadLanguage(const std::string& language, const std::string& fileName,
                  const std::string& resourceName);
// The selected language code.
std::string CurrentLanguage();
// Text for key (first entry, ASCII case ignored) or the default, with macros replaced.
std::string Translate(const std::string& key, const std::string& defaultText);
// Appends a macro given as "NAME=value".
void AddMacro(const std::string& entry);
// Empties the table and the macros (tests).
void ClearTranslations();

// A toolkit-neutral view of a form or control for TranslateForm. Property kinds follow the
// design: plain strings and string lists (whose text joins lines with line breaks).
class ITranslatable {
 public:
  enum class PropertyKind { None, String, StringList };
  virtual ~ITranslatable() = default;
  virtual std::string Name() const = 0;
  virtual int Tag() const = 0;
  virtual PropertyKind KindOf(const std::string& property) const = 0;
  // For string lists: the lines joined by "\r\n".
  virtual std::string GetText(const std::string& property) const = 0;
  // For string lists: line breaks in value make separate lines.
  virtual void SetText(const std::string& property, const std::string& value) = 0;
  // Components the form owns, in the form's component order (empty for controls).
  virtual std::vector<ITranslatable*> OwnedComponents() = 0;
};

constexpr int kNoTranslateTag = 999;

void TranslateForm(ITranslatable& form);
void TranslateProperty(ITranslatable& component, const std::string& property,
                       const std::string& key);

}  // namespace varnel
