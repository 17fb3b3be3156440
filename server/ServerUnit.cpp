/*
 * Builds the client's calls to the backup service and reads their XML answers. TVLServer turns
 * each operation into a URL with encrypted parameters and a token placeholder, then launches a
 * TVLServerAPIThread that downloads the answer and runs the matching reader on the main thread.
 * The readers share the server object's token, base address, storage id and message under lock_,
 * and IsLoggedIn needs all three of token, base and id. An "Expired" or "WrongServer" answer
 * clears the token and wakes TVLServer's own thread, which logs in again (Auth, then GetBackupSet)
 * with a short series of retries. Helpers mask token and encrypted-parameter values before URLs
 * and bodies reach the log, and refuse a plain-http base address unless both it and the configured
 * address are loopback.
 */
#include "server/ServerUnit.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <thread>

#include "core/LogUnit.h"
#include "core/TranslatorExU.h"
#include "core/TypesUnit.h"
#include "platform/Dispatcher.h"
#include "platform/Unicode.h"
#include "protocol/CryptU.h"
#include "server/DownloaderUnit.h"
#include "server/UploadUnit.h"
#include "server/InetU.h"
#include "server/UserInterfaceU.h"
#include "protocol/XMLU.h"

namespace varnel {

namespace {

// Waits for a condition that may need the main thread (a reader runs there); -1: no limit.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = -1) {
  return MainDispatcher().ProcessUntil(done, timeoutMs);
}

// Status words the service may answer, each with the default text Translate falls back to;
// MapMessage picks the text whose key equals the status, compared without case.
const std::pair<const char*, const char*> kMessages[] = {
    {"AccountBlocked", "Your account has been blocked. Please contact our Customer Support."},
    {"FolderNotFound", "Folder was not found on the server."},
    {"FileNotFound", "File was not found on the server."},
    {"NotEmpty", "Folder is not empty on the server."},
    {"VersionConflict", "While on the server, the file has been modified."},
    {"ParentDeleted", "Path is marked as deleted on the server."},
    {"SrcFolderNotFound", "Source path does not exist on the server."},
    {"SrcParentDeleted", "Source path is marked as deleted on the server."},
    {"SrcFileNotFound", "Source file was not found on the server."},
    {"SrcFileDeleted", "Source file is marked as deleted on the server."},
    {"SrcFileCorrupted", "Source file is corrupted on the server."},
    {"TrgFolderNotFound", "Target path does not exist on the server."},
    {"TrgParentDeleted", "Target path is marked as deleted on the server."},
};

// Only "AuthCommon" and "SignUpCommon" have texts of their own; every other key, "BackupSetCommon"
// included, gets the general connection text.
std::string CommonText(const std::string& key) {
  if (key == "AuthCommon") return Translate(key, "An error occurred while logging in. Please try again later.");
  if (key == "SignUpCommon") return Translate(key, "An error occurred while signing up. Please try again later.");
  return Translate("BackupSetCommon",
                   "An error occurred while attempting to connect to the server. Please try again later. "
                   "Please contact Support if the problem persists.");
}

// Replaces only the first occurrence; text without what comes back unchanged, so a template
// lacking a placeholder is left as it is.
std::string ReplaceFirst(std::string text, const std::string& what, const std::string& with) {
  auto pos = text.find(what);
  if (pos != std::string::npos) text.replace(pos, what.size(), with);
  return text;
}

// Runs fn on the main thread and answers whether it ran.
bool OnMainThread(const std::function<void()>& fn) { return MainDispatcher().sync(fn); }

}  // namespace

// Status words are compared without ASCII case, so "OK", "Ok" and "ok" all match "Ok".
bool IsStatus(const std::string& status, const char* word) { return SameTextAscii(status, word); }

// Maps a failed HTTP call to a status: 0 or below (no connection) and any multiple of 400 give
// "NOINET", the rest "ERROR"; for example 0 and 400 give "NOINET", while 404 and 500 give "ERROR".
std::string FailedCallStatus(long responseCode) {
  return responseCode <= 0 || responseCode % 400 == 0 ? "NOINET" : "ERROR";
}

namespace {

// True when word appears at position at, compared without case, and fits in what remains of text.
bool StartsWithNoCase(std::string_view text, size_t at, std::string_view word) {
  return text.size() - at >= word.size() && SameTextAscii(text.substr(at, word.size()), word);
}

}  // namespace

// Copies a URL for the log with the values of the cu, tbcu and token parameters replaced by "***";
// a masked value runs to the next "&", so "a?token=abc&x=1" becomes "a?token=***&x=1". When no "&"
// follows, the rest of the URL is dropped.
std::string MaskUrlForLog(const std::string& url) {
  std::string out;
  out.reserve(url.size());
  size_t i = 0;
  while (i < url.size()) {
    // A parameter starts the URL or follows "?" or "&".
    bool start = i == 0 || url[i - 1] == '?' || url[i - 1] == '&';
    std::string_view hit;
    // Names are matched only at a parameter start, so the "cu=" inside "xcu=" is copied as it is.
    for (std::string_view name : {"cu=", "tbcu=", "token="})
      if (start && StartsWithNoCase(url, i, name)) hit = name;
    if (hit.empty()) {
      out += url[i++];
      continue;
    }
    out.append(url, i, hit.size()).append("***");
    // The "&" found here is copied by the next turn, where it is not a parameter start, and the
    // parameter after it is checked again.
    i = url.find('&', i);
    if (i == std::string::npos) break;
  }
  return out;
}

namespace {

// The scheme ("http") and host ("127.0.0.1", "[::1]") of an absolute URL; false when it is none.
bool SplitURL(const std::string& url, std::string& scheme, std::string& host) {
  size_t colon = url.find("://");
  if (colon == std::string::npos || colon == 0) return false;
  scheme = AsciiLower(url.substr(0, colon));
  size_t start = colon + 3, end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (authority.find('@') != std::string::npos) return false;  // no credentials in a service address
  // A bracketed IPv6 host keeps its brackets, and its colons are not taken for a port separator.
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(0, close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  host = AsciiLower(host);
  return !host.empty();
}

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  unsigned a = 0, b = 0, c = 0, d = 0;
  char rest = 0;
  return std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &rest) == 4 && a == 127 && b < 256 && c < 256 &&
         d < 256;
}

}  // namespace

// An https base is always taken. Plain http is taken only for a loopback base while the configured
// global address is itself http on a loopback host; any other http pair is refused.
bool AcceptableBaseURL(const std::string& base, const std::string& configured) {
  std::string scheme, host, cScheme, cHost;
  if (!SplitURL(base, scheme, host)) return false;
  if (scheme == "https") return true;
  return scheme == "http" && IsLoopbackHost(host) && SplitURL(configured, cScheme, cHost) && cScheme == "http" &&
         IsLoopbackHost(cHost);
}

// Only the scheme decides: any well-formed https URL passes, whatever its host.
bool IsHttpsURL(const std::string& url) {
  std::string scheme, host;
  return SplitURL(url, scheme, host) && scheme == "https";
}

// Replaces the value of the first "token=" parameter after "?" or "&" with token, up to the next
// "&"; at + 7 skips the separator and the six characters of "token=". Example:
// "a?x=1&token=%token&y=2" becomes "a?x=1&token=T&y=2". A URL without "?" or without that
// parameter comes back unchanged.
std::string WithToken(const std::string& url, const std::string& token) {
  size_t q = url.find('?');
  for (size_t at = q; at != std::string::npos && at < url.size(); at = url.find('&', at + 1)) {
    if (!StartsWithNoCase(url, at + 1, "token=")) continue;
    size_t from = at + 7, to = url.find('&', from);
    return url.substr(0, from) + token + (to == std::string::npos ? std::string() : url.substr(to));
  }
  return url;
}

// Copies an XML answer for the log with secret values replaced: the text of an element whose name
// holds "token", and a double-quoted attribute value whose name does, so "<b:Token>abc</b:Token>"
// becomes "<b:Token>***</b:Token>" and Token="abc" becomes Token="***".
std::string MaskBodyForLog(const std::string& body) {
  // Any attribute or element whose name holds "token" (Token, b:Token, SessionToken) is masked.
  auto nameChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':'; };
  auto secret = [](std::string_view name) { return AsciiLower(name).find("token") != std::string::npos; };
  std::string out;
  out.reserve(body.size());
  const size_t n = body.size();
  size_t i = 0;
  while (i < n) {
    if (body[i] == '<') {
      size_t j = i + 1;
      while (j < n && nameChar(body[j])) ++j;
      // A closing tag such as "</b:Token>" has no name right after "<" (the "/" is not a name
      // character), so it is copied piece by piece and never masked.
      if (!secret(std::string_view(body).substr(i + 1, j - i - 1))) {
        out.append(body, i, j - i);
        i = j;
        continue;
      }
      // An opening tag with a secret name is copied through its ">", attributes included; when no
      // ">" follows, the rest is copied unchanged.
      size_t gt = body.find('>', j);
      if (gt == std::string::npos) {
        out.append(body, i, std::string::npos);
        break;
      }
      out.append(body, i, gt + 1 - i);
      i = gt + 1;
      if (body[gt - 1] == '/') continue;  // an empty element
      out += "***";
      // The element's text is skipped up to the next "<"; with none left, i becomes n and the loop
      // ends.
      i = std::min(body.find('<', i), n);
      continue;
    }
    if (!nameChar(body[i])) {
      out += body[i++];
      continue;
    }
    size_t j = i;
    while (j < n && nameChar(body[j])) ++j;
    size_t k = j;
    while (k < n && (body[k] == ' ' || body[k] == '\t')) ++k;
    // Spaces and tabs may stand around "="; only a value in double quotes is masked, and its
    // closing quote is copied by the next turn as a non-name character. Without a closing quote,
    // everything after the opening one is dropped.
    if (k < n && body[k] == '=' && secret(std::string_view(body).substr(i, j - i))) {
      ++k;
      while (k < n && (body[k] == ' ' || body[k] == '\t')) ++k;
      if (k < n && body[k] == '"') {
        out.append(body, i, k + 1 - i);
        out += "***";
        i = std::min(body.find('"', k + 1), n);
        continue;
      }
    }
    // A name not followed by "=", or not holding "token", is copied whole, so parts of it are
    // never checked as names of their own.
    out.append(body, i, j - i);
    i = j;
  }
  return out;
}

// ---- TVLServerAPIThread ----

TVLServerAPIThread::TVLServerAPIThread(TVLServer& server, bool interactive, bool quiet,
                                       const std::string& url)
    : THTTPThread(&server.SettingsObject()), Interactive(interactive), Quiet(quiet), ServerObject(server) {
  URL = url;
  // Asked when a proxy wants credentials: quiet threads decline at once, others prompt on the main
  // thread and reload the proxy settings only when the user confirms.
  OnProxyAuth = [this](THTTPThread&, int) {
    if (Quiet) return false;
    bool confirmed = false;
    OnMainThread([&] { confirmed = PromptProxyCredentials(ServerObject.SettingsObject()); });
    if (confirmed) ReloadProxySettings();
    return confirmed;
  };
}

TVLServerAPIThread::~TVLServerAPIThread() { Stop(); }

// Blocks, letting the main dispatcher run, until no log-in is in progress or the thread is
// stopped, so a call does not go out with a token about to be replaced; it returns true in both
// cases.
bool TVLServerAPIThread::IsReady() {
  WaitUntil([this] { return !ServerObject.IsLoginRunning() || Terminated(); });
  return true;
}

void TVLServerAPIThread::Execute() {
  try {
    // A thread with OwnRequests does nothing here: it is marked done at once so that waiters are
    // released.
    if (OwnRequests) {
      SetDone();
      return;
    }
    // Counts the waits for a re-login after "Expired" or "WrongServer"; the second such answer
    // ends the loop.
    int expiredRetries = 0;
    while (!Terminated()) {
      // Every attempt starts from a failed state, so an answer left from the previous attempt is
      // never read again.
      Status = "ERROR";
      ErrorText.clear();
      ResponseCode = 0;
      Response.clear();
      if (IsReady()) {
        LogFmt(lcServer, 2, "TVLServerAPIThread:URL :{}", MaskUrlForLog(URL));
        THTTPRequest req;
        // The token of now: a retry after "Expired" follows a new log-in.
        req.URL = WithToken(URL, ServerObject.Token());
        req.MaxBody = MaxAnswer();
        std::string body;
        // The body is gathered in one string that is moved into Response below.
        req.Sink = [&](const char* d, size_t n) {
          body.append(d, n);
          return true;
        };
        bool ok = Perform(req);
        ResponseHeaders = req.ResponseHeaders;
        Response = std::move(body);  // a listing answer may be large: never two copies
        ResponseCode = req.ResponseCode;
        if (ok) {
          LogFmt(lcServer, 2, "TVLServerAPIThread:ResponseCode :{}", ResponseCode);
          if (LogsAnswer())
            LogFmt(lcServer, 1, "TVLServerAPIThread:FResponse :{}", MaskBodyForLog(Response.substr(0, kMaxLoggedBody)));
          else
            LogFmt(lcServer, 1, "TVLServerAPIThread:FResponse size: {} bytes", Response.size());
        } else {
          LogFmt(lcServer, 2, "TVLServerAPIThread:ResponseCode error :{}", req.ErrorText);
        }
        // A stop during the request wins over any answer: the reader is not run, and the status is
        // "CANCEL" with code -1.
        if (StopRequested()) {
          ResponseCode = -1;
          Status = "CANCEL";
          break;
        }
        // Readers touch the server object and the user interface, so they run on the main thread;
        // an exception in one turns the call into a failure with the common text of CommonKey().
        bool ran = OnMainThread([this] {
          try {
            ReadAnswer();
          } catch (const std::exception& e) {
            LogException(lcServer, e);
            Status = "ERROR";
            ErrorText = CommonText(CommonKey());
          }
        });
        // When the main thread could not run the reader, the call fails the same way and is not
        // retried.
        if (!ran) {
          Status = "ERROR";
          ErrorText = CommonText(CommonKey());
          break;
        }
      } else {
        Status = "NoLogin";
      }
      // A log-in thread ends after one try; only a failed one that is neither quiet nor
      // interactive, while the program is not hidden, opens the log-in window with its error text,
      // left empty for "NoLogin".
      if (IsLoginThread()) {
        if (IsStatus(Status, "Ok") || Quiet || Interactive ||
            ServerObject.SettingsObject().Hidden.load())
          break;
        ServerObject.LoginError = IsStatus(Status, "NoLogin") ? std::string() : ErrorText;
        OnMainThread([this] { ServerObject.ShowLoginDialog(); });
        break;
      }
      // The token is dropped and the server thread asked to log in again. When IsLoggedIn already
      // holds, the call is repeated with the new token at once; otherwise the first time it waits
      // up to 5 seconds and repeats, the second time it ends with the status as read.
      if (IsStatus(Status, "Expired") || IsStatus(Status, "WrongServer")) {
        ServerObject.ClearToken();
        ServerObject.RequestRelogin();
        if (ServerObject.IsLoggedIn()) continue;
        if (++expiredRetries < 2) {
          // Give the re-login a moment to come back before the second attempt.
          WaitUntil([this] { return ServerObject.IsLoggedIn() || Terminated(); }, 5000);
          continue;
        }
      }
      break;
    }
  } catch (const std::exception& e) {
    LogException(lcServer, e);
    Status = "ERROR";
    ErrorText = CommonText("BackupSetCommon");
  }
  SetDone();
}

// Done is set before the dispatcher is woken, so a WaitUntil that rechecks after the wake sees it.
void TVLServerAPIThread::SetDone() {
  Done = true;
  WakeMainDispatcher();
}

// LoginsRunning is raised for the whole call, reader included, and the dispatcher is woken after
// it drops so that waiters recheck.
void TVLServerAuthThread::Execute() {
  ++ServerObject.LoginsRunning;
  TVLServerAPIThread::Execute();
  --ServerObject.LoginsRunning;
  WakeMainDispatcher();
}

// Each reader forwards to the server object's reader for its answer element.
void TVLServerAuthThread::ReadAnswer() { ServerObject.ReadAuthResult(*this); }
void TVLServerGetBackupSetCommonThread::ReadAnswer() { ServerObject.ReadBackupSetResult(*this); }
void TVLServerSimpleThread::ReadAnswer() { ServerObject.ReadSimpleResult(*this, element_); }
void TVLServerCopyFileThread::ReadAnswer() { ServerObject.ReadCopyFileResult(*this); }
void TVLServerGetFldWebIdThread::ReadAnswer() { ServerObject.ReadFldWebIdResult(*this); }

// ---- TVLServer ----

TVLServer::TVLServer(TSettings& settings, bool debugSuffix)
    : TVLThread(""), settings_(settings), debugSuffix_(debugSuffix) {
  // Settings fetch the current token through this source; the destructor clears it only after the
  // thread has stopped.
  settings_.SetTokenSource([this] { return Token(); });
  // Starts the re-login loop of Execute.
  Start();
}

TVLServer::~TVLServer() {
  Stop();
  settings_.SetTokenSource(nullptr);
}

// Token, base address, storage id and message are read and written under lock_, since API threads,
// readers and the re-login thread all use them.
std::string TVLServer::BaseURL() const {
  std::lock_guard guard(lock_);
  return baseURL_;
}
std::string TVLServer::Token() const {
  std::lock_guard guard(lock_);
  return token_;
}
std::string TVLServer::BackupSetId() const {
  std::lock_guard guard(lock_);
  return backupSetId_;
}
// The setters of token, base address and storage id wake the main dispatcher so that a WaitUntil
// on IsLoggedIn sees the change.
void TVLServer::SetToken(const std::string& token) {
  std::lock_guard guard(lock_);
  token_ = token;
  WakeMainDispatcher();
}
// Taking a log-in clears the storage id, so IsLoggedIn stays false until GetBackupSet names a
// storage; an empty token or base address keeps the old one.
void TVLServer::TakeLogin(const std::string& token, const std::string& baseURL) {
  std::lock_guard guard(lock_);
  backupSetId_.clear();
  if (!token.empty()) token_ = token;
  if (!baseURL.empty()) baseURL_ = baseURL;
  WakeMainDispatcher();
}

void TVLServer::SetBaseURL(const std::string& url) {
  std::lock_guard guard(lock_);
  baseURL_ = url;
  WakeMainDispatcher();
}
void TVLServer::SetBackupSetId(const std::string& id) {
  std::lock_guard guard(lock_);
  backupSetId_ = id;
  WakeMainDispatcher();
}
TServerMessage TVLServer::Message() const {
  std::lock_guard guard(lock_);
  return message_;
}
void TVLServer::SetMessage(const TServerMessage& m) {
  std::lock_guard guard(lock_);
  message_ = m;
}

// used_ is written without lock_; the storage display is refreshed only while the main window
// exists.
void TVLServer::SetUsed(int64_t bytes) {
  used_ = bytes;
  if (UserInterface().MainWindowExists()) UserInterface().RefreshStorageDisplay();
}

// Needs token, base address and a storage id; the id "\t", which ReadBackupSetResult writes when
// the service lists no storage, counts as none.
bool TVLServer::IsLoggedIn() const {
  std::lock_guard guard(lock_);
  return !token_.empty() && !baseURL_.empty() && !backupSetId_.empty() && backupSetId_ != "\t";
}

// Ignored while a log-in window is open, since the user is logging in already; otherwise the
// request is counted and the re-login thread woken.
void TVLServer::RequestRelogin() {
  if (LoginDialogShown) return;
  ++ReloginRequests;
  ReloginRequested = true;
  Wake();
}

// Fills the first %cu with the encrypted parameters. Without a token (the log-in calls) the URL is
// returned there; otherwise %d becomes "_d" when debugSuffix_ is set, or nothing, and %token
// becomes the current token.
std::string TVLServer::BuildURL(const std::string& base, const std::string& tmpl, TCryptURL& params,
                                bool withToken) {
  std::string url = base + tmpl;
  url = ReplaceFirst(url, "%cu", params.Encode());
  if (!withToken) return url;
  url = ReplaceFirst(url, "%d", debugSuffix_ ? "_d" : "");
  return ReplaceFirst(url, "%token", Token());
}

// Waits, letting the main dispatcher run, until the thread's reader has finished and SetDone ran.
void TVLServer::WaitFor(const TVLServerAPIThread& thread) {
  WaitUntil([&thread] { return thread.Done.load(); });
}

// Starts the thread and hands it back; the caller owns it, and destroying it calls Stop through
// the thread's destructor.
template <typename T>
std::unique_ptr<T> TVLServer::Launch(std::unique_ptr<T> t) {
  t->Start();
  return t;
}

std::unique_ptr<TVLServerAuthThread> TVLServer::Auth(const std::string& login, const std::string& password,
                                                     bool interactive, bool quiet, bool newsletter,
                                                     bool signUp) {
  std::string l = login, p = password;
  // With neither login nor password given, the stored user name and protected password are used,
  // as the re-login thread does.
  if (l.empty() && p.empty()) {
    l = settings_.GetStr("UserName");
    p = settings_.GetProtected("UserPass");
  }
  // A restriction set by an earlier payment message is lifted until the service reports one again.
  settings_.AccountRestricted = false;
  TVLCryptURL set;
  set.SetValue("L", l);
  set.SetValue("P", HTMLEscape(p));
  // CfgId falls back to 1 when the stored value is no number.
  set.SetValue("CfgId", std::to_string(StrToInt64Def(settings_.GetCfgId(), 1)));
  if (signUp) set.SetValue("NL", newsletter ? "1" : "0");
  set.SetValue("CL_T", "WIN");
  settings_.AddSubIdParam(set);
  // The log-in calls go to the global address, not the base address, and carry no token; the
  // thread keeps Login and Password so ReadAuthResult can store them after "OK".
  std::string url = BuildURL(settings_.UrlSetting("URLGLOBAL"),
                             signUp ? "api/client.asmx/FreeReg?cu=%cu" : "api/client.asmx/Auth?cu=%cu", set, false);
  auto t = std::make_unique<TVLServerAuthThread>(*this, interactive, quiet, url);
  t->SignUp = signUp;
  t->Login = l;
  t->Password = p;
  return Launch(std::move(t));
}

std::unique_ptr<TVLServerGetBackupSetThread> TVLServer::GetBackupSet(const std::string& hardwareInfo,
                                                                     const std::string& host,
                                                                     bool interactive,
                                                                     const std::string& user) {
  TVLCryptURL set;
  set.SetValue("HWID", hardwareInfo);
  // An empty host falls back to the stored PC name; interactive is passed as both interactive and
  // quiet.
  set.SetValue("Host", HTMLEscape(host.empty() ? settings_.GetStr("PCName") : host));
  set.SetValue("User", HTMLEscape(user));
  std::string url = BuildURL(BaseURL(), "api/client.asmx/GetBackupSet?token=%token&cu=%cu", set, true);
  return Launch(std::make_unique<TVLServerGetBackupSetThread>(*this, interactive, interactive, url));
}

std::unique_ptr<TVLServerCheckBackupSetThread> TVLServer::CheckBackupSet() {
  TVLCryptURL set;
  std::string url = BuildURL(BaseURL(), "api/client.asmx/CheckBackupSet?token=%token&cu=%cu", set, true);
  return Launch(std::make_unique<TVLServerCheckBackupSetThread>(*this, false, false, url));
}

std::unique_ptr<TVLServerSimpleThread> TVLServer::UploadDir(const std::string& path, TVLAttrs attributes,
                                                            bool quiet, bool update, TDateTime created) {
  TVLCryptURL set;
  set.SetValue("BSI", BackupSetId());
  set.SetValue("Path", HTMLEscape(path));
  set.SetValue("CDate", FormatServerTime(created));
  set.SetValue("Attrs", AttrsToLetters(attributes));
  // The answer element follows the operation name: "UploadDirResult" or "UpdateDirResult".
  std::string op = update ? "UpdateDir" : "UploadDir";
  std::string url = BuildURL(BaseURL(), "api/client.asmx/" + op + "?token=%token&cu=%cu", set, true);
  return Launch(std::make_unique<TVLServerSimpleThread>(*this, false, quiet, url, op + "Result"));
}

std::unique_ptr<TVLServerSimpleThread> TVLServer::UpdateFile(const std::string& path, const std::string& md5,
                                                             TVLAttrs attributes, TDateTime modified,
                                                             TDateTime created, int64_t size) {
  TVLCryptURL set;
  set.SetValue("BSI", BackupSetId());
  set.SetValue("Path", HTMLEscape(path));
  set.SetValue("Size", std::to_string(size));
  set.SetValue("MD5", md5);
  set.SetValue("CDate", FormatServerTime(created));
  set.SetValue("MDate", FormatServerTime(modified));
  set.SetValue("Attrs", AttrsToLetters(attributes));
  std::string url = BuildURL(BaseURL(), "api/client.asmx/UpdateFile?token=%token&cu=%cu", set, true);
  auto t = std::make_unique<TVLServerSimpleThread>(*this, false, false, url, "UpdateFileResult");
  t->Size = size;
  return Launch(std::move(t));
}

std::unique_ptr<TVLServerCopyFileThread> TVLServer::CopyFile(const std::string& srcPath, const std::string& md5,
                                                             TVLAttrs attributes, TDateTime modified,
                                                             TDateTime created, bool markSrcDeleted,
                                                             int64_t trgSize, const std::string& trgMD5,
                                                             const std::string& trgPath, int64_t size) {
  TVLCryptURL set;
  set.SetValue("BSI", BackupSetId());
  set.SetValue("SrcPath", HTMLEscape(srcPath));
  set.SetValue("Size", std::to_string(size));
  set.SetValue("MD5", md5);
  set.SetValue("TrgPath", HTMLEscape(trgPath));
  set.SetValue("TrgSize", std::to_string(trgSize));
  set.SetValue("TrgMD5", trgMD5);
  set.SetValue("MarkSrcDeleted", markSrcDeleted ? "1" : "0");
  set.SetValue("TrgCDate", FormatServerTime(created));
  set.SetValue("TrgMDate", FormatServerTime(modified));
  set.SetValue("TrgAttrs", AttrsToLetters(attributes));
  std::string url = BuildURL(BaseURL(), "api/client.asmx/CopyFile?token=%token&cu=%cu", set, true);
  auto t = std::make_unique<TVLServerCopyFileThread>(*this, false, false, url);
  t->Size = size;
  return Launch(std::move(t));
}

std::unique_ptr<TVLServerSimpleThread> TVLServer::DeleteFile(const std::string& path, const std::string& md5,
                                                             int64_t size) {
  TVLCryptURL set;
  set.SetValue("BSI", BackupSetId());
  set.SetValue("Path", HTMLEscape(path));
  set.SetValue("MD5", md5);
  set.SetValue("Size", std::to_string(size));
  std::string url = BuildURL(BaseURL(), "api/client.asmx/DeleteFile?token=%token&cu=%cu", set, true);
  return Launch(std::make_unique<TVLServerSimpleThread>(*this, false, false, url, "DeleteFileResult"));
}

std::unique_ptr<TVLServerSimpleThread> TVLServer::DeleteDir(const std::string& path) {
  TVLCryptURL set;
  set.SetValue("BSI", BackupSetId());
  set.SetValue("Path", HTMLEscape(path));
  std::string url = BuildURL(BaseURL(), "api/client.asmx/DeleteDir?token=%token&cu=%cu", set, true);
  return Launch(std::make_unique<TVLServerSimpleThread>(*this, false, false, url, "DeleteDirResult"));
}

std::unique_ptr<TVLServerGetFldWebIdThread> TVLServer::GetFldWebId(const std::string& path) {
  TVLCryptURL set;
  set.SetValue("BSI", BackupSetId());
  set.SetValue("Path", HTMLEscape(path));
  std::string url = BuildURL(BaseURL(), "api/client.asmx/GetFldWebId?token=%token&cu=%cu", set, true);
  return Launch(std::make_unique<TVLServerGetFldWebIdThread>(*this, false, false, url));
}

std::unique_ptr<TVLServerUploadThread> TVLServer::UploadFile(
    const std::string& path, int64_t size, const std::string& md5, int64_t prevSize, const std::string& prevMd5,
    TDateTime created, TDateTime modified, TVLAttrs attributes, TStream& file, int64_t startOffset,
    const std::string& uploadId, std::function<void(const std::string&, int64_t, int64_t)> onChunkDone,
    std::function<bool(TWorkMode, int64_t, int64_t)> onProgress, bool quiet) {
  TVLCryptURL set;
  set.SetValue("BSI", BackupSetId());
  set.SetValue("Path", HTMLEscape(path));
  set.SetValue("Size", std::to_string(size));
  set.SetValue("MD5", md5);
  set.SetValue("PrevSize", std::to_string(prevSize));
  set.SetValue("PrevMD5", prevMd5);
  set.SetValue("CDate", FormatServerTime(created));
  set.SetValue("MDate", FormatServerTime(modified));
  set.SetValue("Attrs", AttrsToLetters(attributes));
  // The upload thread gets the raw parameter set and the service address rather than a built URL.
  auto t = std::make_unique<TVLServerUploadThread>(*this, quiet, std::move(onChunkDone), std::move(onProgress),
                                                   startOffset, uploadId, set, file, BaseURL() + "api/upl.svc");
  return Launch(std::move(t));
}

int32_t TVLServer::DownloadFile(const std::string& serverPath, const std::string& localFile,
                                std::function<bool(THTTPThread&, TWorkMode, int64_t, int64_t)> onReadWork,
                                int64_t offset, std::string& message, int64_t expectedSize) {
  // The message starts as the communication error and is replaced only when the transfer result is
  // one of kMessages.
  message = Translate("CommunicationError", "An error occurred while communicating with the server.");
  TVLCryptURL set;
  set.SetValue("BSI", BackupSetId());
  set.SetValue("Path", HTMLEscape(serverPath));
  // The "%token" value stays in the URL until each run puts in the token of that moment through
  // WithToken, so a retry after a new log-in sends the new token.
  std::string url = BaseURL() + "dnl.aspx?token=%token&tbcu=%cu";
  url = ReplaceFirst(url, "%d", debugSuffix_ ? "_d" : "");
  url = ReplaceFirst(url, "%cu", set.Encode());
  auto run = [&] {
    auto t = std::make_unique<TDownloadThread>(&settings_);
    t->OnReadWork = onReadWork;
    t->ExpectedSize = expectedSize;
    t->Start(WithToken(url, Token()), localFile, offset);
    t->WaitFinished();
    return t;
  };
  auto t = run();
  // A 404 or 403 gets one more try: if the client is not logged in, a re-login is requested and
  // waited for up to 5 seconds, and the retry runs only when that log-in arrived.
  if (t->TransferCode == 404 || t->TransferCode == 403) {
    // 403 is the service refusing the token: it expired, so the one retry needs a new log-in.
    if (t->TransferCode == 403) ClearToken();
    if (!IsLoggedIn()) {
      RequestRelogin();
      WaitUntil([this] { return IsLoggedIn(); }, 5000);
    }
    if (IsLoggedIn()) t = run();
  }
  // The result of the last run decides both the message and the returned code.
  MapMessage(t->TransferResult, message);
  return t->TransferCode;
}

// ---- readers ----

void TVLServer::MapMessage(const std::string& status, std::string& message) {
  // Every key is checked, so a later match would overwrite an earlier one; an unknown status
  // leaves message unchanged.
  for (const auto& [key, text] : kMessages)
    if (IsStatus(status, key)) message = Translate(key, text);
}

// Sets the call up as failed first (status from FailedCallStatus, the common text of commonKey),
// so every early return is a failure; for example code 0 leaves "NOINET", code 500 "ERROR". It
// answers the named element, or null when the code is not 200 or the body is empty.
TXMLTag* TVLServer::BeginRead(TVLServerAPIThread& t, TXML& xml, const std::string& element,
                              const std::string& commonKey) {
  t.Status = FailedCallStatus(t.ResponseCode);
  t.ErrorText = CommonText(commonKey);
  if (t.ResponseCode != 200 || t.Response.empty()) return nullptr;
  xml.Load(t.Response);
  return xml.Root()->TagByName(element);
}

void TVLServer::ReadApiMsg(TXMLTag* msg) {
  if (!msg) return;
  // Each field may come as an attribute, a child element, or a child element with the "b:" prefix,
  // tried in that order; the first non-empty one wins.
  auto value = [&](const std::string& name) {
    std::string v = msg->AttribValue(name);
    if (v.empty()) v = TXMLTag::Text(msg->TagByName(name));
    if (v.empty()) v = TXMLTag::Text(msg->TagByName("b:" + name));
    return v;
  };
  TServerMessage m;
  // A missing or non-numeric Type gives -1, which ShowServerMessage ignores; the numeric fields
  // default to 0.
  m.MessageType = static_cast<int32_t>(StrToInt64Def(value("Type"), -1));
  m.MessageText = value("Msg");
  m.MessageURL = value("Url");
  m.MessageLimit = StrToInt64Def(value("Limit"), 0);
  m.MessageUsed = StrToInt64Def(value("Used"), 0);
  m.MessageUsedPercent = static_cast<int32_t>(StrToInt64Def(value("UsedPerc"), 0));
  m.MessagePrice = ParseAmount(value("Price"));
  m.MessageNewLimit = StrToInt64Def(value("NewLimit"), 0);
  // Stored as not shown, so ShowServerMessage shows it once.
  m.MessageShown = false;
  SetMessage(m);
}

// A token in the answer replaces the current one. The answer's Status overrides the one BeginRead
// set; a status not in kMessages, "Ok" included, keeps the common error text.
void TVLServer::ReadSimpleResult(TVLServerAPIThread& t, const std::string& element) {
  TXML xml;
  TXMLTag* e = BeginRead(t, xml, element, "BackupSetCommon");
  if (!e) return;
  if (std::string tok = e->AttribValue("Token"); !tok.empty()) SetToken(tok);
  ReadApiMsg(e->TagByName("ApiMsg"));
  if (std::string s = e->AttribValue("Status"); !s.empty()) t.Status = s;
  MapMessage(t.Status, t.ErrorText);
}

void TVLServer::ReadCopyFileResult(TVLServerCopyFileThread& t) {
  ReadSimpleResult(t, "CopyFileResult");
  // The answer is parsed a second time only to take the new name of a copy the service renamed.
  if (!IsStatus(t.Status, "OkWithRename")) return;
  TXML xml;
  xml.Load(t.Response);
  if (TXMLTag* e = xml.Root()->TagByName("CopyFileResult")) t.NewName = e->AttribValue("NewName");
}

void TVLServer::ReadFldWebIdResult(TVLServerGetFldWebIdThread& t) {
  ReadSimpleResult(t, "GetFldWebIdResult");
  if (!IsStatus(t.Status, "Ok")) return;
  TXML xml;
  xml.Load(t.Response);
  if (TXMLTag* e = xml.Root()->TagByName("GetFldWebIdResult")) t.FldWebId = e->AttribValue("FldWebId");
}

void TVLServer::ReadBackupSetResult(TVLServerGetBackupSetCommonThread& t) {
  TXML xml;
  TXMLTag* e = BeginRead(t, xml, "BackupSetResult", "BackupSetCommon");
  if (!e) return;
  if (std::string tok = e->AttribValue("Token"); !tok.empty()) SetToken(tok);
  // A changed storage limit triggers a re-login; a limit that is no number keeps the old one and
  // so changes nothing.
  if (std::string l = e->AttribValue("Limit"); !l.empty()) {
    int64_t limit = StrToInt64Def(l, limit_);
    if (limit != limit_) {
      limit_ = limit;
      RequestRelogin();
    }
  }
  if (TXMLTag* set = e->TagByName("BackupSet")) {
    if (std::string id = set->AttribValue("Id"); !id.empty()) SetBackupSetId(id);
    t.TimeStamp = set->AttribValue("TimeStamp");
    t.ChangeCounter = set->AttribValue("ChangeCounter");
    // After the storage id is set, the link is confirmed once per user name: LinkedUser records
    // the user it was shown for, and it is shown only while the main window exists.
    if (!BackupSetId().empty() && settings_.GetStr("LinkedUser") != settings_.GetStr("UserName") &&
        UserInterface().MainWindowExists()) {
      settings_.SetStr("LinkedUser", settings_.GetStr("UserName"));
      UserInterface().ShowLinkEstablished();
    }
  } else if (IsStatus(e->AttribValue("Status"), "OK")) {
    // Only a storage list that is read and empty means none; an error answer ("TemporarilyDown")
    // names no storage either, but must not log the client out until the next re-login.
    SetBackupSetId("\t");
  }
  ReadApiMsg(e->TagByName("ApiMsg"));
  if (std::string s = e->AttribValue("Status"); !s.empty()) t.Status = s;
  // Used storage is taken when present; a value that is no number keeps the old one.
  if (std::string u = e->AttribValue("Used"); !u.empty()) SetUsed(StrToInt64Def(u, used_));
  MapMessage(t.Status, t.ErrorText);
}

void TVLServer::ReadAuthResult(TVLServerAuthThread& t) {
  TXML xml;
  TXMLTag* e = BeginRead(t, xml, t.SignUp ? "FreeRegResult" : "AuthResult", t.SignUp ? "SignUpCommon" : "AuthCommon");
  if (!e) return;
  ReadApiMsg(e->TagByName("ApiMsg"));
  std::string status = e->AttribValue("Status");
  std::string tok = e->AttribValue("Token"), base = e->AttribValue("UrlBase");
  // The check runs before any token or base address is taken, so a refused answer changes neither.
  if (!base.empty() && !AcceptableBaseURL(base, settings_.UrlSetting("URLGLOBAL"))) {
    // Every later call would send the session token to that address, in clear.
    Log(lcServer, 3, "Log-in refused: the service named a base address that is not https: " + MaskUrlForLog(base));
    return;  // a failed call: status ERROR, nothing taken
  }
  // On "OK" the log-in is taken whole, clearing the storage id; on any other status a token or
  // base address that came along is still kept.
  if (IsStatus(status, "OK")) {
    TakeLogin(tok, base);
  } else {
    if (!tok.empty()) SetToken(tok);
    if (!base.empty()) SetBaseURL(base);
  }
  // Without a Status attribute the call stays a failure as BeginRead set it.
  if (status.empty()) return;
  t.Status = status;
  auto text = [](const char* key, const char* dflt) { return Translate(key, dflt); };
  if (IsStatus(status, "OK")) {
    if (std::string l = e->AttribValue("Limit"); !l.empty()) limit_ = StrToInt64Def(l, limit_);
    t.ErrorText.clear();
    // Credentials are stored only when both were given in this call and differ from the stored
    // ones; an unchanged pair writes nothing.
    if (!t.Login.empty() && !t.Password.empty()) {
      if (settings_.GetStr("UserName") != t.Login) settings_.SetStr("UserName", t.Login);
      if (settings_.GetProtected("UserPass") != t.Password) settings_.SetProtected("UserPass", t.Password);
    }
  } else if (IsStatus(status, "TemporarilyDown")) {
    t.ErrorText = text("AuthTempDown", "The server is currently unavailable. Please try again later.");
  } else if (IsStatus(status, "IpBan")) {
    t.ErrorText = t.SignUp ? text("SignUpTempLocked", "Sign up is temporarily unavailable. Please try again later.")
                           : text("AuthIPBan", "Login has been banned for your IP address due to a large amount of failed login attempts. Please contact Support.");
  } else if (IsStatus(status, "AccountLocked")) {
    t.ErrorText = t.SignUp ? text("SignUpTempLocked", "Sign up is temporarily unavailable. Please try again later.")
                           : text("AuthTempLocked", "Temporarily unable to login due to the number of failed login attempts. Please try again later.");
  } else if (IsStatus(status, "LoginFailed")) {
    t.Status = "LoginFailed";
    t.ErrorText = text("AuthFailed", "Log in failed. %NEWLINE%Please check your email and password and try again.");
  } else if (IsStatus(status, "InvalidCall") && (t.Login.empty() || t.Password.empty())) {
    t.Status = "NoLogin";
    t.ErrorText = text("AuthFailed", "Log in failed. %NEWLINE%Please check your email and password and try again.");
  } else if (IsStatus(status, "BadParam")) {
    t.ErrorText = text("SignUpBadParam", "You have entered an incorrect email address or password.");
  } else if (IsStatus(status, "DuplicateEmail")) {
    t.ErrorText = text("SignUpDuplicateEmail", "Account with specified email address already exists.");
  } else {
    MapMessage(status, t.ErrorText);
  }
}

// ---- messages and limits ----

bool TVLServer::CheckUploadSize(int64_t size, std::string& message) const {
  // Always allowed while not logged in. Otherwise used plus size must stay within the limit: with
  // 900 used of 1000, a size of 100 passes and 101 is refused.
  if (!IsLoggedIn() || used_ + size <= limit_) return true;
  message = Translate("FileTooLargeError",
                      "This file is too large to upload and exceeded your storage space. Add more storage "
                      "space or free your space by permanently deleting your other files.");
  return false;
}

namespace {
// Formats the date part as yyyy-mm-dd, dropping the time.
std::string ShortDate(TDateTime t) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(t, y, mo, d, h, mi, s, ms);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, mo, d);
  return buf;
}

// The position is found in lowercased copies and the same length replaced; ASCII lowering keeps
// lengths, so the position fits the original text.
std::string ReplaceFirstNoCase(std::string text, const std::string& what, const std::string& with) {
  auto pos = AsciiLower(text).find(AsciiLower(what));
  if (pos != std::string::npos) text.replace(pos, what.size(), with);
  return text;
}
}  // namespace

// The block date is PaidUntil and the deletion date 30 days later, since a TDateTime counts days.
std::string TVLServer::FailedPaymentText() const {
  std::string text = Translate(
      "FailedPayment",
      "Your regular monthly payment has failed. File synchronization has been disabled. Please ensure payment "
      "or your account will be completely canceled on %block_date% and data will be deleted from our servers on "
      "%delete_date%.");
  text = ReplaceFirstNoCase(text, "%block_date%", ShortDate(PaidUntil));
  return ReplaceFirstNoCase(text, "%delete_date%", ShortDate(PaidUntil + 30));
}

// Marked shown before anything is displayed, so repeated calls show one message only once.
void TVLServer::ShowServerMessage() {
  TServerMessage m = Message();
  if (m.MessageShown) return;
  m.MessageShown = true;
  SetMessage(m);
  IUserInterface& ui = UserInterface();
  TDateTime now = Now();
  switch (m.MessageType) {
    // Types 0 and 5 show the service's text with the block date put in; the first button opens the
    // message's URL only when it is https, and the second reads "Close" for 0 and "Cancel" for 5.
    case 0:
    case 5: {
      if (m.MessageText.empty()) break;
      std::string text = ReplaceFirstNoCase(m.MessageText, "%block_date%", ShortDate(PaidUntil));
      int chosen = ui.ShowMessage(Translate("Warning", "Warning"), text, Translate("OK", "OK"),
                                  m.MessageType == 0 ? Translate("Close", "Close") : Translate("Cancel", "Cancel"));
      if (chosen == 0 && IsHttpsURL(m.MessageURL)) ui.OpenDocument(m.MessageURL);
      break;
    }
    case 1:
      // The 80 percent warning shows at most once a day; TDateTime differences are in days.
      if (std::fabs(now - Last80Warning) >= 1.0) {
        Last80Warning = now;
        ui.ShowOutOfSpace(TOutOfSpaceKind::Warning80);
      }
      break;
    case 2:
      // Within a day of the last window, reaching the limit only beeps.
      if (std::fabs(now - LastLimitReached) < 1.0) {
        ui.Beep();
      } else {
        LastLimitReached = now;
        ui.ShowOutOfSpace(TOutOfSpaceKind::LimitReached);
      }
      break;
    case 3:
    case 4:
      // Types 3 and 4 restrict the account even when no window is shown; the payment warning shows
      // at most once a day and only with the main window.
      settings_.AccountRestricted = true;
      if (ui.MainWindowExists() && std::fabs(now - LastPaymentWarning) >= 1.0) {
        LastPaymentWarning = now;
        ui.ShowPaymentWarning(FailedPaymentText());
      }
      break;
    default:
      break;
  }
}

// Forces a limit message that has not been shown, keeping the other fields of the stored message.
void TVLServer::ShowLimitReached() {
  TServerMessage m = Message();
  m.MessageShown = false;
  m.MessageType = 2;
  SetMessage(m);
  ShowServerMessage();
}

// 10.0 / 1440.0 of a day is ten minutes: display times older than that are reset to 0, so the next
// such message shows at once, while one shown in the last ten minutes still holds it back.
void TVLServer::ResetMessageTimes() {
  TDateTime limit = Now() - 10.0 / 1440.0;
  for (TDateTime* t : {&Last80Warning, &LastLimitReached, &LastPaymentWarning})
    if (*t < limit) *t = 0;
}

// ---- log-in windows ----

void TVLServer::ShowLoginDialog() {
  // While the program ends (the server object is being stopped) no window is opened.
  if (Terminated() || LoginDialogShown || IsLoggedIn()) return;
  // LoginDialogShown also makes RequestRelogin and LoginInteractive stand aside while the window
  // is open.
  LoginDialogShown = true;
  TPromptResult r = UserInterface().ShowLoginWindow(LoginError);
  // A confirmed window that still left no log-in is shown once more, without the old error text.
  if (r == TPromptResult::Confirmed && !IsLoggedIn()) UserInterface().ShowLoginWindow("");
  LoginDialogShown = false;
}

// Answers false while another log-in window is open and true at once when already logged in;
// LoginsRunning counts this window like a running log-in call.
bool TVLServer::LoginInteractive() {
  if (LoginDialogShown) return false;
  if (IsLoggedIn()) return true;
  ++LoginsRunning;
  LoginDialogShown = true;
  bool confirmed = UserInterface().ShowLoginWindow("") == TPromptResult::Confirmed;
  LoginDialogShown = false;
  --LoginsRunning;
  WakeMainDispatcher();
  return confirmed;
}

// Builds "KEY=value;" pairs for the GetBackupSet call: kernel release, CPU count, machine type,
// physical memory as pages times page size, and the size and file system id of "/"; the disk pairs
// are left out when statvfs fails.
std::string TVLServer::HardwareInfo() {
  std::string out;
  try {
    utsname u{};
    ::uname(&u);
    out += "OS_NAME=LINUX;";
    out += std::string("OS_VER=") + u.release + ";";
    out += "PROC_COUNT=" + std::to_string(std::thread::hardware_concurrency()) + ";";
    out += std::string("PROC_TYPE=") + u.machine + ";";
    long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGE_SIZE);
    out += "MEMORY=" + std::to_string(static_cast<int64_t>(pages) * pageSize) + ";";
    struct statvfs fs {};
    if (::statvfs("/", &fs) == 0) {
      out += "DISK_SIZE=" + std::to_string(static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize) + ";";
      // The file system id is cut to 32 bits.
      out += "DISK_SER=" + std::to_string(static_cast<uint32_t>(fs.f_fsid)) + ";";
    }
  } catch (...) {
  }
  return out;
}

// ---- re-login thread ----

namespace {

// A status that says nothing about the account: no answer, an unreadable one, the service's
// health.
bool PassingFailure(const std::string& status) {
  return IsStatus(status, "NOINET") || IsStatus(status, "ERROR") || IsStatus(status, "TemporarilyDown");
}

}  // namespace

// Logs in with the stored credentials, then asks for the storage, and answers whether another
// attempt is worth it: true only when the log-in failed in a way PassingFailure accepts, or the
// storage call did while still not logged in; a refused log-in or a stop answers false.
bool TVLServer::ReloginOnce(bool quiet) {
  auto t = Auth("", "", false, quiet, false, false);
  WaitUntil([&] { return t->Done || Terminated(); });
  if (!t->Done) {
    // Stopped while the object is whole: its reader must not run on a half-destroyed one.
    t->Cancel();
    t->Stop();
    return false;
  }
  // An account answer such as "LoginFailed" ends the retries; "NOINET", "ERROR" or
  // "TemporarilyDown" asks for one more.
  if (!IsStatus(t->Status, "Ok")) return PassingFailure(t->Status);
  auto g = GetBackupSet(HardwareInfo(), settings_.GetStr("PCName"), false, settings_.GetStr("PCUserName"));
  WaitUntil([&] { return g->Done || Terminated(); });
  if (!g->Done) {
    g->Cancel();
    g->Stop();
    return false;
  }
  // A storage call that left the client logged in, or failed for an account reason, needs no
  // retry.
  return !IsLoggedIn() && PassingFailure(g->Status);
}

void TVLServer::Execute() {
  while (!Terminated()) {
    // RequestRelogin wakes the thread; the timeout is only a safety net.
    if (!ReloginRequested) WaitForWork(1000);
    try {
      // A wake without a request, or the stop, just loops back to check Terminated.
      if (!ReloginRequested || Terminated()) continue;
      ReloginRequested = false;
      WakeMainDispatcher();
      // A log-in that failed on the way (a dropped line, a 500, "TemporarilyDown") is tried
      // again a few times soon: the next request may be minutes away, and the log-in of the
      // moment before is gone (its storage id went with it).
      // Only the first attempt may ask the user to log in.
      for (int attempt = 0; ReloginOnce(attempt > 0) && attempt < kReloginRetries && !Terminated(); ++attempt) {
        // ReloginOnce runs before attempt is compared, so a request makes up to kReloginRetries +
        // 1 log-ins with kReloginRetries waits between them, each twice the one before:
        // kReloginRetryMs, then twice it, then four times, and so on.
        WaitForWork(kReloginRetryMs << attempt);
        // Logged in meanwhile (through the login window): a new log-in would undo it.
        if (Terminated() || IsLoggedIn()) break;
        // A request made while the attempt ran is covered by the next attempt, so it does not
        // start a new series afterwards.
        ReloginRequested = false;  // served by this attempt
      }
    } catch (const std::exception& e) {
      LogException(lcServer, e);
    }
  }
}

}  // namespace varnel
