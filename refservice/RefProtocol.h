#pragma once
// Helpers of the reference service's side of the protocol: parameter values, server paths,
// XML answers and the text listing.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "refservice/RefStore.h"

namespace varnel::ref {

// Undoes HTMLEscape: &quot; &amp; &lt; &gt;, the Latin-1 entity names and &#N; (as UTF-8).
std::string HtmlUnescape(const std::string& text);

// "DEFAULT:\a\b" into its components; false when the form is wrong or a component is not a
// name the client can carry (IsCarriableName).
bool ParseServerPath(const std::string& path, std::vector<std::string>& parts);

// A server name the client can take as it is: UTF-8 of at most 255 bytes with no control
// character and no "/", which the client's name conversion turns into a local name and back
// into the same server name, and whose local form is not ".", ".." and holds no separator.
// A name such as "a?5Cb" would otherwise reach the client as a path "a\b", and "?2E?2E" as "..".
bool IsCarriableName(const std::string& name);

// A value for the service log: control characters (C0, DEL, C1) and bytes that are not UTF-8
// become "\xNN", so a request path cannot break lines or send terminal escapes.
std::string LogSafe(std::string_view text);

// An answer element with attributes and optional inner XML. Every value is escaped whole, so a
// name such as "x&amp;y.txt" reaches the client as it is.
std::string XmlAnswer(const std::string& element,
                      const std::vector<std::pair<std::string, std::string>>& attrs,
                      const std::string& inner = {});

// The text listing of the given folders (parents first) and files.
std::string ListingText(const std::vector<TItem>& folders, const std::vector<TItem>& files);

// A free name in the folder for a copy: "name (n).ext".
std::string FreeName(TRefStore& store, int64_t folderId, const std::string& name);

}  // namespace varnel::ref
