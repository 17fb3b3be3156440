#pragma once
// Helpers the server file action units share; not for other units.
#include <string>

#include "core/TypesUnit.h"

namespace varnel::detail {

// A success word that changed the server ("NoSlot" stored nothing).
bool IsStoredAnswer(const std::string& status);

std::string ParentRel(const std::string& rel);
std::string JoinRel(const std::string& folder, const std::string& name);
std::string LastRelPart(const std::string& rel);
bool IsSafeServerName(const std::string& localName);
// The attributes an update sends: the server's without the deleted mark, the local bits on top.
TVLAttrs MergedAttrs(const TVLFile& file);

}  // namespace varnel::detail
