#pragma once
// Look-alike: sync/ActionUnit.h is the base and run skeleton these follow.
// The local actions: they bring the storage folder in line with the server (rename, attributes
// and times, new folders, removed files and folders, conflict copies) or settle the database
// where both sides already agree, without sending anything to the server. The sync check
// creates them, always as automatic actions.
//
// Nothing of the user's is lost: a file is removed only by moving it into the deleted-files
// cache, a folder only when it is empty, and a file that changed since it was classified is
// neither moved nor removed (the action ends "Error" and the next pass looks again).
#include "sync/ActionUnit.h"

namespace varnel {

class TVLActLocalUpdateFile : public TVLAction {
 public:
  TVLActLocalUpdateFile(TVLDBManager& manager, TVLDatabase& db, const TVLFile& file)
      : TVLAction(manager, db, akLocalUpdateFile, file, false) {}

 protected:
  TVLActionState Work() override;
};

class TVLActLocalDeleteFile : public TVLAction {
 public:
  TVLActLocalDeleteFile(TVLDBManager& manager, TVLDatabase& db, const TVLFile& file)
      : TVLAction(manager, db, akLocalDeleteFile, file, false) {}

 protected:
  TVLActionState Work() override;
};

class TVLActLocalFileConflict : public TVLAction {
 public:
  TVLActLocalFileConflict(TVLDBManager& manager, TVLDatabase& db, const TVLFile& file)
      : TVLAction(manager, db, akLocalFileConflict, file, false) {}

 protected:
  TVLActionState Work() override;
};

class TVLActLocalCreateFolder : public TVLAction {
 public:
  TVLActLocalCreateFolder(TVLDBManager& manager, TVLDatabase& db, const TVLFolder& folder)
      : TVLAction(manager, db, akLocalCreateFolder, folder, false) {}

 protected:
  TVLActLocalCreateFolder(TVLDBManager& manager, TVLDatabase& db, TVLActionKind kind,
                          const TVLFolder& folder)
      : TVLAction(manager, db, kind, folder, false) {}
  TVLActionState Work() override;
};

class TVLActLocalUpdateFolder : public TVLActLocalCreateFolder {
 public:
  TVLActLocalUpdateFolder(TVLDBManager& manager, TVLDatabase& db, const TVLFolder& folder)
      : TVLActLocalCreateFolder(manager, db, akLocalUpdateFolder, folder) {}
};

class TVLActLocalDeleteFolder : public TVLAction {
 public:
  TVLActLocalDeleteFolder(TVLDBManager& manager, TVLDatabase& db, const TVLFolder& folder)
      : TVLAction(manager, db, akLocalDeleteFolder, folder, false) {}

 protected:
  bool Preconditions() override;
  TVLActionState Work() override;
};

class TVLActLocalDBSyncFile : public TVLAction {
 public:
  TVLActLocalDBSyncFile(TVLDBManager& manager, TVLDatabase& db, const TVLFile& file)
      : TVLAction(manager, db, akDBSyncFile, file, false) {}

 protected:
  bool ChecksActualSide() const override { return false; }
  TVLActionState Work() override;
};

class TVLActLocalDBSyncFolder : public TVLAction {
 public:
  TVLActLocalDBSyncFolder(TVLDBManager& manager, TVLDatabase& db, const TVLFolder& folder)
      : TVLAction(manager, db, akDBSyncFolder, folder, false) {}

 protected:
  bool ChecksActualSide() const override { return false; }
  TVLActionState Work() override;
};

}  // namespace varnel
