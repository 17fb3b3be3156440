#pragma once
#include "sync/SyncManagerUnit.h"

namespace varnel::test {

// Passes and listing checks a few times a second, so that a test sees a change soon.
inline TSyncManager::TOptions FastSyncOptions() {
  TSyncManager::TOptions o;
  o.SyncCheck.IntervalMs = 200;
  o.ListingCheckPeriodMs = 300;
  o.ListingMinFetchIntervalMs = 300;
  o.ListingMaxFetchIntervalMs = 600;
  return o;
}

}  // namespace varnel::test
