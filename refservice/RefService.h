#pragma once
// The reference storage service: a real HTTP(S) peer that speaks the client's protocol (log-in,
// storages and quota, the folder and file calls, the text listing with time stamp and change
// counter, the chunked upload with resume and restart, ranged download, the recycle bin and
// minimal report and update endpoints). It listens on 127.0.0.1 unless told otherwise.
//
// Test hooks are off until a test switches them on through this class (or the admin endpoint,
// which exists only with an admin secret): answer a status or HTTP code to the next calls of a
// kind, drop the connection after some bytes, go silent after some bytes, delay answers, expire
// tokens, reset a storage's time stamp.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "refservice/RefGate.h"
#include "refservice/RefStore.h"

namespace httplib {
class Server;
class ContentReader;
struct Request;
struct Response;
}  // namespace httplib

namespace varnel {
class TCryptURL;
}

namespace varnel::ref {

struct TRefConfig {
  std::string dataFolder;
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  bool plainHttp = false;
  std::string certFile, keyFile;  // empty: a self-signed certificate in the data folder
  std::string adminSecret;        // empty: no admin endpoint
  bool benchEndpoint = false;     // POST /bench/store keeps a plain body (benchmark baseline)
  double uploadLifetimeDays = 1;
  int headTimeoutMs = 10000;      // a request head must be complete this long after its first byte  // an unfinished upload without a chunk for this long is dropped
  // Where log lines go (one line per call, without the line break); empty: standard error.
  std::function<void(const std::string&)> log;
};

// A fault for the next calls of a kind ("Auth", "FreeReg", "GetBackupSet", "CheckBackupSet",
// "UploadDir", "UpdateDir", "UpdateFile", "CopyFile", "DeleteFile", "DeleteDir", "GetFldWebId",
// "Content", "Upload", "Download").
struct TFault {
  std::string status;      // status word to answer instead
  int httpStatus = 0;      // HTTP code to answer instead
  // close the connection after this many body bytes (other calls: before doing anything)
  int64_t dropAfter = -1;
  // ("Download", "Content") send this many body bytes, then nothing more while the connection
  // stays open, until ReleaseStalls, Stop or kMaxStallMs
  int64_t stallAfter = -1;
  int delayMs = 0;         // wait before answering
  // ("Upload") the file goes under this name in the same folder, answered "OkWithRename"
  std::string newName;
  // ("Download") the body byte at this offset of the answer goes out changed
  int64_t corruptAt = -1;

  static TFault Status(std::string word) {
    TFault f;
    f.status = std::move(word);
    return f;
  }
  static TFault Http(int code) {
    TFault f;
    f.httpStatus = code;
    return f;
  }
  static TFault Drop(int64_t afterBytes) {
    TFault f;
    f.dropAfter = afterBytes;
    return f;
  }
  static TFault Rename(std::string name) {
    TFault f;
    f.newName = std::move(name);
    return f;
  }
  static TFault Corrupt(int64_t atByte) {
    TFault f;
    f.corruptAt = atByte;
    return f;
  }
  static TFault Stall(int64_t afterBytes) {
    TFault f;
    f.stallAfter = afterBytes;
    return f;
  }
};

// A usage report the service received, with its parameter set decoded.
struct TRefReport {
  std::string kind;    // "daily", "install" or "event"
  std::string action;  // install: "INQXR"/"UNQXR"; event: Action_type
  std::vector<std::pair<std::string, std::string>> params;  // the decoded set; event: the query
  std::string Param(const std::string& name) const;
};

// The longest a stalled answer holds its connection.
constexpr int kMaxStallMs = 120000;

class TRefService {
 public:
  explicit TRefService(TRefConfig config);
  ~TRefService();
  // Binds and starts serving on a thread of its own. False when the port cannot be bound.
  bool Start();
  void Stop();
  // Serves on the calling thread until Stop or Interrupt (the program's main loop).
  bool Run();
  // Makes Run return soon; safe in a signal handler.
  void Interrupt() { if (gate_) gate_->Interrupt(); }

  int Port() const { return port_; }
  // "https://127.0.0.1:port/" (or http://).
  std::string BaseUrl() const;
  // The certificate clients should trust (the self-signed one, or the given one).
  const std::string& CertFile() const { return certFile_; }
  TRefStore& Store() { return *store_; }

  // Test hooks.
  void AddFault(const std::string& kind, const TFault& fault, int count = 1);
  void ExpireTokens() { store_->ExpireTokens(); }
  void ResetTimeStamp(const std::string& email);
  // Ends every answer that is stalled now: its connection closes.
  void ReleaseStalls();
  // Answers that are stalled now.
  int StalledAnswers() const { return stalled_; }
  // Bytes of upload chunks received so far (all uploads).
  int64_t UploadBytesReceived() const { return uploadBytes_; }
  // Body bytes of download answers sent so far.
  int64_t DownloadBytesSent() const { return downloadBytes_; }
  // Requests received so far (every kind).
  int64_t Calls() const { return calls_; }
  // Reports received so far, oldest first.
  std::vector<TRefReport> Reports() const;
  // Publishes a package: the next daily answers list it as version name with the address
  // "<base>updates/<fileName>", served with its detached signature at that address + ".sig"
  // (none when signature is empty). announcedSize >= 0 goes out as the version's "Size".
  // Downloads of packages take faults of kind "Update". A file dropped into the data folder's
  // "updates/" (with its signature as the same name + ".sig") is published the same way.
  void PublishUpdate(const std::string& name, const std::string& fileName, std::string package,
                     std::string signature, int64_t announcedSize = -1);
  void WithdrawUpdates();
  // The configuration lines ("name=value", CR LF between) the daily answers carry, scrambled.
  void SetDailyConfig(std::string text);
  // Stops creating a storage on GetBackupSet (answers without one).
  std::atomic<bool> NoAutoStorage{false};

 private:
  bool Bind();
  void Routes();
  void Log(const std::string& line);
  // Token and storage of a call; answers the status word of a failure or empty.
  std::string Session(const std::string& token, const TCryptURL* params, int64_t& user, int64_t& storage);
  void Upload(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  void Download(const httplib::Request& req, httplib::Response& res);
  std::optional<TFault> TakeFault(const std::string& kind);
  // Body of an answer with a "drop" or "stall" fault applied (when it has one).
  void SetFaultedBody(httplib::Response& res, std::string body, const char* type,
                      const std::optional<TFault>& fault);
  // Holds the calling answer until released, stopped or kMaxStallMs passed.
  void Stall();
  bool EnsureCertificate();

  TRefConfig config_;
  std::unique_ptr<TRefStore> store_;
  // The HTTP server listens on a Unix socket in a private folder; the gate in front of it owns
  // the public port.
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> tls_{nullptr, SSL_CTX_free};
  std::unique_ptr<TRefGate> gate_;
  std::string socketFolder_;
  std::thread thread_, gateThread_;
  int port_ = 0;
  std::string certFile_, keyFile_;
  std::mutex faultLock_;
  std::map<std::string, std::deque<TFault>> faults_;  // guarded by faultLock_
  std::mutex stallLock_;
  std::condition_variable stallWake_;
  uint64_t stallRelease_ = 0;  // guarded by stallLock_; raised by ReleaseStalls and Stop
  bool stopping_ = false;      // guarded by stallLock_
  std::atomic<int> stalled_{0};
  std::atomic<int64_t> uploadBytes_{0}, downloadBytes_{0}, calls_{0};
  struct TPackage {
    std::string name, fileName, package, signature;
    int64_t announcedSize = -1;
  };
  mutable std::mutex reportLock_;
  std::vector<TRefReport> reports_;   // guarded by reportLock_
  std::vector<TPackage> packages_;    // guarded by reportLock_
  std::string dailyConfig_;           // guarded by reportLock_
  void Record(TRefReport report);
  std::string DailyAnswer();
  // The published packages: those of PublishUpdate, then those of the data folder.
  std::vector<TPackage> Packages();
  std::mutex busyLock_;
  std::set<std::string> busyUploads_;  // guarded by busyLock_: uploads whose chunk is being written
};

}  // namespace varnel::ref
