#pragma once
// End-to-end fixture: the reference service on loopback and complete clients in this process,
// each with its own data folder (settings, state database), server object, error list, sync
// manager and storage folder. A client's folder is changed with plain file system calls, the
// server as another computer would change it (through the protocol), and Quiet() waits until
// every client has nothing left to do. Converged() then compares every storage folder with the
// server's live tree, and Lost() names the contents no user can reach any more.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/ErrHandlingUnit.h"
#include "core/LogUnit.h"
#include "platform/StreamBase.h"
#include "server/ServerUnit.h"
#include "server/UploadUnit.h"
#include "store/SQLiteStateDBUnit.h"
#include "sync/ScanUnit.h"
#include "sync/SyncManagerUnit.h"
#include "tests/Md5.h"
#include "tests/server/ServerFixture.h"
#include "tests/sync/ActionFixture.h"
#include "tests/sync/FastOptions.h"

namespace varnel::test {

// A tree as the user sees it: relative path ("a/b.txt") to the file's content, folders as
// kFolderMark. The engine's hidden cache folder is not part of it.
using TTree = std::map<std::string, std::string>;
inline const std::string kFolderMark = "<folder>";
inline const std::string kCacheName = ".VarnelCache";

inline void WalkLocal(const std::filesystem::path& root, TTree& out, bool withCache) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root, ec).string();
    if (!withCache && (rel == kCacheName || rel.rfind(kCacheName + "/", 0) == 0)) {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    out[rel] = it->is_directory(ec) ? kFolderMark : ReadFile(it->path().string());
  }
}

// One line per entry, for failure messages.
inline std::string Show(const TTree& tree) {
  std::string out;
  for (const auto& [rel, content] : tree) out += rel + " = '" + content.substr(0, 40) + "'\n";
  return out;
}

class TE2EClient {
 public:
  // errorClock: the clock of the error list's back-off (a faster one shortens the waits).
  TE2EClient(TServiceFixture& f, const std::string& name, std::function<TDateTime()> errorClock = NowUtc)
      : fixture_(f),
        dataHome(f.home.root() + name + "-data/"),
        storage(f.home.root() + name + "-Storage"),
        errors(std::move(errorClock)) {
    {
      TSettings first(dataHome);
      first.SetValue("URLGLOBAL", f.service->BaseUrl());
      first.SetValue("CAFile", f.service->CertFile());
      first.SetDate("INSTALL_DT", 45000);
      first.SetValue("PCName", "test-pc");
      first.SetValue("PCUserName", "tester");
    }
    settings = std::make_unique<TSettings>(dataHome);
    server = std::make_unique<TVLServer>(*settings);
    std::filesystem::create_directories(storage);
  }
  ~TE2EClient() { Stop(); }

  bool LogIn() {
    auto a = server->Auth(fixture_.email, fixture_.password, true, true, false, false);
    TVLServer::WaitFor(*a);
    if (!IsStatus(a->Status, "OK")) return false;
    auto g = server->GetBackupSet(TVLServer::HardwareInfo(), "test-pc", true, "tester");
    TVLServer::WaitFor(*g);
    return server->IsLoggedIn();
  }
  void Start(TSyncManager::TOptions options = FastSyncOptions()) {
    mgr = std::make_unique<TSyncManager>(*settings, *server, errors, storage, options);
    mgr->Start();
  }
  void Stop() { mgr.reset(); }
  // Nothing left to do: idle, or idle but for reported items that have no record to settle
  // (a name the server cannot take stays reported for good). An item held back until its
  // retry is still to do.
  bool Idle() {
    if (!mgr || mgr->Failed()) return false;  // an engine that did not start is never done
    const TSyncStatus s = mgr->Status();
    return s.Overall == TSyncOverall::Idle ||
           (s.Overall == TSyncOverall::Error && !s.Queued && !s.Unknown && !s.Hashing && !s.Scanning);
  }

  // ---- the user's hands in the storage folder ----
  std::string At(const std::string& rel) const { return storage + "/" + rel; }
  void Write(const std::string& rel, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(At(rel)).parent_path());
    WriteFile(At(rel), content);
  }
  void MakeFolder(const std::string& rel) { std::filesystem::create_directories(At(rel)); }
  // As `rm -rf` would: the engine may put something into the folder meanwhile (a folder the
  // other side made), so a removal that finds the folder not empty tries again.
  void Remove(const std::string& rel) {
    std::error_code ec;
    for (int i = 0; i < 10; ++i)
      if (std::filesystem::remove_all(At(rel), ec), !ec) return;
    throw std::filesystem::filesystem_error("cannot remove", At(rel), ec);
  }
  // False when the item was gone already: the engine may move or delete it at any moment.
  bool Rename(const std::string& from, const std::string& to) {
    std::filesystem::create_directories(std::filesystem::path(At(to)).parent_path());
    std::error_code ec;
    std::filesystem::rename(At(from), At(to), ec);
    if (ec == std::errc::no_such_file_or_directory) return false;
    if (ec) throw std::filesystem::filesystem_error("cannot rename", At(from), At(to), ec);
    return true;
  }
  std::string Content(const std::string& rel) const {
    std::error_code ec;
    return std::filesystem::is_regular_file(At(rel), ec) ? ReadFile(At(rel)) : std::string("<none>");
  }
  TTree Tree(bool withCache = false) const {
    TTree t;
    WalkLocal(storage, t, withCache);
    return t;
  }

  TServiceFixture& fixture_;
  const std::string dataHome, storage;
  std::unique_ptr<TSettings> settings;
  std::unique_ptr<TVLServer> server;
  TVLErrorList errors;
  std::unique_ptr<TSyncManager> mgr;
};

// What each client was doing, for a failure message: its state, the errors its list holds, the
// rows still open in its state database (what "unknown" counts), and the actions and
// classifications of the end of the log (listing checks would fill a plain tail).
inline std::string Diagnosis(const std::vector<TE2EClient*>& clients) {
  std::string out;
  for (TE2EClient* c : clients) {
    if (!c->mgr) continue;
    const TSyncStatus st = c->mgr->Status();
    out += c->storage + ": " + SyncOverallName(st.Overall) + " queued " + std::to_string(st.Queued) +
           " unknown " + std::to_string(st.Unknown) + " held back " + std::to_string(c->errors.HeldBackCount()) + "\n";
    for (const auto& e : c->errors.RecentErrors()) out += "  error: " + e + "\n";
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(c->settings->StateDatabaseFile().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      const char* open =
          "SELECT 'file', path, state, localValid, localExists, actualValid, actualExists FROM files "
          "WHERE (localValid<>0 OR actualValid<>0) AND state IN (0, 4) UNION ALL "
          "SELECT 'folder', path, state, localValid, localExists, actualValid, actualExists FROM folders "
          "WHERE (localValid<>0 OR actualValid<>0) AND state IN (0, 4) LIMIT 20";
      sqlite3_stmt* q = nullptr;
      if (sqlite3_prepare_v2(db, open, -1, &q, nullptr) == SQLITE_OK)
        while (sqlite3_step(q) == SQLITE_ROW) {
          out += "  open " + std::string(reinterpret_cast<const char*>(sqlite3_column_text(q, 0))) + " '" +
                 reinterpret_cast<const char*>(sqlite3_column_text(q, 1)) + "' state " +
                 std::to_string(sqlite3_column_int(q, 2)) + " local " + std::to_string(sqlite3_column_int(q, 3)) +
                 "/" + std::to_string(sqlite3_column_int(q, 4)) + " actual " +
                 std::to_string(sqlite3_column_int(q, 5)) + "/" + std::to_string(sqlite3_column_int(q, 6)) + "\n";
        }
      sqlite3_finalize(q);
    }
    sqlite3_close(db);
  }
  std::vector<std::string> steps;
  for (const auto& line : GetLogLines(true))
    if (line.find("\tACTION\t") != std::string::npos || line.find("SyncAction ") != std::string::npos)
      steps.push_back(line.substr(0, 240));
  for (size_t i = steps.size() > 60 ? steps.size() - 60 : 0; i < steps.size(); ++i) out += steps[i] + "\n";
  return out;
}

// A clock that runs speed times as fast as the real one from now on.
inline std::function<TDateTime()> FastClock(double speed) {
  const TDateTime start = NowUtc();
  return [start, speed] { return start + (NowUtc() - start) * speed; };
}

// Another computer on the same account: changes the server through the protocol only. Each
// change answers the service's status word ("OK").
class TRemote {
 public:
  explicit TRemote(TServiceFixture& f) : client_(f, "remote") {}
  bool LogIn() { return client_.LogIn(); }
  // Uploads content to rel ("a/b.txt"); replacing an existing file names the version it replaces.
  std::string Put(const std::string& rel, const std::string& content, const std::string& previous = "<none>") {
    TMemoryStream s;
    s.Write(content.data(), static_cast<int64_t>(content.size()));
    const bool replaces = previous != "<none>";
    auto up = client_.server->UploadFile(Path(rel), static_cast<int64_t>(content.size()), Md5(content),
                                         replaces ? static_cast<int64_t>(previous.size()) : -1,
                                         replaces ? Md5(previous) : "", 45000.5, NowUtc(), attrArchive, s, 0, "",
                                         nullptr, nullptr);
    TVLServer::WaitFor(*up);
    return up->Status;
  }
  std::string DeleteFile(const std::string& rel, const std::string& content) {
    auto t = client_.server->DeleteFile(Path(rel), Md5(content), static_cast<int64_t>(content.size()));
    TVLServer::WaitFor(*t);
    return t->Status;
  }
  // Into the recycle bin, with everything below it, as a client's folder delete does.
  std::string DeleteFolder(const std::string& rel) {
    auto t = client_.server->UploadDir(Path(rel), attrDeleted, true, true, 45000.5);
    TVLServer::WaitFor(*t);
    return t->Status;
  }
  // A rename or move of a file: a copy that marks the source deleted.
  std::string MoveFile(const std::string& from, const std::string& to, const std::string& content) {
    auto t = client_.server->CopyFile(Path(from), Md5(content), attrArchive, NowUtc(), 45000.5, true, -1, "",
                                      Path(to), static_cast<int64_t>(content.size()));
    TVLServer::WaitFor(*t);
    return t->Status;
  }
  static std::string Path(const std::string& rel) {
    std::string p = rel;
    std::replace(p.begin(), p.end(), '/', '\\');
    return "DEFAULT:\\" + p;
  }

 private:
  TE2EClient client_;
};

class TE2EFixture : public TServiceFixture {
 public:
  TE2EFixture() {
    // VARNEL_E2E_LOG=folder/ keeps the whole log of a run there ("logall.txt"), for a failure
    // that the short tail a test prints does not explain.
    if (const char* folder = std::getenv("VARNEL_E2E_LOG")) {
      TLogOptions o;
      o.toFullFile = true;
      o.folder = folder;
      ConfigureLogging(o);
    }
  }
  // The server's live tree, read from the service's store (reading only), in local name form.
  TTree ServerTree() {
    TTree t;
    std::lock_guard guard(Ref().Lock());
    Walk(Ref().RootOf(Storage()), "", t);
    return t;
  }
  // Every content any user can still reach: live files and the deleted-files caches of the
  // clients, and every item the server holds, deleted ones included (its recycle bin).
  std::set<std::string> Reachable(const std::vector<TE2EClient*>& clients) {
    std::set<std::string> all;
    for (TE2EClient* c : clients)
      for (const auto& [rel, content] : c->Tree(true))
        if (content != kFolderMark) all.insert(content);
    std::lock_guard guard(Ref().Lock());
    for (const auto& item : Ref().AllItems(Storage()))
      if (!item.isFolder && !item.content.empty()) all.insert(ReadFile(Ref().ContentPath(item.content)));
    return all;
  }
  std::vector<std::string> Lost(const std::vector<TE2EClient*>& clients, const std::vector<std::string>& versions) {
    const auto all = Reachable(clients);
    std::vector<std::string> lost;
    for (const auto& v : versions)
      if (!all.count(v)) lost.push_back(v);
    return lost;
  }

  // Waits until every client has been idle for a while in one stretch: long enough for the
  // watcher's quiet spell and a listing check to have come and gone.
  bool Quiet(const std::vector<TE2EClient*>& clients, int limitMs = 90000) {
    auto calmSince = std::chrono::steady_clock::now();
    return dispatcher.ProcessUntil(
        [&] {
          bool idle = std::all_of(clients.begin(), clients.end(), [](TE2EClient* c) { return c->Idle(); });
          auto now = std::chrono::steady_clock::now();
          if (!idle) calmSince = now;
          return idle && now - calmSince >= std::chrono::milliseconds(kCalmMs);
        },
        limitMs);
  }

  // Every client's folder equals the server's live tree, and their databases have nothing
  // unknown or queued. Answers the differences, empty when none.
  // notCarried: names the server refuses, which stay on the client that has them.
  std::string Converged(const std::vector<TE2EClient*>& clients, const std::set<std::string>& notCarried = {}) {
    const TTree server = ServerTree();
    std::string diff;
    for (TE2EClient* c : clients) {
      const TTree local = c->Tree();
      for (const auto& [rel, content] : server) {
        auto it = local.find(rel);
        if (it == local.end()) diff += c->storage + ": missing " + rel + "\n";
        else if (it->second != content)
          diff += c->storage + ": " + rel + " is '" + it->second.substr(0, 40) + "', the server's '" +
                  content.substr(0, 40) + "'\n";
      }
      for (const auto& [rel, content] : local)
        if (!server.count(rel) && !notCarried.count(rel)) diff += c->storage + ": only here " + rel + "\n";
      TSyncStatus s = c->mgr->Status();
      if (s.Queued || s.Unknown) diff += c->storage + ": queued " + std::to_string(s.Queued) + " unknown " +
                                         std::to_string(s.Unknown) + "\n";
    }
    return diff;
  }

  static constexpr int kCalmMs = 2500;

 private:
  void Walk(int64_t id, const std::string& prefix, TTree& t) {
    for (const auto& item : Ref().Children(id)) {
      if (item.Deleted()) continue;
      const std::string rel = prefix + ServerToLocalName(item.name);
      if (item.isFolder) {
        t[rel] = kFolderMark;
        Walk(item.id, rel + "/", t);
      } else {
        t[rel] = ReadFile(Ref().ContentPath(item.content));
      }
    }
  }
};

}  // namespace varnel::test
