/*
 * Helpers that turn request parameters into server names and build the text the service sends
 * back. HtmlUnescape decodes entities through a UTF-16 buffer and returns UTF-8. ParseServerPath
 * runs it on a raw path, strips the storage prefix and checks each component with IsCarriableName,
 * which round-trips a name through the local-name conversion. LogSafe, XmlAnswer and ListingText
 * format output, and FreeName asks the store for an unused copy name. The only shared data is the
 * read-only entity table.
 */
#include "refservice/RefProtocol.h"

#include <charconv>

#include "core/TypesUnit.h"
#include "platform/Unicode.h"
#include "protocol/ProtocolU.h"
#include "protocol/XMLU.h"

namespace varnel::ref {

namespace {
// Entry k stands for code point 160 + k, so "nbsp" is U+00A0 and the 96th, "yuml", is U+00FF.
const char* const kEntities[96] = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",
    "copy",   "ordf",   "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn",
    "sup2",   "sup3",   "acute",  "micro",  "para",   "middot", "cedil",  "sup1",   "ordm",
    "raquo",  "frac14", "frac12", "frac34", "iquest", "Agrave", "Aacute", "Acirc",  "Atilde",
    "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",   "Igrave",
    "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde",
    "Ouml",   "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",
    "szlig",  "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil",
    "egrave", "eacute", "ecirc",  "euml",   "igrave", "iacute", "icirc",  "iuml",   "eth",
    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide", "oslash", "ugrave",
    "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};
}  // namespace

std::string HtmlUnescape(const std::string& text) {
  std::u16string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&') {
      size_t semi = text.find(';', i);
      // The name between '&' and ';' may hold at most 9 characters; a farther or missing ';'
      // leaves the '&' as plain text.
      if (semi != std::string::npos && semi - i <= 10) {
        std::string e = text.substr(i + 1, semi - i - 1);
        char16_t c = 0;
        if (e == "quot") c = '"';
        else if (e == "amp") c = '&';
        else if (e == "lt") c = '<';
        else if (e == "gt") c = '>';
        else if (!e.empty() && e[0] == '#') {
          unsigned v = 0;
          auto [p, ec] = std::from_chars(e.data() + 1, e.data() + e.size(), v);
          // The number must fill the whole name, be nonzero and fit one UTF-16 unit; "&#0;",
          // "&#65536;" and "&#x41;" stay literal.
          if (ec == std::errc() && p == e.data() + e.size() && v > 0 && v < 0x10000) c = static_cast<char16_t>(v);
        } else {
          for (int k = 0; k < 96; ++k)
            if (e == kEntities[k]) c = static_cast<char16_t>(160 + k);
        }
        // An unknown name leaves c at 0, so only the '&' is copied and the scan goes on at the
        // next byte.
        if (c) {
          out += c;
          i = semi;
          continue;
        }
      }
    }
    // Each byte becomes a code unit of the same value, so bytes from 0x80 up are read as Latin-1
    // characters.
    out += static_cast<char16_t>(static_cast<unsigned char>(text[i]));
  }
  return Utf16ToUtf8(out);
}

bool ParseServerPath(const std::string& raw, std::vector<std::string>& parts) {
  parts.clear();
  std::string path = HtmlUnescape(raw);
  const std::string prefix = std::string(kStorageName) + "\\";
  // The prefix is compared without ASCII case, so "default\" also matches.
  if (path.size() < prefix.size() || !SameTextAscii(path.substr(0, prefix.size()), prefix)) return false;
  std::string rest = path.substr(prefix.size());
  // The storage root alone gives no components and succeeds.
  if (rest.empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t end = rest.find('\\', start);
    std::string part = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty component, from a doubled or trailing backslash, fails here.
    if (!IsCarriableName(part)) return false;
    parts.push_back(part);
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

bool IsCarriableName(const std::string& name) {
  if (name.empty() || name.size() > 255 || !IsValidUtf8(name)) return false;
  for (unsigned char c : name)
    if (c < 32 || c == 127 || c == '/') return false;
  std::string local = ServerToLocalName(name);
  if (local == "." || local == ".." || local.find_first_of("\\/") != std::string::npos) return false;
  // Hex digits may come back in the other case; the service compares names without case anyway.
  return SameTextAscii(LocalToServerName(local), name);
}

std::string LogSafe(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto escape = [&](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 32 || c == 127) escape(c);
      else out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The lead byte gives the sequence length; a stray continuation byte (0x80..0xBF) gets 1 and
    // is escaped.
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    std::string_view seq = text.substr(i, n);
    // U+0080..U+009F are the C1 controls; some terminals act on them as they act on ESC.
    bool c1 = n == 2 && c == 0xC2 && seq.size() == 2 && static_cast<unsigned char>(seq[1]) < 0xA0;
    // A truncated or invalid sequence escapes its lead byte alone, and the next byte is checked
    // afresh.
    if (n == 1 || seq.size() < n || !IsValidUtf8(seq) || c1) {
      escape(c);
      ++i;
      continue;
    }
    out.append(seq);
    i += n;
  }
  return out;
}

std::string XmlAnswer(const std::string& element,
                      const std::vector<std::pair<std::string, std::string>>& attrs,
                      const std::string& inner) {
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<" + element;
  // Only values are escaped; element and attribute names go out as given.
  for (const auto& [k, v] : attrs) out += " " + k + "=\"" + XMLEscapeText(v) + "\"";
  // With no inner XML the element closes itself, as in <X Status="OK"/>.
  if (inner.empty()) return out + "/>";
  return out + ">" + inner + "</" + element + ">";
}

namespace {
// Names are checked when they come in; one stored before that check may still hold a TAB or a
// line break, which would split or end the listing. Such a byte goes out in the server's own
// escape form, which the client reads as the same character.
std::string ListingName(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    // A TAB (9) becomes "?09" and DEL becomes "?7F".
    if (c < 32 || c == 127) {
      out += '?';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}
}  // namespace

std::string ListingText(const std::vector<TItem>& folders, const std::vector<TItem>& files) {
  // Each section line is tab-separated: a folder gives id, attributes, created time, parent and
  // name; a file gives size, digest, attributes, three times, parent and name.
  std::string out = "[FOLDERS]\r\n";
  for (const auto& f : folders) {
    out += std::to_string(f.id) + "\t" + AttrsToLetters(f.attrs) + "\t" + FormatServerTime(f.created) +
           "\t" + std::to_string(f.parentId) + "\t" + ListingName(f.name) + "\r\n";
  }
  out += "[FILES]\r\n";
  for (const auto& f : files) {
    out += std::to_string(f.size) + "\t" + f.md5 + "\t" + AttrsToLetters(f.attrs) + "\t" +
           FormatServerTime(f.created) + "\t" + FormatServerTime(f.modified) + "\t" +
           FormatServerTime(f.serverTime) + "\t" + std::to_string(f.parentId) + "\t" + ListingName(f.name) + "\r\n";
  }
  return out + "[END]\r\n";
}

std::string FreeName(TRefStore& store, int64_t folderId, const std::string& name) {
  auto dot = name.rfind('.');
  // A leading dot is not an extension, so ".cfg" yields ".cfg (1)" while "a.txt" yields "a
  // (1).txt".
  std::string base = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  // Numbers are tried from 1 up, one store lookup each, until a name is free.
  for (int n = 1;; ++n) {
    std::string candidate = base + " (" + std::to_string(n) + ")" + ext;
    if (!store.Child(folderId, candidate)) return candidate;
  }
}

}  // namespace varnel::ref
