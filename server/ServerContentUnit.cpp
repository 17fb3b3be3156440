/*
 * Keeps the local database in step with the server's listing of the backup set. A background
 * thread logs in again when needed, checks the set's change counter and stamp, and fetches either
 * the whole storage, a difference or one requested folder through a listing request thread. The
 * answer's lines are parsed into a tree of storages, folders and files;
 * AddLocalFoldersToServerContent then marks each node changed, in scope or complete against the
 * database, and SubUpdateFolder applies only the changed nodes, each in its own batch. The stamp
 * and counter are stored only after the whole merge succeeded. MergeLines sets scope_ and
 * folderScope_, which the marking step reads.
 */
#include "server/ServerContentUnit.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>

#include "core/LogUnit.h"
#include "core/PerfCounterUnit.h"
#include "core/TranslatorExU.h"
#include "platform/Clock.h"
#include "platform/Dispatcher.h"
#include "platform/Hash.h"
#include "platform/Unicode.h"
#include "protocol/CryptU.h"
#include "server/InetU.h"
#include "protocol/ProtocolU.h"
#include "store/DBManagerUnit.h"
#include "store/DatabaseUnit.h"

namespace varnel {

namespace {
// While logged out the thread watches for the log-in to come back.
constexpr int kLoggedOutPollMs = 200;

// Fields point into the line, which outlives them.
void SplitTabs(std::string_view line, std::vector<std::string_view>& out) {
  // Example: "a\t\tb" gives "a", "", "b"; a trailing tab gives a last empty field.
  out.clear();
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) return;
    start = tab + 1;
  }
}

// The local name of a server name; empty when the client cannot carry it. The check is on the
// decoded name: "?2E?2E" decodes to "..", and "a?5Cb" to "a\b", which as a record path would be
// a file in a sub-folder.
std::string CarriableLocalName(std::string_view serverName) {
  // A raw "/" or NUL refuses the name before decoding; ".", "..", a backslash and invalid UTF-8
  // can only appear after it, hence the second check.
  if (serverName.find('/') != std::string_view::npos || serverName.find('\0') != std::string_view::npos) return {};
  std::string local = ServerToLocalName(serverName);
  if (local == "." || local == ".." || local.find('\\') != std::string::npos || !IsValidUtf8(local)) return {};
  return local;
}

// A name as the log may show it: control bytes and bytes that are not UTF-8 as "\xNN".
std::string Printable(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    // Length of the sequence from its lead byte. Example: a lone 0xC3 at the end has n = 2 but
    // only one byte left, so it is written as "\xc3" and the walk moves on by one byte.
    size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (c >= 32 && c != 127 && (n == 1 || (i + n <= text.size() && IsValidUtf8(text.substr(i, n))))) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
    }
  }
  return out;
}

std::string JoinPath(const std::string& parent, const std::string& name) {
  // Paths join with backslashes; an empty parent means a top-level name.
  return parent.empty() ? name : parent + "\\" + name;
}

bool SameServerInfo(const TVLFolderInfo& a, const TVLFolderInfo& b) {
  // Two entries that both do not exist match whatever their other fields; creation times are
  // compared only to the second.
  if (a.Valid != b.Valid || a.Exists != b.Exists) return false;
  if (!a.Exists) return true;
  return a.Attrs == b.Attrs && SameToSecond(a.Created, b.Created) && a.Name == b.Name;
}

// Example: "A\B" becomes "a\b\", so two keys compare equal only for the same path in any case.
std::string PathKey(const std::string& path) { return LowerCaseUtf8(path) + "\\"; }

// Waits for a request thread; on the main thread its reader needs the dispatcher pumped. A
// request given up on is stopped here, while the whole object still exists.
void WaitDone(TVLServerAPIThread& t, const std::function<bool()>& cancelled) {
  // Pumps the main dispatcher until the thread ends or the caller is cancelled; a thread still
  // running is cancelled and stopped before it can outlive the caller's wait.
  MainDispatcher().ProcessUntil([&] { return t.Done || cancelled(); }, -1);
  if (!t.Done) {
    t.Cancel();
    t.Stop();
  }
}

}  // namespace

// ---- the listing request ----

void TVLServerGetBackupContentThread::ReadAnswer() { ReadContentResult(); }

void TVLServerGetBackupContentThread::ReadContentResult() {
  // A failed status and a general error text are set first, so every early return reports a
  // failure.
  Status = FailedCallStatus(ResponseCode);
  ErrorText = Translate("BackupSetCommon",
                        "An error occurred while attempting to connect to the server. Please try again later. "
                        "Please contact Support if the problem persists.");
  Lines.clear();
  if (ResponseCode != 200 || Response.empty()) return;
  // Token, stamp and counter are taken only when the answer carries them; otherwise the earlier
  // values stay.
  if (std::string tok = HeaderValue(ResponseHeaders, "X-QMB-Token"); !tok.empty()) ServerObject.SetToken(tok);
  if (std::string ts = HeaderValue(ResponseHeaders, "X-VL-TimeStamp"); !ts.empty()) TimeStamp = ts;
  if (std::string cc = HeaderValue(ResponseHeaders, "X-VL-ChangeCounter"); !cc.empty()) ChangeCounter = cc;
  IsText = HeaderValue(ResponseHeaders, "Content-Type").find(kFullListingType) != std::string::npos;
  // Split in place, then let the answer go: a full listing is the client's largest allocation.
  std::string_view rest(Response);
  // Each line is copied out and a trailing CR dropped; blank lines before the first real line are
  // skipped, so a status line is always first.
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (Lines.empty() && line.empty()) continue;
    Lines.emplace_back(line);
  }
  // Swapping with an empty string releases the buffer, not just its content.
  std::string().swap(Response);
  bool listing = false;
  // The listing counts as one only when "[FOLDERS]" appears before any "[END]".
  for (const auto& l : Lines) {
    if (SameTextAscii(l, "[END]")) break;
    if (SameTextAscii(l, "[FOLDERS]")) listing = true;
  }
  if (listing) {
    Status = "OK";
    ErrorText.clear();
  } else if (!Lines.empty()) {
    Status = Lines.front();
  }
  TVLServer::MapMessage(Status, ErrorText);
}

// ---- parse ----

std::vector<std::unique_ptr<TVLServerStorage>> ParseServerContent(std::vector<std::string> lines,
                                                                   const std::function<bool()>& cancelled,
                                                                   bool& ok, std::vector<std::string>* skipped) {
  // Any malformed line, unknown parent or cancellation returns an empty list with ok still false,
  // so a partial listing is never merged.
  ok = false;
  std::vector<std::unique_ptr<TVLServerStorage>> storages;
  // Index of the first line equal to the marker in any ASCII case, or -1.
  auto find = [&](const char* marker) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (SameTextAscii(lines[i], marker)) return static_cast<int64_t>(i);
    return int64_t{-1};
  };
  int64_t folders = find("[FOLDERS]"), files = find("[FILES]"), end = find("[END]");
  // Every section, in order: "[END]" before "[FILES]" would read as a listing without files,
  // and every file would count as gone from the service.
  if (folders < 0 || files < folders || end < files) return {};
  // The depth is the folder's level below its storage, which starts at 0.
  struct TKnown {
    TVLServerFolder* folder;
    int depth;
  };
  std::map<int64_t, TKnown> byId;
  std::set<int64_t> leftOut;  // folders skipped with their content
  auto skip = [&](const std::string& text) {
    if (skipped) skipped->push_back(text);
  };
  std::vector<std::string_view> f;
  // A folder line has five tab-separated fields: id, attribute letters, creation time, parent id
  // and name; parent 0 makes a storage.
  for (int64_t i = folders + 1; i < files; ++i) {
    if (cancelled && cancelled()) return {};
    const std::string& line = lines[static_cast<size_t>(i)];
    if (line.empty()) continue;
    SplitTabs(line, f);
    int64_t id = 0, parent = 0;
    if (f.size() != 5 || !ParseWholeInt(f[0], id) || !ParseWholeInt(f[3], parent) || id < 0 || parent < 0 ||
        f[4].empty())
      return {};
    TVLFolderInfo info;
    info.Valid = info.Exists = true;
    info.Attrs = LettersToAttrs(f[1]);
    info.Created = ParseServerTime(f[2]);
    if (parent == 0) {
      auto storage = std::make_unique<TVLServerStorage>();
      storage->StorageName = std::string(f[4]);
      storage->Info = info;
      byId[id] = {storage.get(), 0};
      storages.push_back(std::move(storage));
      continue;
    }
    // A folder inside a left-out folder is left out too, silently; this relies on parents being
    // listed before their children, since an unknown parent fails the parse.
    if (leftOut.count(parent)) {
      leftOut.insert(id);
      continue;
    }
    auto p = byId.find(parent);
    if (p == byId.end()) return {};
    TVLServerFolder& above = *p->second.folder;
    info.Name = CarriableLocalName(f[4]);
    if (info.Name.empty()) {
      leftOut.insert(id);
      skip("a folder name that cannot be a local name: \"" + Printable(JoinPath(above.Path, std::string(f[4]))) + "\"");
      continue;
    }
    // Example: a parent already at kMaxListingDepth cuts every child; the first cut is logged and
    // the parent marked Cut, so siblings add no further entries.
    if (p->second.depth >= kMaxListingDepth) {
      leftOut.insert(id);
      if (!above.Cut) skip("folders deeper than " + std::to_string(kMaxListingDepth) + " levels below \"" + above.Path + "\"");
      above.Cut = true;
      continue;
    }
    auto folder = std::make_unique<TVLServerFolder>();
    folder->Path = JoinPath(above.Path, info.Name);
    folder->Info = info;
    byId[id] = {folder.get(), p->second.depth + 1};
    above.SubFolders.push_back(std::move(folder));
  }
  // A file line has eight fields: size, MD5, attribute letters, creation, modification and server
  // modification times, parent id and name.
  for (int64_t i = files + 1; i < end; ++i) {
    if (cancelled && cancelled()) return {};
    std::string line = std::move(lines[static_cast<size_t>(i)]);  // freed as the tree grows
    if (line.empty()) continue;
    SplitTabs(line, f);
    int64_t parent = 0;
    if (f.size() != 8 || !ParseWholeInt(f[6], parent) || parent < 0 || f[7].empty()) return {};
    if (parent == 0) continue;  // files are never directly in the service's root list
    // Files of a left-out or cut folder are dropped with it.
    if (leftOut.count(parent)) continue;
    auto p = byId.find(parent);
    if (p == byId.end()) return {};
    TVLServerFolder& above = *p->second.folder;
    auto file = std::make_unique<TVLServerFile>();
    TVLFileInfo& info = file->Info;
    info.Name = CarriableLocalName(f[7]);
    if (info.Name.empty()) {
      skip("a file name that cannot be a local name: \"" + Printable(JoinPath(above.Path, std::string(f[7]))) + "\"");
      continue;
    }
    info.Valid = info.Exists = true;
    // An unreadable size is stored as 0 rather than failing the listing.
    if (!ParseWholeInt(f[0], info.Size)) info.Size = 0;
    info.Md5 = AsciiUpper(f[1]);
    info.Attrs = LettersToAttrs(f[2]);
    info.Created = ParseServerTime(f[3]);
    info.Modified = ParseServerTime(f[4]);
    file->ServerModified = ParseServerTime(f[5]);
    above.Files.push_back(std::move(file));
  }
  ok = true;
  return storages;
}

// ---- the thread ----

TVLServerContentThread::TVLServerContentThread(TVLDBManager& manager, TVLServer& server,
                                               const std::string& rootPath, TVLDatabase& db)
    : TVLThread(rootPath), manager_(manager), server_(server), db_(db) {
  // Every timing below reads NowMs; the fetch interval starts at its minimum.
  NowMs = [] { return static_cast<int64_t>(GetTickCount64()); };
  fetchInterval_ = MinFetchInterval;
}

// Stops the thread while the manager, server and database it reads are still alive.
TVLServerContentThread::~TVLServerContentThread() { Stop(); }

// A manager that is stopping cancels the merge as well.
bool TVLServerContentThread::IsCancelled() const { return Abort || Terminated() || manager_.Stopping; }

void TVLServerContentThread::AddFolderRequest(const TVLFolder& folder) {
  std::lock_guard guard(lock_);
  // A folder already waiting, in any case, is not queued twice.
  for (const auto& [path, id] : requests_)
    if (SamePathNoCase(path, folder.path)) return;
  requests_.emplace_back(folder.path, folder.id);
  Wake();
}

size_t TVLServerContentThread::FolderRequestCount() {
  std::lock_guard guard(lock_);
  return requests_.size();
}

void TVLServerContentThread::TakeABreath(int& counter) {
  // While the window is hidden the merge stays in the background.
  if (server_.SettingsObject().Hidden && Throttled() && ++counter % 10 == 0) Pause(10);
}

bool TVLServerContentThread::CheckAndFetch() {
  bool changed = false;
  try {
    auto t = server_.CheckBackupSet();
    WaitDone(*t, [this] { return IsCancelled(); });
    if (!t->Done) return false;
    MainDispatcher().post([&s = server_] { s.ShowServerMessage(); });
    if (IsStatus(t->Status, "OK") || IsStatus(t->Status, "Multiple")) {
      bool recentFull = NowMs() - lastFull_ <= FullPeriod;
      // A fetch is needed unless counter and stamp both match the stored ones, the content has
      // been loaded and a full listing is within FullPeriod; a failed check or an exception leaves
      // it false.
      changed = !(t->ChangeCounter == db_.GetInfo(TVLDatabase::diChangeCounter) &&
                  t->TimeStamp == db_.GetInfo(TVLDatabase::diTimeStamp) && manager_.ServerContentLoaded() &&
                  recentFull);
    } else {
      LogFmt(lcSrvCnt, 3, "CheckBackupSet {} {}", t->Status, t->ErrorText);
    }
  } catch (const std::exception& e) {
    LogException(lcSrvCnt, e);
  }
  // Runs at higher priority until the first full listing has been loaded.
  SetPriority(manager_.ServerContentLoaded() ? TThreadPriority::Normal : TThreadPriority::Higher);
  if (!changed) {
    // An unchanged set resets the back-off, so the next change is fetched at once.
    fetchInterval_ = MinFetchInterval;
    return false;
  }
  // Changes seen again within the interval wait; each fetch doubles it up to MaxFetchInterval,
  // giving MinFetchInterval, then twice, four times it and so on.
  if (NowMs() - lastFetch_ < fetchInterval_) return false;
  lastFetch_ = NowMs();
  fetchInterval_ = std::min<int64_t>(fetchInterval_ * 2, MaxFetchInterval);
  FetchAndMerge("", true);
  return true;
}

void TVLServerContentThread::Execute() {
  // Starting from now means the first relogin request waits one whole period.
  int64_t lastRelogin = NowMs();
  try {
    while (!Terminated()) {
      int64_t turn = NowMs();
      // While logged out, relogin is asked for once per period, longer or shorter by whether the
      // window is hidden, and the log-in is polled every kLoggedOutPollMs.
      while (!server_.IsLoggedIn() && !Terminated()) {
        int64_t period = server_.SettingsObject().Hidden ? ReloginPeriodHidden : ReloginPeriodShown;
        if (NowMs() - lastRelogin >= period) {
          lastRelogin = NowMs();
          server_.RequestRelogin();
        }
        Pause(kLoggedOutPollMs);
      }
      if (Terminated()) break;
      CheckAndFetch();
      // Between checks, queued folder requests are served in order until CheckPeriod has passed
      // since the turn began.
      while (NowMs() - turn < CheckPeriod && !Terminated()) {
        std::pair<std::string, int32_t> request;
        bool none = false;
        {
          std::lock_guard guard(lock_);
          none = requests_.empty();
          if (!none) {
            request = requests_.front();
            requests_.erase(requests_.begin());
          }
        }
        if (none) {
          // AddFolderRequest wakes the thread; otherwise it sleeps until the next check.
          const int64_t left = CheckPeriod - (NowMs() - turn);
          // The clamp keeps the wait at least 1 ms and at most one period even when the time left
          // has run out.
          WaitForWork(static_cast<int>(std::clamp<int64_t>(left, 1, CheckPeriod)));
          continue;
        }
        FetchAndMerge(TVLDBManager::ServerPath(0, request.first), false);
      }
    }
  } catch (const std::exception& e) {
    LogException(lcSrvCnt, e);
  }
}

bool TVLServerContentThread::FetchAndMerge(const std::string& root, bool wholeTree) {
  // The server lock is held across fetch and merge.
  TServerLock serverLock(manager_);
  auto start = std::chrono::steady_clock::now();
  if (IsCancelled()) return false;
  bool storage = root.empty();
  // A difference is asked for only for the storage, once the content is loaded and the last full
  // listing is within FullPeriod.
  bool diff = storage && manager_.ServerContentLoaded() && NowMs() - lastFull_ <= FullPeriod;
  TPerformanceData perf;
  PerformanceCounter().Start(diff ? piContentDownloadDiff : storage ? piContentDownloadFull : piContentDownloadFolder,
                             "", 1, perf);
  TVLCryptURL set;
  set.SetValue("BSI", server_.BackupSetId());
  set.SetValue("Fmt", diff ? "DIFFTXT" : "TXT");
  set.SetValue("Root", HTMLEscape(storage ? std::string(kStorageName) + "\\" : root));
  // "NR" is "1" only for a whole-storage fetch from CheckAndFetch.
  set.SetValue("NR", storage && wholeTree ? "1" : "0");
  set.SetValue("TimeStamp", db_.GetInfo(TVLDatabase::diTimeStamp));
  set.SetValue("ChangeCounter", db_.GetInfo(TVLDatabase::diChangeCounter));
  std::string url = server_.BuildURL(server_.BaseURL(), "api/bcont.aspx?token=%token&cu=%cu", set, true);
  auto t = std::make_unique<TVLServerGetBackupContentThread>(server_, false, false, url);
  t->Start();
  WaitDone(*t, [this] { return IsCancelled(); });
  PerformanceCounter().Stop(perf);
  if (!t->Done || !IsStatus(t->Status, "OK") || t->Lines.empty()) {
    if (t->Done) LogFmt(lcSrvCnt, 3, "GetBackupContent {} {}", t->Status, t->ErrorText);
    return false;
  }
  // A text answer is a full listing of the storage or folder asked for; any other answer to a
  // storage request is a difference, and to a folder request it is not used.
  TScope scope = t->IsText ? (storage ? TScope::Whole : TScope::Folder) : (storage ? TScope::Difference : TScope::None);
  bool fullStorage = scope == TScope::Whole;
  LogFmt(lcSrvCnt, 2, "Server Content Downloaded Full:{} {} ms", fullStorage ? 1 : 0,
         std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  if (scope == TScope::None) return false;
  bool ok = MergeLines(std::move(t->Lines), scope, storage ? std::string() : root, t->TimeStamp, t->ChangeCounter, fullStorage);
  LogFmt(lcSrvCnt, 2, "Server Content Proceed Full:{} {} ms", fullStorage ? 1 : 0,
         std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  return ok;
}

bool TVLServerContentThread::MergeLines(std::vector<std::string> lines, TScope scope,
                                        const std::string& folderScope, const std::string& timeStamp,
                                        const std::string& changeCounter, bool fullStorage) {
  // Read by AddLocalFoldersToServerContent for every node of this merge.
  scope_ = scope;
  folderScope_ = folderScope;
  const TPerformanceID parseId = scope == TScope::Whole ? piContentParseFull
                                 : scope == TScope::Difference ? piContentParseDiff : piContentParseFolder;
  const TPerformanceID applyId = scope == TScope::Whole ? piContentApplyFull
                                 : scope == TScope::Difference ? piContentApplyDiff : piContentApplyFolder;
  size_t bytes = 0;
  // Two bytes per line stand in for the line ends removed by the split.
  for (const auto& l : lines) bytes += l.size() + 2;
  LogFmt(lcSrvCnt, 2, "ParseServerContent {}", bytes);
  TPerformanceData perf;
  PerformanceCounter().Start(parseId, std::to_string(bytes), 1, perf);
  bool parsed = false;
  std::vector<std::string> skipped;
  auto storages = ParseServerContent(std::move(lines), [this] { return IsCancelled(); }, parsed, &skipped);
  PerformanceCounter().Stop(perf);
  LogFmt(lcSrvCnt, 2, "ParseServerContent DONE {}", parsed ? 1 : 0);
  if (!parsed) return false;
  // Each once; a listing full of them does not fill the memory with their names.
  for (const auto& text : skipped)
    if (reportedSkips_.size() < kMaxReportedSkips && reportedSkips_.insert(text).second)
      Log(lcSrvCnt, 3, "Not synced, left out of the server listing: " + text);

  TVLFolder rootRecord;
  // The root folder's record must exist; it is the base that both marking and the made-up storage
  // use.
  if (db_.FindFolder(0, "", rootRecord) < 0) return false;
  std::unique_ptr<TVLServerStorage> madeUp;
  TVLServerStorage* storage = nullptr;
  for (auto& s : storages)
    if (s->StorageName == kStorageName) {
      storage = s.get();
      break;
    }
  if (!storage) {
    // No storage in the answer: everything known counts as gone from the service.
    madeUp = std::make_unique<TVLServerStorage>();
    madeUp->StorageName = kStorageName;
    madeUp->Info = rootRecord.actual;
    madeUp->Info.Valid = true;
    madeUp->Info.Exists = false;
    storage = madeUp.get();
  }
  PerformanceCounter().Start(applyId, "", 1, perf);
  // Marking needs the scope set above; applying is skipped once cancelled.
  AddLocalFoldersToServerContent(*storage, &rootRecord);
  bool applied = !IsCancelled() && UpdateDBServerContent(*storage);
  PerformanceCounter().Stop(perf);
  if (!applied) return false;

  {
    TDBBatch batch(manager_, db_);
    if (!batch) return false;
    std::string stored = db_.GetInfo(TVLDatabase::diTimeStamp);
    // The stored stamp "UNKNOWN" is simply replaced; a different stamp means the service lost
    // content, and the new one is stored only once the synced state has been forgotten, so a
    // failure repeats the detection next time.
    if (timeStamp.empty()) {
      // An answer without a stamp says nothing about the content: no loss, no new stamp.
    } else if (stored == "UNKNOWN") {
      db_.SetInfo(TVLDatabase::diTimeStamp, timeStamp);
    } else if (stored != timeStamp) {
      Log(lcSrvCnt, 3, "Server Content Loss detected");
      if (manager_.ForgetSyncedState(db_)) db_.SetInfo(TVLDatabase::diTimeStamp, timeStamp);
    }
    // A folder listing does not cover the whole set, so it never updates the change counter.
    if ((scope == TScope::Whole || scope == TScope::Difference) &&
        db_.GetInfo(TVLDatabase::diChangeCounter) != changeCounter)
      db_.SetInfo(TVLDatabase::diChangeCounter, changeCounter);
    if (!batch.Commit()) return false;
    // The full-listing time is set only after the commit, so a failed commit keeps the next check
    // on a full fetch.
    if (fullStorage) lastFull_ = NowMs();
  }
  if (fullStorage) {
    manager_.SetServerContentLoaded(true);
    server_.SettingsObject().SetInt("SyncFoldersApply", 0);
  }
  return true;
}

void TVLServerContentThread::AddLocalFoldersToServerContent(TVLServerFolder& node, const TVLFolder* record) {
  if (IsCancelled()) return;
  std::string p = TVLDBManager::ServerPath(0, node.Path);
  // A folder listing covers only the folder whose path matches folderScope_ in any case.
  bool inFolderScope = scope_ == TScope::Folder && PathKey(p) == PathKey(folderScope_);
  node.InScope = !node.Cut && (scope_ == TScope::Whole || scope_ == TScope::Difference || inFolderScope);
  node.Complete = scope_ == TScope::Whole || inFolderScope;
  // A node is unchanged only when it has a record, is not a complete listing, brings no files and
  // has the same info. Example: a folder in a difference answer with no files and the same
  // attributes is skipped.
  node.Changed = !(record && !node.Complete && node.Files.empty() && SameServerInfo(node.Info, record->actual));
  node.SubtreeChanged = node.Changed;

  std::vector<TVLFolder> children;
  if (record) db_.GetSubFolders(record->id, children);
  std::map<std::string, TVLFolder*> byPath;
  for (auto& c : children) byPath[LowerCaseUtf8(c.path)] = &c;
  std::map<std::string, bool> named;
  for (auto& child : node.SubFolders) {
    auto it = byPath.find(LowerCaseUtf8(child->Path));
    TVLFolder* childRecord = it == byPath.end() ? nullptr : it->second;
    named[LowerCaseUtf8(child->Path)] = true;
    // A new child or a child with different info changes this node, since its record holds the
    // children.
    if (!childRecord || !SameServerInfo(child->Info, childRecord->actual)) node.Changed = true;
    AddLocalFoldersToServerContent(*child, childRecord);
    if (child->SubtreeChanged) node.SubtreeChanged = true;
  }
  // Only a node whose children the answer covers may mark unnamed recorded sub-folders gone;
  // folders already recorded as not existing are skipped.
  if (node.InScope) {
    for (auto& c : children) {
      if (named.count(LowerCaseUtf8(c.path))) continue;
      if (c.actual.Valid && !c.actual.Exists) continue;
      auto gone = std::make_unique<TVLServerFolder>();
      gone->Path = c.path;
      gone->Info = c.actual;
      gone->Info.Valid = true;
      gone->Info.Exists = false;
      // Recursing with the record first lets its own recorded sub-folders be marked gone where the
      // scope reaches them; the flags are then forced so the gone folder is always applied.
      AddLocalFoldersToServerContent(*gone, &c);
      gone->InScope = gone->Complete = gone->Changed = gone->SubtreeChanged = true;
      // The node itself changes only when the gone folder was recorded as existing.
      if (c.actual.Exists) node.Changed = true;
      node.SubtreeChanged = true;
      node.SubFolders.push_back(std::move(gone));
    }
  }
  if (node.Changed) node.SubtreeChanged = true;
}

bool TVLServerContentThread::UpdateDBServerContent(TVLServerStorage& storage) {
  Log(lcSrvCnt, 2, "UpdateDBServerContent");
  auto start = std::chrono::steady_clock::now();
  // The storage is applied first with no parent id and syncing on; its children get its record's
  // id and sync flag.
  bool ok = SubUpdateFolder(storage, -1, true);
  LogFmt(lcSrvCnt, 2, "UpdateDBServerContent DONE {} ms",
         std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  return ok;
}

bool TVLServerContentThread::SubUpdateFolder(TVLServerFolder& node, int32_t parentId, bool sync) {
  if (IsCancelled()) return false;
  LogFmt(lcSrvCnt, 1, "UpdateDBServerContent SubUpdateFolder {}", node.Path);
  TVLFolder record;
  // A changed node is applied with its direct children in one batch, so a failure leaves neither
  // half stored.
  if (node.Changed) {
    LogFmt(lcSrvCnt, 1, "SubUpdateFolder Changed {}", node.Path);
    {
      TDBBatch batch(manager_, db_);
      if (!batch) return false;
      // A folder whose batch was rolled back (a failed call that the steps above read as "not
      // there") fails the whole merge: the listing's stamp must not be stored, so that the
      // next check fetches the change again.
      if (!manager_.ApplyServerFolder(db_, 0, record, node.Info, node.Path, sync, false, parentId) ||
          !ApplyFolderChildren(node, record) || !batch.Commit())
        return false;
    }
    // Merged: a large listing's tree shrinks as the merge goes on.
    std::vector<std::unique_ptr<TVLServerFile>>().swap(node.Files);
    if (server_.SettingsObject().Hidden && Throttled()) Pause(10);
  } else if (db_.FindFolder(0, node.Path, record) < 0) {
    return false;
  }
  // Subtrees with no change anywhere are not walked.
  if (node.SubtreeChanged) {
    LogFmt(lcSrvCnt, 1, "SubUpdateFolder SubTreeChanged {}", node.Path);
    for (auto& child : node.SubFolders)
      if (!SubUpdateFolder(*child, record.id, record.sync)) return false;
  }
  return true;
}

bool TVLServerContentThread::ApplyFolderChildren(TVLServerFolder& node, TVLFolder& record) {
  std::vector<int32_t> folderIds, fileIds;
  // Recorded sub-folders can be marked gone only for an in-scope node, and recorded files only for
  // a complete listing.
  if (node.InScope) db_.GetSubFolderIds(record.id, folderIds);
  // A complete listing names every file: read the folder's records once so the unchanged
  // ones (nearly all, on a re-listing) need no lookup each.
  std::vector<TVLFile> known;
  std::unordered_multimap<uint64_t, size_t> knownByHash;
  if (node.Complete) {
    db_.GetFiles(record.id, known);
    knownByHash.reserve(known.size());
    for (size_t i = 0; i < known.size(); ++i) {
      fileIds.push_back(known[i].id);
      knownByHash.emplace(HashStr64(known[i].path, true), i);
    }
  }
  auto findKnown = [&](const std::string& path) -> const TVLFile* {
    auto [from, to] = knownByHash.equal_range(HashStr64(path, true));
    for (auto it = from; it != to; ++it)
      if (SamePathNoCase(known[it->second].path, path)) return &known[it->second];
    return nullptr;
  };
  // Sorted so markNamed can find an id by binary search.
  std::sort(folderIds.begin(), folderIds.end());
  std::sort(fileIds.begin(), fileIds.end());
  // Named ids are flagged rather than erased: a folder of 100,000 files stays linear.
  std::vector<char> folderNamed(folderIds.size()), fileNamed(fileIds.size());
  auto markNamed = [](const std::vector<int32_t>& ids, std::vector<char>& named, int32_t id) {
    auto it = std::lower_bound(ids.begin(), ids.end(), id);
    if (it != ids.end() && *it == id) named[it - ids.begin()] = 1;
  };
  int breath = 0;
  for (auto& child : node.SubFolders) {
    TVLFolder childRecord;
    if (!manager_.ApplyServerFolder(db_, 0, childRecord, child->Info, child->Path, record.sync, false, record.id))
      return false;
    markNamed(folderIds, folderNamed, childRecord.id);
    TakeABreath(breath);
  }
  for (auto& file : node.Files) {
    const std::string path = JoinPath(node.Path, file->Info.Name);
    // A known file that matches the listing is only marked as named, with no write.
    if (const TVLFile* k = findKnown(path);
        k && TVLDBManager::SameServerFile(*k, 0, record.id, file->ServerModified, file->Info, path)) {
      markNamed(fileIds, fileNamed, k->id);
      TakeABreath(breath);
      continue;
    }
    TVLFile fileRecord;
    if (!manager_.ApplyServerFile(db_, 0, fileRecord, file->ServerModified, file->Info, path, record.sync,
                                  false, record.id))
      return false;
    markNamed(fileIds, fileNamed, fileRecord.id);
    TakeABreath(breath);
  }
  for (size_t i = 0; i < folderIds.size(); ++i) {
    if (folderNamed[i]) continue;
    int32_t id = folderIds[i];
    TVLFolder f;
    // Folders the listing did not name are recorded as gone, unless they cannot be read, are being
    // synced or are already gone.
    if (db_.GetFolder(id, f) < 0 || f.state == ssServerSyncing || (f.actual.Valid && !f.actual.Exists)) continue;
    TVLFolderInfo gone = f.actual;
    gone.Valid = true;
    gone.Exists = false;
    if (!manager_.ApplyServerFolder(db_, 0, f, gone, f.path, record.sync, false, record.id)) return false;
  }
  for (size_t i = 0; i < fileIds.size(); ++i) {
    if (fileNamed[i]) continue;
    int32_t id = fileIds[i];
    TVLFile f;
    // Files follow the same rule and keep their recorded server modification time.
    if (db_.GetFile(id, f) < 0 || f.state == ssServerSyncing || (f.actual.Valid && !f.actual.Exists)) continue;
    TVLFileInfo gone = f.actual;
    gone.Valid = true;
    gone.Exists = false;
    if (!manager_.ApplyServerFile(db_, 0, f, f.serverModified, gone, f.path, record.sync, false, record.id))
      return false;
  }
  LogFmt(lcSrvCnt, 1, "{} {}", node.SubFolders.size(), node.Files.size());
  return true;
}

}  // namespace varnel
