/*
 * Helpers for network state, URLs, HTML escaping and raw HTTP headers, each a free function with
 * no state shared between calls. Connectivity is judged first from the interface list and then
 * from the kernel's routing table. URL decoding and escaping work on characters, escaping by
 * UTF-16 code unit. Header lookup scans a raw header block line by line.
 */
#include "server/InetU.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <fstream>
#include <sstream>

#include "platform/Unicode.h"

namespace varnel {

namespace {
// Entity names for code units 160 through 255, indexed by the code unit minus 160; HTMLEscape
// reads no other range from it.
const char* const kLatin1Entities[96] = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",
    "uml",    "copy",   "ordf",   "laquo",  "not",    "shy",    "reg",    "macr",
    "deg",    "plusmn", "sup2",   "sup3",   "acute",  "micro",  "para",   "middot",
    "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12", "frac34", "iquest",
    "Agrave", "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil",
    "Egrave", "Eacute", "Ecirc",  "Euml",   "Igrave", "Iacute", "Icirc",  "Iuml",
    "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",   "times",
    "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",  "szlig",
    "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil",
    "egrave", "eacute", "ecirc",  "euml",   "igrave", "iacute", "icirc",  "iuml",
    "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide",
    "oslash", "ugrave", "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};

// The value of one hex digit in either case, or -1 when the character is not one, so that a bad
// escape can be told apart from "%00".
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool IsInternetConnected() {
  ifaddrs* list = nullptr;
  bool up = false;
  // Any interface that is up, has an address and is not loopback is enough; when the list cannot
  // be read, the routing table decides alone.
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a; a = a->ifa_next)
      if (a->ifa_addr && (a->ifa_flags & IFF_UP) && !(a->ifa_flags & IFF_LOOPBACK)) up = true;
    ::freeifaddrs(list);
  }
  if (up) return true;
  // The first line of the table is its heading and is skipped; a row with the all-zero destination
  // field is a default route. When the file cannot be opened the loop reads nothing and the answer
  // is false.
  std::ifstream routes("/proc/net/route");
  std::string line;
  std::getline(routes, line);
  while (std::getline(routes, line))
    if (line.find("\t00000000\t") != std::string::npos) return true;
  return false;
}

std::string URLFileName(const std::string& url) {
  std::string s = url.substr(0, url.find('?'));
  auto slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

std::string URLDecode(const std::string& text, bool plusAsSpace) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Example: "ab%4" stops at the "%", so "ab" is returned.
      if (i + 2 >= text.size()) break;  // fewer than two characters follow: the rest goes
      int hi = Hex(text[i + 1]), lo = Hex(text[i + 2]);
      // Example: "%41" gives "A"; "%4G" is kept as the three characters "%4G", and either way the
      // two digits are stepped over.
      if (hi >= 0 && lo >= 0) out += static_cast<char>(hi * 16 + lo);
      else out.append(text, i, 3);
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string HTMLEscape(const std::string& text) {
  std::string out;
  // The text is walked as UTF-16, so a character above the 16-bit range comes out as two &#N;
  // entities, one for each surrogate.
  for (char16_t c : Utf8ToUtf16(text)) {
    if (c == '"') out += "&quot;";
    else if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c >= 160 && c <= 255) out += std::string("&") + kLatin1Entities[c - 160] + ";";
    else if (c < 128) out += static_cast<char>(c);
    else out += "&#" + std::to_string(static_cast<unsigned>(c)) + ";";
  }
  return out;
}

std::string HeaderValue(const std::string& headers, const std::string& name) {
  std::istringstream in(headers);
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    // The name is matched without regard to ASCII case, and lines without a colon, such as the
    // status line, are passed over; only the first match counts.
    if (colon == std::string::npos || !SameTextAscii(line.substr(0, colon), name)) continue;
    std::string v = line.substr(colon + 1);
    // Example: "Content-Type:  text/plain\r" gives "text/plain"; a value made only of blanks gives
    // an empty string.
    size_t b = v.find_first_not_of(" \t"), e = v.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
  }
  return {};
}

}  // namespace varnel
