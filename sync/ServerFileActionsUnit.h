#pragma once
// Look-alike: sync/LocalActionsUnit.h changes only the storage folder; these carry a file's
// change between the storage folder and the server: upload (and its server-side copy when the
// content is already there), download (and its local copy when the content is already here),
// metadata, deletion, restore, copy and move on the server.
//
// Nothing of the user's is lost: a download replaces or creates its target only once the
// whole content sits verified (digest and size) in a temporary file next to the target, which
// is then renamed into place; the replaced file goes into the deleted-files cache first. An
// upload records its digest as synced only when the service confirmed that very content; a
// local file that changed meanwhile ends the upload and drops its saved transfer, so the next
// attempt sends the new content from the start.
//
// Each action talks to the service through the server object it is given; requests run on
// their own threads and the action waits with WaitForRequest.
#include <string>

#include "sync/ActionUnit.h"

namespace varnel {

class TVLServer;

// The name of a download's partial file in the cache folder: the 64-bit hash of the lower-cased
// target path in 16 upper-case hex digits, "_", the digest, "_", the size, ".dwn".
std::string PartialDownloadName(const std::string& targetPath, const std::string& md5, int64_t size);

class TVLActCopyFile;

class TVLActUploadFile : public TVLAction {
 public:
  TVLActUploadFile(TVLServer& server, TVLDBManager& manager, TVLDatabase& db, const TVLFile& file,
                   bool manual);
  TVLActUploadFile(TVLServer& server, TVLDBManager& manager, TVLDatabase& db, int32_t id, bool manual);

  bool IsAdd = false;
  int32_t TargetFolderId = -1;
  std::string FileName, SourcePath, TransferId;
  int64_t ResumePosition = 0;
  // The local side as uploaded (AddFile: of the outside file).
  TVLFileInfo NewLocalSide;

 protected:
  TVLActUploadFile(TVLServer& server, TVLDBManager& manager, TVLDatabase& db, TVLActionKind kind,
                   const TVLFile& file, bool manual);
  std::string StartText() const override;
  bool Preconditions() override;
  TVLActionState Work() override;
  int TransferType() const override { return IsAdd ? -1 : ttUpload; }

  TVLServer& server_;

 private:
  bool LoadAddTarget();
  // Answers true with the end state in `state` when the upload ended here (a server copy ran).
  bool TryServerCopy(TVLActionState& state);
  TVLActionState Record(const std::string& status, const std::string& newName);
  TVLActionState RecordRename(const std::string& newName);
  bool LocalFileChangedSinceHash() const;
};

// Uploads a file from anywhere on the computer into a server folder.
class TVLActAddFile : public TVLActUploadFile {
 public:
  TVLActAddFile(TVLServer& server, TVLDBManager& manager, TVLDatabase& db, const std::string& name,
                const std::string& sourcePath, int32_t targetFolderId);
};

class TVLActDownloadFile : public TVLAction {
 public:
  TVLActDownloadFile(TVLServer& server, TVLDBManager& manager, TVLDatabase& db, const TVLFile& file,
                     bool manual);
  TVLActDownloadFile(TVLServer& server, TVLDBManager& manager, TVLDatabase& db, int32_t id, bool manual);

  int64_t ResumePosition = 0, LastReportedPosition = 0;
  std::string PartialName, TargetPath;
  // A local file with the same content was copied instead of downloading.
  bool UsedLocalSource = false;

 protected:
  TVLActDownloadFile(TVLServer& server, TVLDBManager& manager, TVLDatabase& db, TVLActionKind kind,
                     const TVLFile& file, bool manual);
  bool Preconditions() override;
  TVLActionState Work() override;
  int TransferType() const override { return ttDownload; }
  void StartPrefetch() override;
  std::string PrefetchKey() const override;

 private:
  TVLActionState Transfer(std::string& source, bool& localSource);
  TVLActionState Verify(const std::string& source, bool localSource);
  TVLActionState PutInPlace(const std::string& source, bool localSource);
  std::string PartialPath() const;
  std::string FinalPath() const;

  TVLServer& server_;
  std::string target_;
  // The content was fetched ahead and its digest checked then: it is placed without a new read.
  bool verifiedAhead_ = false;
};

// Downloads a file to a path the user chose.
class TVLActDownloadFileAs : public TVLActDownloadFile {
 public:
  TVLActDownloadFileAs(TVLServer& server, TVLDBManager& manager, TVLDatabase& db,
                       const std::string& targetPath, const TVLFile& file);
};

class TVLActUpdateFile : public TVLAction {
 public:
  TVLActUpdateFile(TVLServer& server, TVLDBManager& manager, TVLDatabase& db, const TVLFile& file,
                   bool manual);
  TVLActUpdateFile(TVLServer& server, TVLDBManager& manager, TVLDatabase& db, int32_t id, bool manual);

  bool IsDelete = false, IsPermanent = false, IsRestore = false;

 protected:
  TVLActUpdateFile(TVLServer& server, TVLDBManager& manager, TVLDatabase& db, TVLActionKind kind,
                   const TVLFile& file, bool manual);
  TVLActUpdateFile(TVLServer& server, TVLDBManager& manager, TVLDatabase& db, TVLActionKind kind,
                   int32_t id, bool manual);
  bool Preconditions() override;
  TVLActionState Work() override;

 private:
  TVLActionState Record();
  TVLServer& server_;
};

class TVLActDeleteFile : public TVLActUpdateFile {
 public:
  TVLActDeleteFile(TVLServer& server, TVLDBManager& manager, TVLDatabase& db, const TVLFile& file,
                   bool manual);
};

class TVLActDeletePermanentFile : public TVLActUpdateFile {
 public:
  TVLActDeletePermanentFile(TVLServer& server, TVLDBManager& manager, TVLDatabase& db,
                            const TVLFile& file, bool manual);
  TVLActDeletePermanentFile(TVLServer& server, TVLDBManager& manager, TVLDatabase& db, int32_t id,
                            bool manual);
};

class TVLActRestoreFile : public TVLActUpdateFile {
 public:
  TVLActRestoreFile(TVLServer& server, TVLDBManager& manager, TVLDatabase& db, const TVLFile& file,
                    bool manual);
};

class TVLActCopyFile : public TVLAction {
 public:
  TVLActCopyFile(TVLServer& server, TVLDBManager& manager, TVLDatabase& db, const std::string& name,
                 const TVLFolder& targetFolder, const TVLFile& sourceFile, bool manual);
  // The upload's form: the target takes the uploaded file's metadata.
  TVLActCopyFile(TVLServer& server, TVLDBManager& manager, TVLDatabase& db, const std::string& name,
                 const TVLFolder& targetFolder, const TVLFile& sourceFile,
                 const TVLFileInfo& newLocalSide, bool manual);

  TVLFolder TargetFolder;
  std::string TargetName;
  bool IsMove = false;
  bool ForUpload = false;
  TVLFileInfo NewLocalSide;
  std::string Status;  // the service's answer

 protected:
  TVLActCopyFile(TVLServer& server, TVLDBManager& manager, TVLDatabase& db, TVLActionKind kind,
                 const std::string& name, const TVLFolder& targetFolder, const TVLFile& sourceFile,
                 bool manual);
  bool Preconditions() override;
  TVLActionState Work() override;

 private:
  TVLActionState Record(const std::string& newName, bool sameRecord);
  TVLServer& server_;
  TDateTime created_ = 0;
};

class TVLActMoveFile : public TVLActCopyFile {
 public:
  TVLActMoveFile(TVLServer& server, TVLDBManager& manager, TVLDatabase& db, const std::string& name,
                 const TVLFolder& targetFolder, const TVLFile& sourceFile, bool manual);
};

}  // namespace varnel
