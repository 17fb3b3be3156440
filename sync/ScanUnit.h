#pragma once
// Look-alike: core/FSScanUnit.h is the file access it reads with; sync/DirScannerU.h is the watcher.
// The local side of the records: scan threads reconcile what the disk holds with the
// database, MD5 threads compute digests of files whose content changed.
//
// TVLScanThread takes requests from its queue (one item, one folder, a folder's content, a
// whole tree) and writes what it finds through the database manager, one batch per request
// (a long folder pass may end its batch and go on in a new one).
// TMD5Thread digests queued file records and hands them back in batches. Producers on other
// threads call Enqueue, AddFile and CancelFile; each thread's queue is guarded by its lock,
// which is never held while the disk or the database is used.
//
// Names that cannot be carried (a backslash, invalid UTF-8), the second of two names that
// differ only in case, and links and special files are never synced; they are entered in the
// error list as errors of the folder's content and logged.
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/TypesUnit.h"
#include "store/DBManagerUnit.h"
#include "core/ThreadUnit.h"

namespace varnel {

class TVLDatabase;
struct TFSItemInfo;

// The error list's id for an item that has no record (a name that cannot be carried, a case
// twin, a link): negative and derived from the full path, apart from every record and from
// each other. Entered as a file entry.
int32_t NotCarriedErrorId(const std::string& fullPath);

// MD5 of bytes as 32 upper-case hex digits.
std::string MD5Text(const unsigned char digest[16]);

enum TScanKind : uint8_t {
  skItem = 0,
  skFile = 1,
  skFolder = 2,
  skFolderContent = 3,
  skFolderContentRecurse = 4,
};
const char* ScanKindName(TScanKind kind);

class TVLScanThread : public TVLThread {
 public:
  // rootPath: the storage folder (POSIX). The thread owns db, its own connection.
  TVLScanThread(TVLDBManager& manager, bool notifyOnEnd, const std::string& rootPath,
                std::unique_ptr<TVLDatabase> db);
  ~TVLScanThread() override;

  // Puts the path into the form of its kind; at the head without a duplicate test, at the end
  // only when the same path (any case) and kind is not queued. True when added.
  bool Enqueue(const std::string& fullPath, TScanKind kind, bool atFront);
  // Reads the record's path through a connection of its own (the thread's connection belongs
  // to the thread), then Enqueue. False when the record is not found.
  bool EnqueueById(int32_t id, TScanKind kind, bool atFront);
  // True when fullPath is a case twin that the scan keeps out: another item of its folder,
  // equal but for case, is the one on record and still exists. Any thread (the watcher asks
  // before it watches a folder).
  bool IsCaseTwin(const std::string& fullPath);
  // Empties the queue, aborts the running request and waits until the thread is idle.
  void ClearAndWait();
  bool IsBusy();
  int Pending();
  std::string StatusText(const std::string& prefix);
  bool Failed();
  std::string LastError();
  // The queued requests, head first (for tests and diagnostics).
  std::vector<std::pair<std::string, TScanKind>> QueueSnapshot();

  // How long a batch of the fast mode (low priority, not throttled) may stay open while work
  // waits: long enough that its commit costs little next to its rows, short enough that other
  // writers and the views notified at its end wait no longer than for a gentle batch of 51
  // changes with its pauses. Set before Start (tests change it).
  std::chrono::milliseconds FastBatchTime{100};

 protected:
  void Execute() override;

 private:
  struct TRequest {
    std::string path;
    TScanKind kind;
    bool atFront = false;
  };
  static std::string NormalisePath(const std::string& path, TScanKind kind);
  enum TTake { tkNone, tkTaken, tkRefused };
  // Takes the head of the queue (tkRefused: a path outside the storage folder, recorded as
  // the request's failure). sameBatch: not a request that was put at the head.
  TTake TakeRequest(TRequest& request, std::string& parentRel, bool sameBatch);
  // The fast mode's batch has been open long enough to end it where work waits.
  bool FastBatchDue() const;
  // A file request whose record already says what the disk says: nothing to write.
  bool AlreadyRecorded(const TRequest& request, const std::string& parentRel);
  // A recorded name gone from the disk but there in one other case (a case-only rename whose
  // new name is not read yet): the other name is read instead of recording a removal, which a
  // pass in between could take for a delete here.
  bool ReadOtherCase(const TRequest& request);
  // batch: the request's batch; a long folder pass may commit it and go on in a new one.
  void Process(const TRequest& request, const std::string& parentRel, TDBBatch& batch);
  enum TResolved { rsOk, rsFailed, rsExcluded };
  // rsExcluded: a folder on the way cannot be carried (reported once); nothing was written
  // below it.
  TResolved ResolveFolder(const std::string& relPath, bool mustExist, int32_t& id, bool& sync);
  // A component of the request's path above its own item that cannot be carried (reported).
  bool ExcludedOnTheWay(const TRequest& request);
  void ReconcileContent(const TRequest& request, const std::string& relPath, int32_t folderId,
                        bool folderSync);
  // Splits a listing into what can be carried and reports the rest.
  void FilterEntries(std::vector<TFSItemInfo>& items, const std::vector<std::string>& skipped,
                     const std::string& relPath, int32_t folderId);
  bool SingleItemClash(TVLDatabase& db, const std::string& fullPath, const std::string& relPath);
  void ReportFailure(const TRequest& request, const std::string& relPath, const std::string& text);
  // Queues again the requests of a batch that did not commit (each a few times at most) and
  // answers how long to pause before the next batch.
  int RetryLater(const std::vector<TRequest>& requests, uint64_t generation);
  void ReportNotCarried(const std::string& relPath, int32_t folderId, const std::string& name,
                        const std::string& reason);

  TVLDBManager& manager_;
  bool notifyOnEnd_;
  std::unique_ptr<TVLDatabase> db_;
  // The callers' connection for EnqueueById, guarded by lookupLock_ (callers of any thread).
  std::mutex lookupLock_;
  std::unique_ptr<TVLDatabase> lookupDb_;
  static std::string QueueKey(const std::string& path, TScanKind kind);
  void Dequeued(const TRequest& request);
  // Guarded by lock_. queued_ counts the queued requests by lower-cased path and kind, so the
  // duplicate test of a long queue does not walk it.
  std::deque<TRequest> queue_;
  std::unordered_map<std::string, int> queued_;
  std::atomic<int> pending_{0};
  // How many of the queued requests were put at the head (changes the watcher heard, the
  // user's own requests): a long pass gives way to these.
  std::atomic<int> atFront_{0};
  // True from the moment a request leaves the queue until its batch has ended; written under
  // lock_, so IsBusy never sees the request in neither place.
  std::atomic<bool> busy_{false};
  // Scan thread only. A recursive folder pass that gives way to a request at the head (or
  // in the gentle mode) is listed again later; the sub-folders it already queued are
  // remembered here (by request key) so each is queued once per sweep. A cleared queue
  // (clearGeneration_ moves on) invalidates the entries.
  struct TReached {
    uint64_t generation = 0;
    std::unordered_set<std::string> paths;
  };
  std::unordered_map<std::string, TReached> reachedByYieldedPass_;
  std::atomic<uint64_t> clearGeneration_{0};
  // Scan thread only: folders reconciled in full in the open batch, marked when it commits.
  std::vector<int32_t> scannedInBatch_;
  // Scan thread only: when the open batch began.
  std::chrono::steady_clock::time_point batchStart_;
  // Scan thread only: the pause after a batch that did not commit, doubled by each such batch
  // in a row.
  static constexpr int kFirstRetryPauseMs = 50, kLastRetryPauseMs = 5000, kMaxRetries = 3;
  int retryPauseMs_ = kFirstRetryPauseMs;
  // Scan thread only: the tries of each request whose batch did not commit, until one commits.
  std::unordered_map<std::string, int> retries_;
  bool failed_ = false;
  std::string lastError_;
};

// How many files a digest worker holds at most, queued and digested together; AddFile refuses
// a new one beyond (false).
inline constexpr size_t kMaxQueuedDigests = 2000;

class TMD5Thread : public TVLThread {
 public:
  TMD5Thread(TVLDBManager& manager, const std::string& rootPath, std::unique_ptr<TVLDatabase> db);
  ~TMD5Thread() override;

  // A file of size 0 is not queued: it goes to the results at once with the digest of no bytes.
  bool AddFile(const TVLFile& file);
  bool CancelFile(const TVLFile& file);
  int QueuedCount(const std::string& prefix);
  int ResultCount(const std::string& prefix);
  bool TakeResults(std::vector<TVLFile>& results, int maxCount);
  int Pending() const { return pending_; }
  // Id of the file being digested, -1 when none.
  int32_t CurrentId() {
    std::lock_guard guard(lock_);
    return currentId_;
  }
  void Terminate() override;

 protected:
  void Execute() override;

 private:
  // Digests the open file; false when aborted or when the file changed meanwhile.
  bool Digest(class TFSFileStream& stream, std::string& md5);
  void Report(const TVLFile& file, const std::string& text, uint8_t severity);

  TVLDBManager& manager_;
  std::unique_ptr<TVLDatabase> db_;
  // Guarded by lock_.
  std::map<int32_t, TVLFile> queue_;
  std::unordered_set<int32_t> resultIds_;  // the files in results_; guarded by lock_
  TVLFile current_;
  int32_t currentId_ = -1;
  std::vector<TVLFile> results_;
  std::atomic<bool> abortCurrent_{false};
  std::atomic<int> pending_{0};
  // How many of the queued requests were put at the head (changes the watcher heard, the
  // user's own requests): a long pass gives way to these.
  std::atomic<int> atFront_{0};
};

// A download is written under this name in the cache folder and renamed into place once whole.
inline constexpr std::string_view kPartialDownloadPrefix = ".vlpart-";
// Whether a name directly in the cache folder is one of the engine's scratch files (a download
// on its way, see above and PartialDownloadName), which no event or listing records: each
// download makes a few events on them, and every one scanned cost a batch and left a row.
bool IsScratchName(std::string_view name);

// Whether a change the watcher reports touches only scratch files (a rename: both of its
// ends); such changes are dropped before they reach the sync manager.
bool IsScratchChange(const std::string& root, const std::string& path, uint8_t action,
                     const std::string& second);
// What the sync manager does (on its thread) with a change the watcher reports: log it and put the path(s) at
// the head of the main scan queue as "Item" (for a rename the new path ends up first).
void QueueDirChange(TVLScanThread& scan, const std::string& path, uint8_t action,
                    const std::string& second);
// What is done when the watcher lost changes: one full rescan of the storage folder at the
// end of the queue (merged with one already queued).
void QueueRescanAfterLoss(TVLScanThread& scan, const std::string& reason);

}  // namespace varnel
