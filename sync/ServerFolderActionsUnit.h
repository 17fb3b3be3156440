#pragma once
// Look-alike: sync/ServerFileActionsUnit.h carries one file's change; these carry one folder's
// change between the storage folder and the server (create, attributes and creation time, the
// deleted mark, restore, permanent delete, a new folder inside a server folder), and the user
// commands' tree actions that copy, move and delete whole folders by running folder and file
// actions as children.
//
// Nothing of the user's is lost:
// - an automatic delete sends nothing while the folder still holds a live item on the server;
//   only a user's tree delete empties a folder, child by child, before the folder itself goes;
// - a tree move deletes its source only once every child ended "Done" and the source holds no
//   live item on the server any more;
// - a copy or move merges into an existing folder of the target name (so that a later run
//   finishes a run that stopped half way) but never replaces a file there whose content differs;
//   a target inside the source's own tree is refused.
// A tree action stops before the next child on a cancel or on the first child that did not end
// "Done"; finished children keep their results on both sides, and a later run skips what is done.
//
// Threads: a single-folder action holds the server lock from "InProgress" to its end; a tree
// action holds none itself (its children take it in turn).
#include <string>

#include "sync/ActionUnit.h"

namespace varnel {

class TVLServer;

class TVLActUploadFolder : public TVLAction {
 public:
  TVLActUploadFolder(TVLServer& server, TVLDBManager& manager, TVLDatabase& db, const TVLFolder& folder,
                     bool manual);
  TVLActUploadFolder(TVLServer& server, TVLDBManager& manager, TVLDatabase& db, int32_t id, bool manual);

  bool IsUpdate = false, IsDelete = false, IsRestore = false, IsPermanent = false, IsAdd = false;
  int32_t TargetFolderId = -1;
  std::string FolderName;
  // The creator's attributes of a new folder; their low seven bits are sent.
  TVLAttrs FolderAttrs = 0;
  bool SyncGiven = false;
  bool NewFolderSync = false;

 protected:
  TVLActUploadFolder(TVLServer& server, TVLDBManager& manager, TVLDatabase& db, TVLActionKind kind,
                     const TVLFolder& folder, bool manual);
  std::string StartText() const override;
  bool Preconditions() override;
  TVLActionState Work() override;

  TVLServer& server_;

 private:
  bool LoadAddTarget();
  TVLActionState Record(TVLAttrs sentAttrs, bool wasLive);
};

class TVLActUpdateFolder : public TVLActUploadFolder {
 public:
  TVLActUpdateFolder(TVLServer& server, TVLDBManager& manager, TVLDatabase& db, const TVLFolder& folder,
                     bool manual);
};

class TVLActDeleteFolder : public TVLActUploadFolder {
 public:
  TVLActDeleteFolder(TVLServer& server, TVLDBManager& manager, TVLDatabase& db, const TVLFolder& folder,
                     bool manual);
};

class TVLActRestoreFolder : public TVLActUploadFolder {
 public:
  TVLActRestoreFolder(TVLServer& server, TVLDBManager& manager, TVLDatabase& db, const TVLFolder& folder,
                      bool manual);
};

class TVLActDeletePermanentFolder : public TVLActUploadFolder {
 public:
  TVLActDeletePermanentFolder(TVLServer& server, TVLDBManager& manager, TVLDatabase& db,
                              const TVLFolder& folder, bool manual);
};

// A new folder named `name` inside the folder targetFolderId; a record already there is used.
// sync: the new record's sync flag when syncGiven, else the target's is taken.
class TVLActAddFolder : public TVLActUploadFolder {
 public:
  TVLActAddFolder(TVLServer& server, TVLDBManager& manager, TVLDatabase& db, TVLAttrs attrs, bool sync,
                  bool syncGiven, const std::string& name, int32_t targetFolderId, bool manual = true);
};

// Copies the tree of `sourceFolder` into `targetFolder` under `name`.
class TVLActCopyFolder : public TVLAction {
 public:
  TVLActCopyFolder(TVLServer& server, TVLDBManager& manager, TVLDatabase& db, const std::string& name,
                   const TVLFolder& targetFolder, const TVLFolder& sourceFolder, bool manual = true);

  TVLFolder TargetFolder;
  std::string TargetName;
  bool IsMove = false;

 protected:
  TVLActCopyFolder(TVLServer& server, TVLDBManager& manager, TVLDatabase& db, TVLActionKind kind,
                   const std::string& name, const TVLFolder& targetFolder, const TVLFolder& sourceFolder,
                   bool manual);
  std::string StartText() const override;
  std::string WorkText() const override;
  bool Preconditions() override;
  bool ChecksActualSide() const override { return false; }
  bool HoldsServerLock() const override { return false; }
  TVLActionState Work() override;

 private:
  bool TargetAccepted();
  TVLActionState CopyFiles(const TVLFolder& newFolder);
  TVLActionState DeleteSource();

  TVLServer& server_;
};

// Moves the tree: the source is deleted (into the recycle bin) once the target holds it all.
class TVLActMoveFolder : public TVLActCopyFolder {
 public:
  TVLActMoveFolder(TVLServer& server, TVLDBManager& manager, TVLDatabase& db, const std::string& name,
                   const TVLFolder& targetFolder, const TVLFolder& sourceFolder, bool manual = true);
};

// Deletes a whole tree, sub-folders first, then files, the folder itself last.
class TVLActDeleteCompleteFolder : public TVLAction {
 public:
  TVLActDeleteCompleteFolder(TVLServer& server, TVLDBManager& manager, TVLDatabase& db,
                             const TVLFolder& folder, bool manual = true);

  bool IsPermanent = false;

 protected:
  TVLActDeleteCompleteFolder(TVLServer& server, TVLDBManager& manager, TVLDatabase& db, TVLActionKind kind,
                             const TVLFolder& folder, bool manual);
  bool Preconditions() override;
  bool ChecksActualSide() const override { return false; }
  bool HoldsServerLock() const override { return false; }
  TVLActionState Work() override;

 private:
  TVLServer& server_;
};

class TVLActDeletePermanentCompleteFolder : public TVLActDeleteCompleteFolder {
 public:
  TVLActDeletePermanentCompleteFolder(TVLServer& server, TVLDBManager& manager, TVLDatabase& db,
                                      const TVLFolder& folder, bool manual = true);
};

// The children EnsureServerFolder runs: restore or upload a folder. The server and the manager
// must outlive the answer.
TVLChildActions MakeFolderChildActions(TVLServer& server, TVLDBManager& manager);

}  // namespace varnel
