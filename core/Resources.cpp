/*
 * Looks up an embedded resource by name, ignoring ASCII case, in a table that ends at a null name.
 */
#include "core/Resources.h"

#include "platform/Unicode.h"

namespace varnel {

std::optional<std::string_view> FindResource(std::string_view name) {
  for (const auto* e = detail::kResourceEntries; e->name; ++e) {
    if (SameTextAscii(e->name, name)) return e->data;
  }
  return std::nullopt;
}

}  // namespace varnel
