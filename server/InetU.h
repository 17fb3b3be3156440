#pragma once
// URL and network helpers. Pure functions; any thread.
#include <string>

namespace varnel {

// True when a network interface other than loopback is up with an address, or a default
// route exists.
bool IsInternetConnected();
// The URL without everything up to its last "/" and from its first "?".
std::string URLFileName(const std::string& url);
// Percent-decoding of 8-bit text ("+" as a blank when asked).
std::string URLDecode(const std::string& text, bool plusAsSpace);
// Escapes free text for a parameter value: &quot; &amp; &lt; &gt;, the HTML 4.01 Latin-1
// entity names for 160..255 and &#N; for 128..159 and every code unit above 255.
std::string HTMLEscape(const std::string& text);
// The trimmed value of the first header of that name (any case) in a raw header block; empty
// when there is none.
std::string HeaderValue(const std::string& headers, const std::string& name);

}  // namespace varnel
