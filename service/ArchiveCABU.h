#pragma once
// TCABArchive: the CAB format of the archive layer, read through libmspack.
#include <memory>

#include "service/ArchiveU.h"

namespace varnel {

std::unique_ptr<TArchiveFrame> NewCABArchive();

}  // namespace varnel
