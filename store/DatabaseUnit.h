#pragma once
// The name/value store: one table of case-insensitive text names and text values, with
// transactions and a lock shared by every store object on the same file, in this and other
// processes of the user ("VarnelStorage.Mutex.DB" + the file's path hash).
//
// A store object is used by one thread at a time; the shared lock keeps batches of different
// objects, threads and processes apart. Single reads take no lock.
#include <map>
#include <memory>
#include <string>

#include "platform/NamedObjects.h"

namespace varnel {

// Name of the mutex that guards a database file.
std::string DatabaseMutexName(const std::string& fileName);

class TVLSimpleDatabase {
 public:
  explicit TVLSimpleDatabase(const std::string& fileName);
  virtual ~TVLSimpleDatabase();

  const std::string& FileName() const { return fileName_; }
  // Waits for the file's mutex without a time limit.
  bool Lock();
  void Unlock();
  TMutex& LockObject() { return *lock_; }

  // Every operation answers false on failure, after logging it in category "DB".
  virtual bool GetValue(const std::string& name, std::string& value) = 0;
  virtual bool SetValue(const std::string& name, const std::string& value) = 0;
  virtual bool DeleteValue(const std::string& name) = 0;
  // A new dictionary from the upper-cased name to the value; null on failure.
  virtual bool LoadValues(std::unique_ptr<std::map<std::string, std::string>>& values) = 0;
  virtual bool BeginTransaction() = 0;
  virtual bool Commit() = 0;
  virtual void NoOp() {}

 private:
  std::string fileName_;
  std::unique_ptr<TMutex> lock_;
};

}  // namespace varnel
