#include "refservice/RefProtocol.h"

#include <charconv>

#include "core/TypesUnit.h"
#include "platform/Unicode.h"
#include "protocol/ProtocolU.h"
#include "protocol/XMLU.h"

namespace varnel::ref {

namespace {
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
          if (ec == std::errc() && p == e.data() + e.size() && v > 0 && v < 0x10000) c = static_cast<char16_t>(v);
        } else {
          for (int k = 0; k < 96; ++k)
            if (e == kEntities[k]) c = static_cast<char16_t>(160 + k);
        }
        if (c) {
          out += c;
          i = semi;
          continue;
        }
      }
    }
    out += static_cast<char16_t>(static_cast<unsigned char>(text[i]));
  }
  return Utf16ToUtf8(out);
}

bool ParseServerPath(const std::string& raw, std::vector<std::string>& parts) {
  parts.clear();
  std::string path = HtmlUnescape(raw);
  const std::string prefix = std::string(kStorageName) + "\\";
  if (path.size() < prefix.size() || !SameTextAscii(path.substr(0, prefix.size()), prefix)) return false;
  std::string rest = path.substr(prefix.size());
  if (rest.empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t end = rest.find('\\', start);
    std::string part = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos ||
        part.find('\0') != std::string::npos || part.size() > 255 || !IsValidUtf8(part))
      return false;
    parts.push_back(part);
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

std::string XmlAnswer(const std::string& element,
                      const std::vector<std::pair<std::string, std::string>>& attrs,
                      const std::string& inner) {
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<" + element;
  for (const auto& [k, v] : attrs) out += " " + k + "=\"" + XMLEscape(v, false) + "\"";
  if (inner.empty()) return out + "/>";
  return out + ">" + inner + "</" + element + ">";
}

std::string ListingText(const std::vector<TItem>& folders, const std::vector<TItem>& files) {
  std::string out = "[FOLDERS]\r\n";
  for (const auto& f : folders) {
    out += std::to_string(f.id) + "\t" + AttrsToLetters(f.attrs) + "\t" + FormatServerTime(f.created) +
           "\t" + std::to_string(f.parentId) + "\t" + f.name + "\r\n";
  }
  out += "[FILES]\r\n";
  for (const auto& f : files) {
    out += std::to_string(f.size) + "\t" + f.md5 + "\t" + AttrsToLetters(f.attrs) + "\t" +
           FormatServerTime(f.created) + "\t" + FormatServerTime(f.modified) + "\t" +
           FormatServerTime(f.serverTime) + "\t" + std::to_string(f.parentId) + "\t" + f.name + "\r\n";
  }
  return out + "[END]\r\n";
}

std::string FreeName(TRefStore& store, int64_t folderId, const std::string& name) {
  auto dot = name.rfind('.');
  std::string base = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  for (int n = 1;; ++n) {
    std::string candidate = base + " (" + std::to_string(n) + ")" + ext;
    if (!store.Child(folderId, candidate)) return candidate;
  }
}

}  // namespace varnel::ref
