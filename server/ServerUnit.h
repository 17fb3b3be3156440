#pragma once
// TVLServer: the client's log-in to the storage service (one per client). It holds what the
// service handed out (token, base URL, storage id, limit and use), builds every call's URL,
// starts the request thread that performs it and reads the XML answers into status words,
// messages and its own values. A thread of its own logs in again when the log-in was lost.
//
// Threads: readers run on the main thread (through the main-thread dispatcher), so the values
// are written there; any thread reads them through the accessors, which take a small lock.
// Calls return their request thread running; the owner waits for Done (WaitFor pumps the
// dispatcher when it runs on the main thread), reads the fields and frees it. Freeing a thread
// that still runs cancels its request; every class stops its thread in its own destructor, so
// the thread never calls an override whose class part is gone.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/DateTimeU.h"
#include "settings/SettingsUnit.h"
#include "core/TypesUnit.h"
#include "server/HttpUnit.h"

namespace varnel {

class TVLServer;
class TXMLTag;

// The service's last informational message ("ApiMsg").
struct TServerMessage {
  int32_t MessageType = -1;
  std::string MessageText, MessageURL;
  int64_t MessageLimit = 0, MessageUsed = 0;
  int32_t MessageUsedPercent = 0;
  double MessagePrice = 0;
  int64_t MessageNewLimit = 0;
  bool MessageShown = false;
};

// The longest answers read: an XML answer of a call, and a content listing. A longer body
// fails the call as a broken answer.
constexpr int64_t kMaxXmlAnswer = 4 << 20;
constexpr int64_t kMaxListingAnswer = int64_t{512} << 20;
// How much of an XML answer the log shows.
constexpr size_t kMaxLoggedBody = 16 << 10;

// URLs and bodies as they may be logged: parameter sets and tokens replaced by "***" (in a body
// every attribute and element whose name holds "token"; a value cut off by the end of the text
// is masked to the end). Linear, without regular expressions.
std::string MaskUrlForLog(const std::string& url);
std::string MaskBodyForLog(const std::string& body);
// The URL with the value of its "token" parameter replaced (unchanged without one): a retry
// after a new log-in must carry the new token.
std::string WithToken(const std::string& url, const std::string& token);
// Whether a log-in answer's base URL may carry the session token: https, or plain http only
// when the configured service (setting URLGLOBAL) is itself a loopback http:// address and the
// base is on loopback too (the reference service's plain mode).
bool AcceptableBaseURL(const std::string& base, const std::string& configured);
// An https:// address (any case): the only kind of address a service message may open.
bool IsHttpsURL(const std::string& url);
// Status words compare without regard to case.
bool IsStatus(const std::string& status, const char* word);
// The client's status word for a call whose answer could not be read: "NOINET" when no
// answer arrived or the answer was 400 (the service's "no connection"), else "ERROR".
std::string FailedCallStatus(long responseCode);

class TVLServerAPIThread : public THTTPThread {
 public:
  TVLServerAPIThread(TVLServer& server, bool interactive, bool quiet, const std::string& url);
  ~TVLServerAPIThread() override;

  bool Interactive;
  bool Quiet;
  bool OwnRequests = false;
  long ResponseCode = 0;
  std::string ResponseHeaders;
  std::string Response;
  std::string Status;
  std::string ErrorText;
  std::atomic<bool> Done{false};
  int64_t Size = 0;
  TVLServer& ServerObject;

 protected:
  void Execute() override;
  // The class's reader (main thread).
  virtual void ReadAnswer() = 0;
  // The precondition of a send: the base waits while a log-in runs.
  virtual bool IsReady();
  virtual bool IsLoginThread() const { return false; }
  // The longest answer read, and whether the log shows it (else only its size).
  virtual int64_t MaxAnswer() const { return kMaxXmlAnswer; }
  virtual bool LogsAnswer() const { return true; }
  // The common error text of the class's reader.
  virtual std::string CommonKey() const { return "BackupSetCommon"; }
  // Sets Done and wakes whoever waits for it.
  void SetDone();
};

class TVLServerAuthThread : public TVLServerAPIThread {
 public:
  using TVLServerAPIThread::TVLServerAPIThread;
  ~TVLServerAuthThread() override { Stop(); }
  bool SignUp = false;
  std::string Login, Password;

 protected:
  void Execute() override;
  void ReadAnswer() override;
  bool IsReady() override { return (!Login.empty() && !Password.empty()) || SignUp; }
  bool IsLoginThread() const override { return true; }
  std::string CommonKey() const override { return SignUp ? "SignUpCommon" : "AuthCommon"; }
};

class TVLServerGetBackupSetCommonThread : public TVLServerAPIThread {
 public:
  using TVLServerAPIThread::TVLServerAPIThread;
  ~TVLServerGetBackupSetCommonThread() override { Stop(); }
  std::string TimeStamp, ChangeCounter;

 protected:
  void ReadAnswer() override;
};

class TVLServerGetBackupSetThread : public TVLServerGetBackupSetCommonThread {
 public:
  using TVLServerGetBackupSetCommonThread::TVLServerGetBackupSetCommonThread;
  ~TVLServerGetBackupSetThread() override { Stop(); }

 protected:
  bool IsReady() override { return true; }
};

class TVLServerCheckBackupSetThread : public TVLServerGetBackupSetCommonThread {
 public:
  using TVLServerGetBackupSetCommonThread::TVLServerGetBackupSetCommonThread;
  ~TVLServerCheckBackupSetThread() override { Stop(); }
};

// The calls whose answer is a status only.
class TVLServerSimpleThread : public TVLServerAPIThread {
 public:
  TVLServerSimpleThread(TVLServer& server, bool interactive, bool quiet, const std::string& url,
                        std::string element)
      : TVLServerAPIThread(server, interactive, quiet, url), element_(std::move(element)) {}
  ~TVLServerSimpleThread() override { Stop(); }

 protected:
  void ReadAnswer() override;

 private:
  std::string element_;
};

class TVLServerCopyFileThread : public TVLServerAPIThread {
 public:
  using TVLServerAPIThread::TVLServerAPIThread;
  ~TVLServerCopyFileThread() override { Stop(); }
  std::string NewName;

 protected:
  void ReadAnswer() override;
};

class TVLServerGetFldWebIdThread : public TVLServerAPIThread {
 public:
  using TVLServerAPIThread::TVLServerAPIThread;
  ~TVLServerGetFldWebIdThread() override { Stop(); }
  std::string FldWebId;

 protected:
  void ReadAnswer() override;
};

class TVLServer : public TVLThread {
 public:
  explicit TVLServer(TSettings& settings, bool debugSuffix = false);
  ~TVLServer() override;

  // ---- values (any thread) ----
  std::string BaseURL() const;
  std::string Token() const;
  std::string BackupSetId() const;
  int64_t Limit() const { return limit_; }
  int64_t Used() const { return used_; }
  static constexpr int64_t ChunkSize() { return 1048576; }
  void SetToken(const std::string& token);
  // What a log-in answer hands out, taken at once: until the storage is read again the object
  // is not logged in, so that no waiter takes the new token with the old storage id.
  void TakeLogin(const std::string& token, const std::string& baseURL);
  void SetBaseURL(const std::string& url);
  void SetBackupSetId(const std::string& id);
  void SetLimit(int64_t limit) { limit_ = limit; }
  void SetUsed(int64_t bytes);
  TServerMessage Message() const;
  void SetMessage(const TServerMessage& m);

  TDateTime Last80Warning = 0, LastLimitReached = 0, LastPaymentWarning = 0, PaidUntil = 0;
  std::atomic<bool> ReloginRequested{false};
  // How often a re-login was asked for (the thread takes the flag at once; tests count).
  std::atomic<int32_t> ReloginRequests{0};
  std::atomic<bool> LoginDialogShown{false};
  std::atomic<int32_t> LoginsRunning{0};
  std::string LoginError;
  // The clock of the message rules (injectable for tests).
  std::function<TDateTime()> Now = NowUtc;

  // ---- calls: each answers its request thread, running ----
  std::unique_ptr<TVLServerAuthThread> Auth(const std::string& login, const std::string& password,
                                            bool interactive, bool quiet, bool newsletter, bool signUp);
  std::unique_ptr<TVLServerGetBackupSetThread> GetBackupSet(const std::string& hardwareInfo,
                                                            const std::string& host, bool interactive,
                                                            const std::string& user);
  std::unique_ptr<TVLServerCheckBackupSetThread> CheckBackupSet();
  std::unique_ptr<TVLServerSimpleThread> UploadDir(const std::string& path, TVLAttrs attributes,
                                                   bool quiet, bool update, TDateTime created);
  std::unique_ptr<TVLServerSimpleThread> UpdateFile(const std::string& path, const std::string& md5,
                                                    TVLAttrs attributes, TDateTime modified,
                                                    TDateTime created, int64_t size);
  std::unique_ptr<TVLServerCopyFileThread> CopyFile(const std::string& srcPath, const std::string& md5,
                                                    TVLAttrs attributes, TDateTime modified,
                                                    TDateTime created, bool markSrcDeleted,
                                                    int64_t trgSize, const std::string& trgMD5,
                                                    const std::string& trgPath, int64_t size);
  std::unique_ptr<TVLServerSimpleThread> DeleteFile(const std::string& path, const std::string& md5,
                                                    int64_t size);
  std::unique_ptr<TVLServerSimpleThread> DeleteDir(const std::string& path);
  std::unique_ptr<TVLServerGetFldWebIdThread> GetFldWebId(const std::string& path);
  // The chunked upload of an open file (see UploadUnit.h).
  std::unique_ptr<class TVLServerUploadThread> UploadFile(
      const std::string& path, int64_t size, const std::string& md5, int64_t prevSize,
      const std::string& prevMd5, TDateTime created, TDateTime modified, TVLAttrs attributes,
      class TStream& file, int64_t startOffset, const std::string& uploadId,
      std::function<void(const std::string&, int64_t, int64_t)> onChunkDone,
      std::function<bool(TWorkMode, int64_t, int64_t)> onProgress, bool quiet = false);
  // Downloads a server path into a local file, resuming at offset; blocks the caller. Answers
  // the HTTP status and hands out the message of the result. expectedSize: the item's size
  // when known (a longer body fails; a download from 0 then needs no HEAD first).
  int32_t DownloadFile(const std::string& serverPath, const std::string& localFile,
                       std::function<bool(THTTPThread&, TWorkMode, int64_t, int64_t)> onReadWork,
                       int64_t offset, std::string& message, int64_t expectedSize = -1);

  // Builds a call URL: base + template with "%cu" (or "tbcu=%cu"), "%d" and "%token" filled.
  std::string BuildURL(const std::string& base, const std::string& tmpl, class TCryptURL& params,
                       bool withToken);
  // Waits for a request thread through the dispatcher (runs main-thread work meanwhile when
  // called on the main thread, so the thread's reader can run).
  static void WaitFor(const TVLServerAPIThread& thread);

  // ---- readers (main thread) ----
  void ReadAuthResult(TVLServerAuthThread& t);
  void ReadBackupSetResult(TVLServerGetBackupSetCommonThread& t);
  void ReadSimpleResult(TVLServerAPIThread& t, const std::string& element);
  void ReadCopyFileResult(TVLServerCopyFileThread& t);
  void ReadFldWebIdResult(TVLServerGetFldWebIdThread& t);
  void ReadApiMsg(TXMLTag* msg);
  // The general mapping of status words to messages; other words leave the message.
  static void MapMessage(const std::string& status, std::string& message);

  // ---- state ----
  bool IsLoggedIn() const;
  bool IsLoginRunning() const { return LoginsRunning > 0; }
  void RequestRelogin();
  void ClearToken() { SetToken(""); }
  bool CheckUploadSize(int64_t size, std::string& message) const;
  std::string FailedPaymentText() const;
  void ShowServerMessage();
  void ShowLimitReached();
  void ResetMessageTimes();
  bool LoginInteractive();
  // Does nothing while the program ends (the server object is stopping), a login window is
  // open or the log-in stands.
  void ShowLoginDialog();
  static std::string HardwareInfo();

  TSettings& SettingsObject() { return settings_; }

 protected:
  void Execute() override;

 private:
  // Common start of a reader: status, message and the answer element (null when unusable).
  TXMLTag* BeginRead(TVLServerAPIThread& t, class TXML& xml, const std::string& element,
                     const std::string& commonKey);
  // One log-in with the stored account and the storage call after it; answers whether it
  // failed for a passing reason (worth another try soon). quiet: no login window on failure.
  bool ReloginOnce(bool quiet);
  static constexpr int kReloginRetries = 4, kReloginRetryMs = 1000;  // then 2, 4 and 8 s
  template <typename T>
  std::unique_ptr<T> Launch(std::unique_ptr<T> t);

  TSettings& settings_;
  bool debugSuffix_;
  mutable std::mutex lock_;
  // Guarded by lock_.
  std::string baseURL_, token_, backupSetId_;
  TServerMessage message_;
  std::atomic<int64_t> limit_{0}, used_{0};
};

}  // namespace varnel
