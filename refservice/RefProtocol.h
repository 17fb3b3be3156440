#pragma once
// Helpers of the reference service's side of the protocol: parameter values, server paths,
// XML answers and the text listing.
#include <optional>
#include <string>
#include <vector>

#include "refservice/RefStore.h"

namespace varnel::ref {

// Undoes HTMLEscape: &quot; &amp; &lt; &gt;, the Latin-1 entity names and &#N; (as UTF-8).
std::string HtmlUnescape(const std::string& text);

// "DEFAULT:\a\b" into its components; false when the form is wrong or a component is empty,
// "." or "..", holds "/" or NUL, is not UTF-8 or is longer than 255 bytes.
bool ParseServerPath(const std::string& path, std::vector<std::string>& parts);

// An answer element with attributes (values escaped) and optional inner XML.
std::string XmlAnswer(const std::string& element,
                      const std::vector<std::pair<std::string, std::string>>& attrs,
                      const std::string& inner = {});

// The text listing of the given folders (parents first) and files.
std::string ListingText(const std::vector<TItem>& folders, const std::vector<TItem>& files);

// A free name in the folder for a copy: "name (n).ext".
std::string FreeName(TRefStore& store, int64_t folderId, const std::string& name);

}  // namespace varnel::ref
