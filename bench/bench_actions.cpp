// 1,000 files of 64 KiB uploaded by UploadFile actions through the action queue to the reference
// service on loopback, then downloaded into an empty storage folder by DownloadFile actions;
// against a plain libcurl loop in the same run sending the same upload messages (the same
// multipart format, one request per file, one reused connection) and the same download GETs to
// the same service. Every figure counts only when every transfer of its side arrived whole.
// Last line: ratio=<the worse of upload and download, ours/libcurl>; goal 1.5.
// With --large [MiB] (default 1024): one file of that size through the actions against the
// curl command line instead.
#include <curl/curl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "core/ErrHandlingUnit.h"
#include "core/FSScanUnit.h"
#include "platform/Dispatcher.h"
#include "protocol/CryptU.h"
#include "refservice/RefService.h"
#include "server/StreamU.h"
#include "server/UploadUnit.h"
#include "settings/SettingsUnit.h"
#include "store/DBManagerUnit.h"
#include "store/SQLiteStateDBUnit.h"
#include "sync/ActionListUnit.h"
#include "sync/ScanUnit.h"
#include "sync/ServerFileActionsUnit.h"

using namespace varnel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Not const: main sets it from the first argument, and RunLarge sets it to 1 so that RunQueue
// builds a single action.
int kFiles = 1000;
// 64 << 10 is 65,536 bytes, the size of every file on both sides of the small-file run.
constexpr int64_t kFileSize = 64 << 10;

double Seconds(Clock::time_point s) { return std::chrono::duration<double>(Clock::now() - s).count(); }

// Four digits at least, so file 7 is "f0007.bin"; from 10,000 on the name simply grows
// ("f10000.bin"), which still fits the buffer.
std::string Name(int i) {
  char n[32];
  std::snprintf(n, sizeof n, "f%04d.bin", i);
  return n;
}

// Seeded by i * 2 + side, so the same file number never shares bytes across sides: file 3 gets
// seed 6 for the actions (side 0) and 7 for libcurl (side 1). Each byte is the low byte of one
// generator draw, so a run always rebuilds the same contents.
std::string Content(int i, int side) {
  std::string s(kFileSize, '\0');
  std::mt19937 rng(static_cast<unsigned>(i * 2 + side));
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string Md5Of(const std::string& data) {
  // The same digest the engine writes: upper-case hex.
  unsigned char d[16];
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  EVP_DigestUpdate(ctx, data.data(), data.size());
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, d, &len);
  EVP_MD_CTX_free(ctx);
  return MD5Text(d);
}

// Goes through the engine's own file stream with fmCreate; the size written is not checked here,
// and a short file shows only later as a failed or incomplete transfer.
void WriteAll(const std::string& path, const std::string& data) {
  TFSFileStream f(path, TFSFileStream::fmCreate);
  f.Write(data.data(), static_cast<int64_t>(data.size()));
}

// A storage folder with its state database, as one computer has it.
struct TClient {
  // storage is declared before db, so it is set first; the comma expression then creates the
  // folder before the state database is opened.
  explicit TClient(const fs::path& dir)
      : storage((dir / "Storage").string()),
        db((fs::create_directories(storage), TVLDatabaseSQLite::Open((dir / "state.db").string()))) {
    // Built in the body rather than the initializer list because it is given *db and errors, which
    // must both exist first.
    mgr = std::make_unique<TVLDBManager>(std::this_thread::get_id(), 0, 1, storage, *db, errors);
    mgr->SetServerContentLoaded(true);
    // The storage folder exists on the server.
    TVLFolder root;
    db->GetFolder(db->FindFolderId(0, ""), root);
    root.actual = root.local;
    root.actual.Valid = root.actual.Exists = true;
    // The batch lives until the end of the constructor, so the folder update below falls inside
    // it.
    TDBBatch batch(*mgr, *db);
    db->UpdateFolder(root.id, root);
  }
  // The storage folder's path as text; file paths are made by appending "/" and a name.
  std::string storage;
  std::unique_ptr<TVLDatabaseSQLite> db;
  TVLErrorList errors;
  // Held by pointer only so that it can be built after db and errors.
  std::unique_ptr<TVLDBManager> mgr;
};

// Runs the actions through a queue until it is idle; answers the seconds and the count of
// actions that ended "Done".
template <typename TMake>
std::pair<double, int> RunQueue(TClient& client, TQueueDispatcher& dispatcher, TMake make) {
  TVLActionList queue(*client.mgr, *client.db);
  // Raw pointers, since each action's ownership moves into the queue; they are read only after the
  // queue is idle and before Shutdown.
  std::vector<TVLAction*> actions;
  auto start = Clock::now();
  for (int i = 0; i < kFiles; ++i) {
    // The factory gets the file number and the database the queue hands out, so each action uses
    // the queue's database handle.
    auto a = make(i, queue.Database());
    actions.push_back(a.get());
    queue.Add(std::move(a));
  }
  while (queue.IsBusy()) dispatcher.ProcessUntil([&] { return !queue.IsBusy(); }, 100);
  // Taken before counting and Shutdown, so neither is in the measured time.
  const double seconds = Seconds(start);
  int done = 0;
  // The comparison adds 1 for each action in asDone and 0 for any other end state.
  for (auto* a : actions) done += a->State() == asDone;
  queue.Shutdown();
  return {seconds, done};
}

// A libcurl write callback: answering size * n tells curl every byte was taken, so the reply is
// kept whole in the string.
size_t Collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}
// Answering 0 on a short write makes libcurl stop the transfer with a write error, so a partly
// written file fails the download instead of counting.
size_t ToFile(char* data, size_t size, size_t n, void* user) {
  return static_cast<TFSFileStream*>(user)->Write(data, static_cast<int64_t>(size * n)) ==
                 static_cast<int64_t>(size * n)
             ? size * n
             : 0;
}
// Streams the upload body from the message; 0, on end or on a failed read, tells libcurl the body
// is over.
size_t FromMessage(char* buf, size_t size, size_t n, void* user) {
  int64_t got = static_cast<TStream*>(user)->Read(buf, static_cast<int64_t>(size * n));
  return got > 0 ? static_cast<size_t>(got) : 0;
}

// One large file: uploaded by an UploadFile action, downloaded into an empty folder by a
// DownloadFile action, against the curl command line sending the same bytes to the same
// service (a plain POST of the file, the same download GET). Answers the exit status.
int RunLarge(TVLServer& server, ref::TRefService& service, TQueueDispatcher& dispatcher, const fs::path& dir,
             int64_t mib) {
  // A shift in 64 bits: the default 1024 MiB is 1,073,741,824 bytes.
  const int64_t size = mib << 20;
  TClient up(dir / "up");
  const std::string name = "large.bin";
  const std::string path = up.storage + "/" + name;
  std::string md5;
  {
    // One 1 MiB block refilled per MiB and hashed as it is written, so the digest is known without
    // holding the whole file in memory.
    std::mt19937 rng(5);
    std::string block(1 << 20, '\0');
    TFSFileStream out(path, TFSFileStream::fmCreate);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    for (int64_t i = 0; i < mib; ++i) {
      for (auto& c : block) c = static_cast<char>(rng());
      out.Write(block.data(), static_cast<int64_t>(block.size()));
      EVP_DigestUpdate(ctx, block.data(), block.size());
    }
    unsigned char d[16];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, d, &len);
    EVP_MD_CTX_free(ctx);
    md5 = MD5Text(d);
  }
  TVLFile record;
  {
    TDBBatch batch(*up.mgr, *up.db);
    TFSItemInfo info;
    std::string err;
    FSGetItemInfo(path, false, false, err, info);
    bool changed = false;
    int32_t id = up.mgr->ApplyLocalItem(*up.db, 0, changed, info, "", true, up.db->FindFolderId(0, ""), true);
    up.db->GetFile(id, record);
    record.local.Md5 = md5;
    // By the same pattern as the root folder in TClient, actual is made valid but not existing:
    // the file is recorded as absent on the server.
    record.actual = TVLFileInfo{};
    record.actual.Valid = true;
    up.db->UpdateFile(record.id, record);
  }
  // RunQueue loops up to kFiles, so this makes it build one action; main returns right after
  // RunLarge, so the changed value is not read again.
  kFiles = 1;
  // The file number is ignored: there is only one record.
  auto [oursUp, upDone] = RunQueue(up, dispatcher, [&](int, TVLDatabase& db) {
    return std::make_unique<TVLActUploadFile>(server, *up.mgr, db, record, false);
  });
  TClient down(dir / "down");
  TVLFile remote;
  {
    TDBBatch batch(*down.mgr, *down.db);
    TVLFileInfo side{true, true, md5, size, attrArchive, 45000, 45001, name};
    down.mgr->ApplyServerFile(*down.db, 0, remote, NowUtc(), side, name, true, true, down.db->FindFolderId(0, ""));
  }
  auto [oursDown, downDone] = RunQueue(down, dispatcher, [&](int, TVLDatabase& db) {
    return std::make_unique<TVLActDownloadFile>(server, *down.mgr, db, remote, false);
  });
  // Only sizes are compared here; the downloaded bytes are not hashed.
  const bool oursWhole = upDone == 1 && downDone == 1 && FileSizeOf(down.storage + "/" + name) == size;
  fs::remove(down.storage + "/" + name);

  // --fail makes curl exit non-zero on an HTTP error status, so rc reflects the service's answer,
  // and --cacert trusts the service's own certificate.
  std::string curl = "curl -s --fail --cacert '" + service.CertFile() + "' ";
  auto start = Clock::now();
  // The empty Expect header stops curl waiting for a 100-continue before sending a large body; -T
  // with -X POST sends the file itself as the POST body.
  int rc = std::system((curl + "-H 'Expect:' -H 'Content-Type: application/octet-stream' -X POST -T '" + path + "' " +
                        service.BaseUrl() + "bench/store -o /dev/null").c_str());
  const double curlUp = Seconds(start);
  // The plain endpoint writes the posted bytes into bench.bin in the service's data folder, so its
  // size proves the whole upload arrived.
  bool baselineOk = rc == 0 && FileSizeOf(service.Store().DataFolder() + "bench.bin") == size;
  TVLCryptURL set;
  set.SetValue("BSI", server.BackupSetId());
  set.SetValue("Path", "DEFAULT:\\" + name);
  // The same download call the action makes, for the file it uploaded: the set's BSI and Path are
  // encoded into the tbcu parameter.
  const std::string url = server.BaseURL() + "dnl.aspx?token=" + server.Token() + "&tbcu=" + set.Encode();
  start = Clock::now();
  rc = std::system((curl + "-o '" + (dir / "curl.bin").string() + "' '" + url + "'").c_str());
  const double curlDown = Seconds(start);
  baselineOk = baselineOk && rc == 0 && FileSizeOf((dir / "curl.bin").string()) == size;

  // Above 1 means the actions were slower: 12 s against 8 s gives 1.5.
  const double upRatio = oursUp / curlUp, downRatio = oursDown / curlDown;
  std::printf("upload %lld MiB:   action %.2f s, curl %.2f s, ratio %.2f\n", static_cast<long long>(mib), oursUp,
              curlUp, upRatio);
  std::printf("download %lld MiB: action %.2f s, curl %.2f s, ratio %.2f\n", static_cast<long long>(mib), oursDown,
              curlDown, downRatio);
  std::printf("ratio=%.2f\n", std::max(upRatio, downRatio));
  if (!oursWhole || !baselineOk) std::fprintf(stderr, "bench_actions: a transfer did not arrive whole\n");
  // The ratio is printed either way, but the exit status is 1 when either side fell short.
  return oursWhole && baselineOk ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // bench_actions [files] | bench_actions --large [MiB]
  int64_t largeMiB = 0;
  // "--large" alone means 1024 MiB; any other first argument is the file count.
  if (argc > 1 && std::string(argv[1]) == "--large") largeMiB = argc > 2 ? std::atoll(argv[2]) : 1024;
  else if (argc > 1) kFiles = std::atoi(argv[1]);
  // The process id keeps runs started side by side in separate folders.
  fs::path dir = fs::temp_directory_path() / ("varnel-bench-actions-" + std::to_string(::getpid()));
  fs::create_directories(dir / "xdg");
  ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (dir / "xdg").c_str(), 1);

  ref::TRefConfig config;
  config.dataFolder = (dir / "service").string();
  config.log = [](const std::string&) {};
  // Only RunLarge posts to bench/store, so the endpoint is turned on only for it.
  config.benchEndpoint = largeMiB > 0;
  ref::TRefService service(config);
  if (!service.Start()) return 1;
  service.Store().AddUser("bench@example.com", "bench123", 8LL << 30);
  {
    // Written through an object that ends with this scope, then read back by a new one that the
    // server uses.
    TSettings first((dir / "xdg").string());
    first.SetValue("URLGLOBAL", service.BaseUrl());
    first.SetValue("CAFile", service.CertFile());
    first.SetValue("PCName", "bench");
    first.SetValue("PCUserName", "bench");
  }
  TSettings settings((dir / "xdg").string());
  TQueueDispatcher dispatcher;
  // Cleared again only after server.reset(), so the server ends while this dispatcher is still the
  // main one.
  SetMainDispatcher(&dispatcher);
  auto server = std::make_unique<TVLServer>(settings);
  {
    auto a = server->Auth("bench@example.com", "bench123", true, true, false, false);
    // Each request is waited for in turn: the backup set is asked for only after the log-in
    // finished.
    TVLServer::WaitFor(*a);
    auto g = server->GetBackupSet("", "bench", true, "bench");
    TVLServer::WaitFor(*g);
  }
  if (!server->IsLoggedIn()) return 1;
  if (largeMiB > 0) {
    const int rc = RunLarge(*server, service, dispatcher, dir, largeMiB);
    server.reset();
    SetMainDispatcher(nullptr);
    service.Stop();
    fs::remove_all(dir);
    return rc;
  }

  // ---- ours: the upload actions ----
  TClient up(dir / "up");
  std::vector<TVLFile> records(kFiles);
  std::vector<std::string> digests(kFiles);
  {
    TDBBatch batch(*up.mgr, *up.db);
    const int32_t root = up.db->FindFolderId(0, "");
    for (int i = 0; i < kFiles; ++i) {
      const std::string data = Content(i, 0);
      // Kept for the download side, whose records must name the digest of exactly these bytes.
      digests[i] = Md5Of(data);
      WriteAll(up.storage + "/" + Name(i), data);
      TFSItemInfo info;
      std::string err;
      FSGetItemInfo(up.storage + "/" + Name(i), false, false, err, info);
      bool changed = false;
      // Each file is registered under the root folder, and its record is then read back to be
      // edited.
      int32_t id = up.mgr->ApplyLocalItem(*up.db, 0, changed, info, "", true, root, true);
      TVLFile f;
      up.db->GetFile(id, f);
      f.local.Md5 = digests[i];
      f.actual = TVLFileInfo{};
      f.actual.Valid = true;
      up.db->UpdateFile(f.id, f);
      records[i] = f;
    }
  }
  // records[i] is taken by reference, so the action gets the record as edited above.
  auto [oursUp, upDone] = RunQueue(up, dispatcher, [&](int i, TVLDatabase& db) {
    return std::make_unique<TVLActUploadFile>(*server, *up.mgr, db, records[i], false);
  });

  // ---- ours: the download actions into an empty folder ----
  TClient down(dir / "down");
  std::vector<TVLFile> remote(kFiles);
  {
    TDBBatch batch(*down.mgr, *down.db);
    const int32_t root = down.db->FindFolderId(0, "");
    for (int i = 0; i < kFiles; ++i) {
      // Describes each file as the server now holds it, with the digest and name of the uploaded
      // bytes, so DownloadFile fetches what the upload actions stored.
      TVLFileInfo side{true, true, digests[i], kFileSize, attrArchive, 45000, 45001, Name(i)};
      down.mgr->ApplyServerFile(*down.db, 0, remote[i], NowUtc(), side, Name(i), true, true, root);
    }
  }
  auto [oursDown, downDone] = RunQueue(down, dispatcher, [&](int i, TVLDatabase& db) {
    return std::make_unique<TVLActDownloadFile>(*server, *down.mgr, db, remote[i], false);
  });
  int downWhole = 0;
  // Counts files that reached the full size; contents are not compared.
  for (int i = 0; i < kFiles; ++i) downWhole += FileSizeOf(down.storage + "/" + Name(i)) == kFileSize;

  // ---- libcurl: the same messages, one after another ----
  std::vector<std::string> baseData(kFiles);
  for (int i = 0; i < kFiles; ++i) baseData[i] = Content(i, 1);
  // One handle for every request, so libcurl reuses one connection as the actions do.
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_CAINFO, service.CertFile().c_str());
  int baseUpOk = 0;
  auto start = Clock::now();
  for (int i = 0; i < kFiles; ++i) {
    TMemoryStream file;
    file.Write(baseData[i].data(), kFileSize);
    TVLCryptURL set;
    set.SetValue("BSI", server->BackupSetId());
    // The "b" prefix gives the baseline's files their own names, so they do not overwrite the
    // actions' uploads.
    set.SetValue("Path", "DEFAULT:\\b" + Name(i));
    set.SetValue("Size", std::to_string(kFileSize));
    set.SetValue("MD5", Md5Of(baseData[i]));
    set.SetValue("PrevSize", "-1");
    set.SetValue("PrevMD5", "");
    set.SetValue("CDate", FormatServerTime(45000));
    set.SetValue("MDate", FormatServerTime(45001));
    set.SetValue("Attrs", AttrsToLetters(attrArchive));
    set.SetValue("UploadId", "");
    set.SetValue("Offset", "0");
    set.SetValue("ChunkSize", std::to_string(kFileSize));
    set.SetValue("Final", "1");
    // A boundary of its own per message, built from the file number.
    const std::string boundary = "uuid:bench-" + std::to_string(i);
    int64_t envelope = 0;
    // The engine's own message builder, so the baseline sends the same multipart format as the
    // upload actions.
    auto message = TVLServerUploadThread::BuildMessage(boundary, set.Encode(), server->Token(), server->BaseURL(),
                                                      file, 0, kFileSize, envelope);
    std::string answer;
    struct curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("Content-Type: " + TVLServerUploadThread::ContentType(boundary)).c_str());
    // The empty Expect header keeps libcurl from waiting for a 100-continue before the body.
    headers = curl_slist_append(headers, "Expect:");
    const std::string url = server->BaseURL() + "api/upl.svc";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Options stay on the handle between requests, so each pass sets the method again.
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 0L);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, FromMessage);
    curl_easy_setopt(curl, CURLOPT_READDATA, message.get());
    // With the read callback, this size makes libcurl send exactly the message's bytes and end the
    // request there.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(message->Size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    // A request counts only when the reply carries an OK status, not merely when the transfer
    // ends.
    if (curl_easy_perform(curl) == CURLE_OK && answer.find("<Status>OK</Status>") != std::string::npos) ++baseUpOk;
    curl_slist_free_all(headers);
  }
  const double baseUp = Seconds(start);

  fs::create_directories(dir / "curl");
  int baseDownOk = 0;
  // The handle still holds the upload's headers and method, so both are cleared before the GETs.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_POST, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  start = Clock::now();
  for (int i = 0; i < kFiles; ++i) {
    TVLCryptURL set;
    set.SetValue("BSI", server->BackupSetId());
    set.SetValue("Path", "DEFAULT:\\b" + Name(i));
    const std::string url = server->BaseURL() + "dnl.aspx?token=" + server->Token() + "&tbcu=" + set.Encode();
    const std::string path = (dir / "curl" / Name(i)).string();
    {
      TFSFileStream out(path, TFSFileStream::fmCreate);
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ToFile);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
      long code = 0;
      // Counts only a 200 answer whose file has exactly the expected size.
      if (curl_easy_perform(curl) == CURLE_OK && curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK &&
          code == 200)
        baseDownOk += out.Size() == kFileSize;
    }
  }
  const double baseDown = Seconds(start);
  curl_easy_cleanup(curl);

  // The server ends first, then the main dispatcher is cleared, and only then does the service
  // stop.
  server.reset();
  SetMainDispatcher(nullptr);
  service.Stop();
  fs::remove_all(dir);

  // All five counts must equal kFiles; one missing transfer on either side fails the run.
  const bool whole = upDone == kFiles && downDone == kFiles && downWhole == kFiles && baseUpOk == kFiles &&
                     baseDownOk == kFiles;
  const double upRatio = oursUp / baseUp, downRatio = oursDown / baseDown;
  std::printf("upload %d x 64 KiB:   actions %.2f s (%d done), libcurl %.2f s (%d ok), ratio %.2f\n", kFiles, oursUp,
              upDone, baseUp, baseUpOk, upRatio);
  std::printf("download %d x 64 KiB: actions %.2f s (%d done, %d whole), libcurl %.2f s (%d ok), ratio %.2f\n", kFiles,
              oursDown, downDone, downWhole, baseDown, baseDownOk, downRatio);
  std::printf("ratio=%.2f\n", std::max(upRatio, downRatio));
  if (!whole) std::fprintf(stderr, "bench_actions: not every transfer arrived whole\n");
  return whole ? 0 : 1;
}
