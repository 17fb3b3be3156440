#pragma once
// Look-alike: sync/ActionListUnit.h is the queue that runs these; sync/LocalActionsUnit.h holds
// the actions that change only the storage folder and the database.
// TVLAction: one change the engine makes for one file or folder, on the server or on the disk.
// The base holds what every kind shares (states, progress, the checks that the item did not
// change since it was classified, error reports, saved transfers, child actions) and the run
// skeleton, Execute, written once here. A kind supplies small hooks: its preconditions, its
// work and, for server requests, the recording of the answer.
//
// Threads: an action runs on the queue thread (a child on its parent's thread). Cancel, Abort,
// GetProcessingInfo and State may be called from any thread; Lock guards the state, the
// progress and the child. Everything else belongs to the running thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/FSScanUnit.h"
#include "core/TypesUnit.h"
#include "store/DBManagerUnit.h"

namespace varnel {

class THTTPThread;
class TVLServerAPIThread;

enum TVLActionKind : uint8_t {
  akUnknown = 0,
  akNone = 1,
  akUploadFolder = 2,
  akUpdateFolder = 3,
  akDeleteFolder = 4,
  akDeletePermanentFolder = 5,
  akCopyFolder = 6,
  akMoveFolder = 7,
  akUploadFile = 8,
  akUpdateFile = 9,
  akDeleteFile = 10,
  akDeletePermanentFile = 11,
  akRestoreFile = 12,
  akDownloadFile = 13,
  akCopyFile = 14,
  akMoveFile = 15,
  akLocalCreateFolder = 16,
  akLocalUpdateFolder = 17,
  akLocalDeleteFolder = 18,
  akLocalCopyFolder = 19,
  akLocalMoveFolder = 20,
  akLocalUpdateFile = 21,
  akLocalDeleteFile = 22,
  akLocalCopyFile = 23,
  akLocalMoveFile = 24,
  akLocalFileConflict = 25,
  akAddFolder = 26,
  akAddFile = 27,
  akDBSyncFile = 28,
  akDBSyncFolder = 29,
  akResoreFile = 30,
  akRestoreFolder = 31,
  akDownloadFileAs = 32,
};
constexpr int kActionKindCount = 33;
// The kind's name as logs and status texts show it; "" outside the range.
const char* ActionKindName(TVLActionKind kind);

enum TVLActionState : uint8_t {
  asCreated = 0,
  asInitializing = 1,
  asInProgress = 2,
  asChecking = 3,
  asCancelling = 4,
  asDone = 5,
  asConflict = 6,
  asCancelled = 7,
  asError = 8,
  asErrorServerStatus = 9,
};
const char* ActionStateName(TVLActionState state);

// Transfer types of a saved transfer.
constexpr uint8_t ttUpload = 0;
constexpr uint8_t ttDownload = 1;

// What the queue shows of the running action.
struct TProcessingActionInfo {
  TVLActionKind Kind = akUnknown;
  int32_t ItemId = 0;
  bool IsFolder = false;
  std::string Path;
  std::vector<int32_t> Ancestors;
  TVLActionState State = asCreated;
  int64_t Position = 0;
  int64_t Total = 0;
};

class TVLAction;

// Makes the child actions a base operation needs but whose kinds live in later units (the
// server folder actions). The queue holds one and hands it to every action it is given; an
// action without one cannot create those children (EnsureServerFolder then answers false).
struct TVLChildActions {
  std::function<std::unique_ptr<TVLAction>(TVLDatabase& db, const TVLFolder& folder, bool manual)>
      RestoreFolder, UploadFolder;
};

// The conflict-name pattern and template handed to MakeUniqueName.
inline constexpr char kConflictPattern[] = R"(.*\(!(\d+)\))";
inline constexpr char kConflictTemplate[] = "?NAME?(!?INDEX?)";

class TVLAction {
 public:
  // From a record: the snapshot the action was classified on.
  TVLAction(TVLDBManager& manager, TVLDatabase& db, TVLActionKind kind, const TVLFile& file, bool manual);
  TVLAction(TVLDBManager& manager, TVLDatabase& db, TVLActionKind kind, const TVLFolder& folder,
            bool manual);
  // From an id only: the record is read when the action starts.
  TVLAction(TVLDBManager& manager, TVLDatabase& db, TVLActionKind kind, int32_t id, bool isFolder,
            bool manual);
  virtual ~TVLAction();
  TVLAction(const TVLAction&) = delete;
  TVLAction& operator=(const TVLAction&) = delete;

  // The run skeleton: every way out releases the server lock, closes the local file, keeps or
  // drops the saved transfer, refreshes the states and logs the end. An exception of a hook
  // ends the action in "Error" after the same steps and is then passed on.
  void Execute();
  // Any thread: flags the running work polls. Abort reaches the child.
  virtual void Abort();
  virtual void Cancel();
  // The queue thread, while the action before this one runs: a kind whose work can begin
  // early (a small download fetching its content) starts that through Prefetcher.
  virtual void StartPrefetch() {}
  // What such early work is known by; empty when there is none.
  virtual std::string PrefetchKey() const { return {}; }

  // ---- fields ----
  const TVLActionKind Kind;
  const int32_t ItemId;
  const bool IsFolder;
  const bool Manual;
  const bool ById;
  TVLFile FileRecord;
  TVLFile TargetFileRecord;  // id -1: none
  TVLFolder FolderRecord;
  TVLFile ResultFileRecord;
  // The connection the action works through (the queue's, once queued).
  TVLDatabase* Database;
  // Set by the queue; may stay null.
  const TVLChildActions* Children = nullptr;
  class TVLPrefetcher* Prefetcher = nullptr;
  std::unique_ptr<TFSFileStream> Stream;
  unsigned char Digest[16] = {};
  std::atomic<bool> CancelRequested{false};
  std::atomic<bool> Aborted{false};
  std::string ErrorText;
  bool ErrorFatal = false;
  std::string NewPath;
  std::vector<int32_t> Ancestors;

  TVLActionState State() const;
  void SetState(TVLActionState state);
  void SetProgress(int64_t total, int64_t position);
  void GetProcessingInfo(TProcessingActionInfo& info) const;
  // The item's record path (the running thread's own view).
  const std::string& ItemPath() const { return IsFolder ? FolderRecord.path : FileRecord.path; }
  // The same for other threads: the path as of the last load (taken under the lock).
  std::string ShownPath() const;
  TVLDBManager& Manager() const { return manager_; }

  // ---- shared operations ----
  // Empty path: the file record's full path. A missing file is a success without a stream.
  bool OpenLocalFile(const std::string& path, bool denyWrite);
  bool HashLocalFile();
  // After HashLocalFile: stores the digest when the record has none, but only while the file
  // still has the recorded size and write time (an edit the scan has not seen keeps it out).
  void StoreMissingDigest();
  void CloseLocalFile();
  bool IsLocalFileUnchanged();
  bool IsFolderUnchanged();
  bool IsFileActualUnchanged();
  bool IsFolderActualUnchanged();
  static bool IsValidFileName(const std::string& name);
  static bool IsFileNameLengthOk(const std::string& path);
  bool IsFolderContentEmpty(bool localSide);
  bool EnsureServerFolder(int32_t folderId);
  // Runs the child on this thread and answers its end state; Abort on this action reaches it.
  TVLActionState RunChild(std::unique_ptr<TVLAction> child);
  // The same for a child the caller owns, so that its error text can be read afterwards.
  TVLActionState RunChild(TVLAction& child);
  bool CollectAncestors();
  // In a batch of its own; skipped at the end of the run when the work's last batch already
  // refreshed them (CommitWithStates).
  void RefreshStates();
  // Refreshes the states inside the open batch, then commits it: "Done" when the commit
  // worked, else "Error". Saves the run's closing refresh its own transaction.
  TVLActionState CommitWithStates(TDBBatch& batch);
  // Both set and answer the state the action ends in ("ErrorServerStatus" or "Error").
  TVLActionState ReportFileFailure(const TVLFile& file, bool fatal, bool serverStatus,
                                   const std::string& errorText, const std::string& logPrefix);
  TVLActionState ReportFolderFailure(const TVLFolder& folder, bool fatal, bool serverStatus,
                                     const std::string& errorText, const std::string& logPrefix);
  // A failed file system call (FSLastError on this thread) on the action's item.
  TVLActionState ReportFileSystemFailure(const std::string& logPrefix);
  static bool IsFatalDownloadStatus(int64_t code);
  // Waits until finished() holds; an abort first cancels the request and waits for its end.
  // False without a request or after a cancel.
  bool WaitForRequest(THTTPThread* request, const std::function<bool()>& finished,
                      const std::string& logPrefix);
  bool WaitForRequest(TVLServerAPIThread* request, const std::string& logPrefix);
  bool FindResumableTransfer(const TVLFile& file, uint8_t type, int64_t& position,
                             std::string& transferId);
  void SaveTransfer(const TVLFile& file, const std::string& transferId, int64_t total,
                    int64_t position, uint8_t type);
  void DeleteTransfer(int32_t fileId);
  bool CanResume() const;
  void LogCompleted(const std::string& logPrefix);

 protected:
  // ---- hooks of the run skeleton ----
  // The START line's text after the kind name.
  virtual std::string StartText() const;
  // Checks before the work; false ends in "Error" ("Init check failed").
  virtual bool Preconditions() { return true; }
  // Whether the item's actual side must still be what it was at classification.
  virtual bool ChecksActualSide() const { return !Manual; }
  // Whether the work runs under the server lock. An action that only runs children that
  // take it themselves holds none, so a listing can merge between two of them.
  virtual bool HoldsServerLock() const { return true; }
  // The text after the kind name on the line that opens the work.
  virtual std::string WorkText() const { return ItemPath(); }
  // The work and its result: answers the end state.
  virtual TVLActionState Work() = 0;
  // A kind that sends a request calls this from Work once the request has ended: "Checking",
  // the states refreshed, the status logged; a success is recorded by RecordResult, a failure
  // is reported as a server status (fatal when the word is unexpected) with logPrefix.
  TVLActionState ServerAnswered(const std::string& status, const std::string& message,
                                const std::string& logPrefix);
  // Records a successful answer in the database: "Done", "Conflict" or "Error".
  virtual TVLActionState RecordResult(const std::string& status) {
    (void)status;
    return asDone;
  }
  // The type of the transfer this kind saves, -1 for none. A kind with a transfer loses its
  // saved transfer when it ends and cannot resume.
  virtual int TransferType() const { return -1; }

 private:
  TVLActionState ReportFailure(int32_t id, bool isFolder, int32_t rootId, const std::string& path,
                               const std::vector<int32_t>& chain, bool fatal, bool serverStatus,
                               const std::string& errorText, const std::string& logPrefix);
  void Run();
  void Finish();
  void RefreshStatesIn();
  bool LoadRecord();
  std::string RecordText() const;

  TVLDBManager& manager_;
  mutable std::mutex lock_;
  TVLActionState state_ = asCreated;  // guarded by lock_
  int64_t position_ = 0, total_ = 0;  // guarded by lock_
  TVLAction* child_ = nullptr;        // guarded by lock_
  bool statesRefreshed_ = false;      // a committed batch of the work refreshed them
  // What other threads are shown; guarded by lock_.
  std::string shownPath_;
  std::vector<int32_t> shownAncestors_;
  void Show();
};

}  // namespace varnel
