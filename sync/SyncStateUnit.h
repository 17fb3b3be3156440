#pragma once
// Look-alike: sync/SyncCheckUnit.h is the thread that walks the tree and calls these.
// Classification: the three sides of a record (local, synced, actual) become short letter codes,
// and two fixed tables, one for folders and one for files, name the one action that brings the
// sides together again. Pure functions of the record; any thread.
//
// A code is three letters in the order local, synced, actual. "0": absent on that side; "a"/"A":
// present and equal to the first present side; "b"/"B" a second version; "c"/"C" a third; "x":
// present but deleted on the server. Folders have one code (metadata); files a content code over
// 0ABC and a metadata code over 0abcx.
#include <string>
#include <string_view>

#include "core/TypesUnit.h"
#include "sync/ActionUnit.h"

namespace varnel {

// Empty when neither the local nor the actual side is known: nothing can be decided yet.
std::string BuildFolderCode(const TVLFolder& folder);
// Both empty when neither the local nor the actual side is known.
void BuildFileCodes(const TVLFile& file, std::string& contentCode, std::string& metadataCode);

// The tables alone. syncedValid settles the one code ("000") that the letters cannot: a row
// whose last agreement is recorded needs nothing, one without needs its synced side written.
// akUnknown for a code the tables do not hold.
TVLActionKind FolderActionForCode(std::string_view code, bool syncedValid);
TVLActionKind FileActionForCodes(std::string_view contentCode, std::string_view metadataCode,
                                 bool syncedValid);

// Build, look up and log ("SYNCCHCK", level 1; level 3 with "Error" for a code the table lacks).
// An empty code answers akNone.
TVLActionKind GetFolderSyncAction(const TVLFolder& folder, std::string& code);
TVLActionKind GetFileSyncAction(const TVLFile& file, std::string& contentCode,
                                std::string& metadataCode);

}  // namespace varnel
