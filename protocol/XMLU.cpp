/*
 * Builds a tree of TXMLTag elements from XML text and supplies the escape functions for messages
 * and answers. TXML::Load resets the parser and calls Parse. Parse walks the input with one shared
 * cursor, pos_, and recurses once per open element, so each nested call returns after consuming
 * its element's end tag. Each tag owns its children and attributes. TagByName and FindNext share a
 * per-tag search position: a search continues on that tag and restarts at the next TagByName.
 * Element text and attribute names and values pass through XMLUnescape while parsing.
 */
#include "protocol/XMLU.h"

#include <charconv>

#include "platform/Unicode.h"

namespace varnel {

TXMLTag* TXMLTag::Tag(int index) {
  if (index < 0 || index >= ChildCount()) return nullptr;
  return children_[static_cast<size_t>(index)].get();
}

// Resetting searchPos_ means any interleaved TagByName on the same tag restarts a search in
// progress.
TXMLTag* TXMLTag::TagByName(const std::string& name) {
  searchName_ = name;
  searchPos_ = 0;
  return FindNext();
}

// Continues after the last match; names compare with ASCII case ignored, so "Item" finds "ITEM".
TXMLTag* TXMLTag::FindNext() {
  while (searchPos_ < children_.size()) {
    TXMLTag* c = children_[searchPos_++].get();
    if (SameTextAscii(c->name_, searchName_)) return c;
  }
  return nullptr;
}

int TXMLTag::AttribIDByName(const std::string& name) const {
  for (size_t i = 0; i < attributes_.size(); ++i)
    if (SameTextAscii(attributes_[i].first, name)) return static_cast<int>(i);
  return -1;
}

std::string TXMLTag::AttribValue(const std::string& name) const {
  int i = AttribIDByName(name);
  return i < 0 ? std::string() : attributes_[static_cast<size_t>(i)].second;
}

// An existing name keeps its position and original spelling; only its value changes.
void TXMLTag::SetAttribValue(const std::string& name, const std::string& value) {
  int i = AttribIDByName(name);
  if (i < 0) attributes_.emplace_back(name, value);
  else attributes_[static_cast<size_t>(i)].second = value;
}

TXMLTag* TXMLTag::AddChild(const std::string& name, const std::string& attrName,
                           const std::string& attrValue) {
  children_.push_back(std::make_unique<TXMLTag>(name, this));
  TXMLTag* child = children_.back().get();
  // The attribute is set only when both name and value are non-empty.
  if (!attrName.empty() && !attrValue.empty()) child->SetAttribValue(attrName, attrValue);
  return child;
}

// Each call replaces the whole tree and clears the errors, so tags taken from an earlier Load are
// destroyed.
void TXML::Load(const std::string& text) {
  input_ = text;
  root_ = std::make_unique<TXMLTag>();
  errors_.clear();
  pos_ = 0;
  try {
    Parse(*root_, 0);
  } catch (...) {
    errors_.push_back("Parser: Unknown Exception");
  }
}

namespace {
std::string TrimBlanks(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  return s.substr(b, e - b);
}
}  // namespace

// Nesting deeper than this is not parsed further: a hostile answer must not exhaust the stack.
constexpr int kMaxDepth = 256;

void TXML::Parse(TXMLTag& element, int depth) {
  const std::string& in = input_;
  // Each pass handles one markup item at this level: text up to "<", then an end tag (return), a
  // declaration, or a child start tag with its attributes.
  for (;;) {
    if (pos_ >= in.size()) return;
    size_t textStart = pos_;
    // Step 2: scan for "<", passing CDATA sections and comments.
    for (;;) {
      if (pos_ >= in.size()) return;
      if (in[pos_] != '<') {
        ++pos_;
        continue;
      }
      // CDATA replaces the element's text, so with several sections the last one wins; an
      // unterminated section takes the rest of the input.
      if (in.compare(pos_, 9, "<![CDATA[") == 0) {
        size_t end = in.find("]]>", pos_ + 9);
        if (end == std::string::npos) {
          element.text_ = in.substr(pos_ + 9);
          element.isCData_ = true;
          pos_ = in.size();
          return;
        }
        element.text_ = in.substr(pos_ + 9, end - pos_ - 9);
        element.isCData_ = true;
        pos_ = end + 3;
        continue;
      }
      if (in.compare(pos_, 4, "<!--") == 0) {
        size_t end = in.find("-->", pos_ + 4);
        pos_ = end == std::string::npos ? in.size() : end + 3;
        continue;
      }
      break;
    }
    // Step 3: the first run of text before the first child.
    if (element.text_.empty() && element.children_.empty())
      element.text_ = XMLUnescape(TrimBlanks(in.substr(textStart, pos_ - textStart)));
    ++pos_;  // past "<"
    if (pos_ >= in.size()) return;
    bool declaration = false, endTag = false;
    // Declarations such as "<?xml ...?>" or "<!DOCTYPE ...>" become childless tags: their
    // attributes are read, but no nested parse follows.
    if (in[pos_] == '!' || in[pos_] == '?') {
      declaration = true;
      ++pos_;
    } else if (in[pos_] == '/') {
      endTag = true;
      ++pos_;
    }
    // The name ends at CR, space, "/" or ">", so "<br/>" gives "br".
    size_t nameEnd = in.find_first_of("\r />", pos_);
    if (nameEnd == std::string::npos) return;
    std::string name = in.substr(pos_, nameEnd - pos_);
    pos_ = nameEnd;
    while (pos_ < in.size() && (in[pos_] == '\r' || in[pos_] == '\n')) ++pos_;
    // A mismatched end-tag name is only recorded, and parsing still goes up one level; ++pos_
    // steps over the character after the name.
    if (endTag) {
      ++pos_;
      if (name != element.name_)
        errors_.push_back("Invalid End Tag \"" + name + "\" shoud be \"" + element.name_ + "\"");
      return;
    }
    TXMLTag* child = element.AddChild(name);
    bool empty = false;
    for (;;) {
      while (pos_ < in.size() && (in[pos_] == '\t' || in[pos_] == '\n' || in[pos_] == '\r' || in[pos_] == ' ')) ++pos_;
      if (pos_ >= in.size()) return;
      // lastMark holds the last space or "/" before "=", so in a = "x" the name is "a"; any "/"
      // also marks the tag self-closed.
      size_t scanStart = pos_, lastMark = std::string::npos;
      while (pos_ < in.size() && in[pos_] != '=' && in[pos_] != '>') {
        if (in[pos_] == ' ' || in[pos_] == '/') lastMark = pos_;
        if (in[pos_] == '/') empty = true;
        ++pos_;
      }
      if (pos_ >= in.size()) return;
      if (in[pos_] == '>') {
        ++pos_;
        if (!empty && !declaration) {
          if (depth >= kMaxDepth) {
            errors_.push_back("Nesting too deep");
            pos_ = in.size();
            return;
          }
          // The child's Parse returns after its end tag, and this loop then continues with the
          // current element's following content.
          Parse(*child, depth + 1);
        }
        break;  // step 1 for the current element
      }
      // "=": an attribute.
      size_t nameStop = lastMark == std::string::npos ? pos_ : lastMark;
      std::string attrName = in.substr(scanStart, nameStop - scanStart);
      // Only double-quoted values are read.
      size_t q1 = in.find('"', pos_);
      if (q1 == std::string::npos) return;
      size_t q2 = in.find('"', q1 + 1);
      if (q2 == std::string::npos) return;
      child->attributes_.emplace_back(XMLUnescape(attrName), XMLUnescape(in.substr(q1 + 1, q2 - q1 - 1)));
      pos_ = q2 + 1;
    }
  }
}

std::string XMLUnescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    // At most four characters between "&" and ";": looking further would make a text full of
    // "&" quadratic.
    size_t semi = std::string_view(text).substr(i + 1, 5).find(';');
    semi = semi == std::string::npos ? semi : i + 1 + semi;
    if (semi == std::string::npos || semi - i - 1 > 4) {
      out += '&';
      continue;
    }
    std::string entity = text.substr(i, semi - i + 1);
    if (SameTextAscii(entity, "&lt;")) out += '<';
    else if (SameTextAscii(entity, "&gt;")) out += '>';
    else if (SameTextAscii(entity, "&amp;")) out += '&';
    else if (SameTextAscii(entity, "&apos;")) out += '\'';
    else if (SameTextAscii(entity, "&quot;")) out += '"';
    else {
      // The number starts two characters after "&": "&#65;" and "&#x41;" give "A", "&#300;" keeps
      // the low byte 44 (","), and unparsable text such as "&nbsp;" becomes one space.
      std::string number = entity.substr(2, entity.size() - 3);
      int base = 10;
      if (!number.empty() && (number[0] == 'x' || number[0] == 'X')) {
        base = 16;
        number.erase(0, 1);
      }
      unsigned value = 0;
      auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), value, base);
      bool ok = !number.empty() && ec == std::errc() && p == number.data() + number.size();
      out += ok ? static_cast<char>(value & 0xFF) : ' ';
    }
    i = semi;
  }
  return out;
}

std::string XMLEscapeText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        // A tab becomes "&#9;".
        if (c < 32 || c == 127) out += "&#" + std::to_string(c) + ";";
        else out += ch;
    }
  }
  return out;
}

std::string XMLEscape(const std::string& text, bool keepControls) {
  // Text is UTF-8: a multi-byte character is one character here, so only the C1 control
  // characters among them are written as references, never single bytes of a sequence.
  auto escapedControl = [](unsigned cp) {
    // Escaped codes are C0 controls, the double quote, DEL, and C1 controls other than U+0085.
    return cp < 32 || cp == 34 || cp == 127 || (cp >= 128 && cp <= 132) || (cp >= 134 && cp <= 159);
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // A valid sequence is copied whole. Only 2-byte sequences get a real code point; 3- and 4-byte
    // ones use 0x800, which is never escaped. Example: C2 80 gives 128, written "&#128;".
    if (c >= 0xC2 && c <= 0xF4) {
      size_t len = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      if (i + len <= text.size() && IsValidUtf8(std::string_view(text).substr(i, len))) {
        unsigned cp = len == 2 ? ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu) : 0x800;
        if (!keepControls && len == 2 && escapedControl(cp)) out += "&#" + std::to_string(cp) + ";";
        else out.append(text, i, len);
        i += len - 1;
        continue;
      }
    }
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') {
      // An "&" already followed by "#", "amp;", "lt;" or "gt;" in any case is kept, so "&AMP;"
      // stays, while "&quot;" becomes "&amp;quot;".
      std::string rest = AsciiLower(text.substr(i, 5));
      bool escaped = rest.rfind("&#", 0) == 0 || rest.rfind("&amp;", 0) == 0 ||
                     rest.rfind("&lt;", 0) == 0 || rest.rfind("&gt;", 0) == 0;
      out += escaped ? "&" : "&amp;";
    } else if (!keepControls && escapedControl(c)) {
      out += "&#" + std::to_string(c) + ";";
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace varnel
