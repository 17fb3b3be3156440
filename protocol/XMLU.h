#pragma once
// A minimal, forgiving XML reader for the service's answers: a tree of elements with their
// attributes and text, names looked up without regard to case. It never throws; complaints go
// to an error list. Text is handled as UTF-8 bytes (this platform's 8-bit code page), so
// nothing is lost in conversion. One document per response; not shared between threads.
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace varnel {

class TXMLTag {
 public:
  explicit TXMLTag(std::string name = {}, TXMLTag* parent = nullptr)
      : name_(std::move(name)), parent_(parent) {}

  const std::string& Name() const { return name_; }
  TXMLTag* Parent() const { return parent_; }
  // Child at index, null when out of range.
  TXMLTag* Tag(int index);
  int ChildCount() const { return static_cast<int>(children_.size()); }
  // First child with that name (any case); starts a search that FindNext continues.
  TXMLTag* TagByName(const std::string& name);
  TXMLTag* FindNext();
  std::string AttribValue(const std::string& name) const;
  void SetAttribValue(const std::string& name, const std::string& value);
  int AttribIDByName(const std::string& name) const;
  const std::vector<std::pair<std::string, std::string>>& Attributes() const { return attributes_; }
  bool IsCData() const { return isCData_; }
  TXMLTag* AddChild(const std::string& name, const std::string& attrName = {},
                    const std::string& attrValue = {});

  // Text of the element; callable on null (answers empty).
  static std::string Text(const TXMLTag* tag) { return tag ? tag->text_ : std::string(); }
  std::string Text() const { return text_; }

 private:
  friend class TXML;
  std::string name_;
  std::string text_;
  std::vector<std::unique_ptr<TXMLTag>> children_;
  TXMLTag* parent_ = nullptr;
  std::vector<std::pair<std::string, std::string>> attributes_;
  std::string searchName_;
  size_t searchPos_ = 0;
  bool isCData_ = false;
};

class TXML {
 public:
  TXML() : root_(std::make_unique<TXMLTag>()) {}
  void Load(const std::string& text);
  TXMLTag* Root() { return root_.get(); }
  const std::vector<std::string>& Errors() const { return errors_; }

 private:
  void Parse(TXMLTag& element, int depth);
  std::string input_;
  size_t pos_ = 0;
  std::unique_ptr<TXMLTag> root_;
  std::vector<std::string> errors_;
};

std::string XMLUnescape(const std::string& text);
// The protocol's escape for the messages the client builds: an "&" that already starts "&#",
// "&amp;", "&lt;" or "&gt;" is copied unchanged, so it cannot carry such a text exactly.
std::string XMLEscape(const std::string& text, bool keepControls);
// Every "&", "<", ">", '"' and "'" escaped, control characters as "&#N;": for names and other
// free text in XML answers and attributes, which XMLUnescape (one pass) gives back exactly.
std::string XMLEscapeText(const std::string& text);

}  // namespace varnel
