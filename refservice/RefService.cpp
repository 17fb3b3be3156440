#include "refservice/RefService.h"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <cstdio>

#include "platform/FileUtil.h"
#include "platform/Paths.h"
#include "platform/Unicode.h"
#include "refservice/RefProtocol.h"
#include "protocol/CryptU.h"
#include "protocol/ProtocolU.h"
#include "protocol/ReportU.h"
#include "protocol/XMLU.h"

namespace varnel::ref {

namespace {

constexpr int64_t kDefaultQuota = 2LL << 30;
// The client sends chunks of 1 MiB; anything much larger is not one of its chunks, and a bound
// keeps what a request holds in memory small.
constexpr int64_t kMaxChunk = 4LL << 20;
constexpr size_t kMaxEnvelope = 64 << 10;
constexpr size_t kMaxUploadBody = kMaxChunk + kMaxEnvelope;
constexpr size_t kMaxLogBody = 1 << 20;
// Enough request workers that a few slow peers cannot hold every one of them.
constexpr size_t kWorkers = 128;

using Attrs = std::vector<std::pair<std::string, std::string>>;

void Xml(httplib::Response& res, const std::string& body) {
  res.set_content(body, "text/xml; charset=utf-8");
}

// The result element of a call with just a status.
void StatusOnly(httplib::Response& res, const std::string& element, const std::string& status,
                const std::string& token = {}) {
  Attrs a{{"Status", status}};
  if (!token.empty()) a.emplace_back("Token", token);
  Xml(res, XmlAnswer(element, a));
}

std::string ApiMsgFor(int64_t used, int64_t quota) {
  if (quota <= 0 || used * 10 < quota * 8) return {};
  int type = used >= quota ? 2 : 1;
  int perc = static_cast<int>(used * 100 / quota);
  return "<ApiMsg Type=\"" + std::to_string(type) + "\" Limit=\"" + std::to_string(quota) + "\" Used=\"" +
         std::to_string(used) + "\" UsedPerc=\"" + std::to_string(perc) +
         "\" Price=\"4.95\" NewLimit=\"" + std::to_string(quota * 2) + "\"/>";
}

std::string Md5OfFile(const std::string& path) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buf(1 << 20);
  for (ssize_t n; fd >= 0 && (n = ::read(fd, buf.data(), buf.size())) > 0;) EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
  if (fd >= 0) ::close(fd);
  unsigned char d[16];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, d, &len);
  EVP_MD_CTX_free(ctx);
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : d) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// A resolved server path: the item, or the folder it would go in.
struct TResolved {
  bool parentFound = false;   // every folder above exists
  bool parentDeleted = false; // a folder above lies in the recycle bin
  int64_t parentId = 0;
  std::optional<TItem> item;
  std::string name;
};

enum class TWant { Any, File, Folder };

// The child of that name: a live one of either kind first (two live items never share a name);
// otherwise one in the recycle bin, of the wanted kind when the caller names one. A file in
// the recycle bin does not stand in the way of a new folder of its name, nor the other way
// round: both stay, the deleted one restorable.
std::optional<TItem> ChildNamed(TRefStore& store, int64_t parentId, const std::string& name, TWant want) {
  std::optional<TItem> deleted;
  for (auto& c : store.ChildrenNamed(parentId, name)) {
    if (!c.Deleted()) return c;
    const bool fits = want == TWant::Any || c.isFolder == (want == TWant::Folder);
    if (fits && !deleted) deleted = c;
  }
  return deleted;
}

// A new version written over the name of a file in the recycle bin: the deleted one stays
// restorable under a free name beside it ("name.~N", as the client's deleted-files cache does),
// since it may be the last copy of its content. A name holds one file, so a listing names each
// path once.
void SetAsideDeleted(TRefStore& store, TItem deleted) {
  // Each probe holds the store's lock, which every account shares: after a few, a random
  // suffix (names of that form cost an account nothing to make).
  for (int n = 1;; ++n) {
    std::string candidate = deleted.name + ".~" + (n <= 20 ? std::to_string(n) : RandomHex(6));
    if (store.Child(deleted.parentId, candidate)) continue;
    deleted.name = candidate;
    store.Save(deleted);
    return;
  }
}

TResolved Resolve(TRefStore& store, int64_t storageId, const std::vector<std::string>& parts,
                  TWant want = TWant::Any) {
  TResolved r;
  int64_t folder = store.RootOf(storageId);
  if (parts.empty()) {
    r.parentFound = true;
    r.item = store.Item(folder);
    return r;
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto c = ChildNamed(store, folder, parts[i], TWant::Folder);
    if (!c || !c->isFolder) return r;
    if (c->Deleted()) r.parentDeleted = true;
    folder = c->id;
  }
  r.parentFound = true;
  r.parentId = folder;
  r.name = parts.back();
  r.item = ChildNamed(store, folder, r.name, want);
  return r;
}

}  // namespace

TRefService::TRefService(TRefConfig config) : config_(std::move(config)) {
  ForceFolder(config_.dataFolder, true, true);
  store_ = std::make_unique<TRefStore>(config_.dataFolder);
}

TRefService::~TRefService() { Stop(); }

std::string TRefService::BaseUrl() const {
  return std::string(config_.plainHttp ? "http" : "https") + "://" + config_.host + ":" + std::to_string(port_) + "/";
}

void TRefService::AddFault(const std::string& kind, const TFault& fault, int count) {
  std::lock_guard guard(faultLock_);
  for (int i = 0; i < count; ++i) faults_[kind].push_back(fault);
}

std::optional<TFault> TRefService::TakeFault(const std::string& kind) {
  std::lock_guard guard(faultLock_);
  auto it = faults_.find(kind);
  if (it == faults_.end() || it->second.empty()) return std::nullopt;
  TFault f = it->second.front();
  it->second.pop_front();
  return f;
}

void TRefService::ReleaseStalls() {
  {
    std::lock_guard guard(stallLock_);
    ++stallRelease_;
  }
  stallWake_.notify_all();
}

void TRefService::Stall() {
  ++stalled_;
  std::unique_lock guard(stallLock_);
  const uint64_t release = stallRelease_;
  stallWake_.wait_for(guard, std::chrono::milliseconds(kMaxStallMs),
                      [&] { return stopping_ || stallRelease_ != release; });
  --stalled_;
}

void TRefService::SetFaultedBody(httplib::Response& res, std::string body, const char* type,
                                 const std::optional<TFault>& fault) {
  int64_t drop = fault ? fault->dropAfter : -1, stall = fault ? fault->stallAfter : -1;
  if (drop < 0 && stall < 0) return res.set_content(std::move(body), type);
  int64_t cut = std::min<int64_t>(drop < 0 ? INT64_MAX : drop, stall < 0 ? INT64_MAX : stall);
  auto text = std::make_shared<std::string>(std::move(body));
  res.set_content_provider(text->size(), type,
                           [this, text, cut, stall](size_t offset, size_t len, httplib::DataSink& sink) {
                             if (static_cast<int64_t>(offset + len) <= cut) return sink.write(text->data() + offset, len);
                             if (static_cast<int64_t>(offset) < cut)
                               sink.write(text->data() + offset, static_cast<size_t>(cut - static_cast<int64_t>(offset)));
                             if (stall >= 0) Stall();
                             return false;  // the connection goes down
                           });
}

void TRefService::ResetTimeStamp(const std::string& email) {
  // Every storage of the user starts over as far as clients can tell.
  for (int64_t id : store_->StoragesOf(store_->UserByEmail(email))) store_->ResetTimeStamp(id);
}

bool TRefService::EnsureCertificate() {
  if (config_.plainHttp) return true;
  if (!config_.certFile.empty()) {
    certFile_ = config_.certFile;
    keyFile_ = config_.keyFile;
    return FileExistsNoDir(certFile_) && FileExistsNoDir(keyFile_);
  }
  certFile_ = IncludeTrailingSlash(config_.dataFolder) + "cert.pem";
  keyFile_ = IncludeTrailingSlash(config_.dataFolder) + "key.pem";
  if (FileExistsNoDir(certFile_) && FileExistsNoDir(keyFile_)) return true;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!key || !cert) return false;
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3650L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Varnel reference service"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"},
                            std::pair{NID_ext_key_usage, "serverAuth"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext) {
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
  }
  X509_sign(cert, key, EVP_sha256());
  bool ok = false;
  int kfd = ::open(keyFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (FILE* kf = kfd >= 0 ? ::fdopen(kfd, "w") : nullptr) {
    ok = PEM_write_PrivateKey(kf, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(kf);
  }
  if (FILE* cf = std::fopen(certFile_.c_str(), "w")) {
    ok = PEM_write_X509(cf, cert) == 1 && ok;
    std::fclose(cf);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

bool TRefService::Bind() {
  if (!EnsureCertificate()) return false;
  if (!config_.plainHttp) {
    tls_.reset(SSL_CTX_new(TLS_server_method()));
    if (!tls_ || SSL_CTX_set_min_proto_version(tls_.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate_chain_file(tls_.get(), certFile_.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_.get(), keyFile_.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(tls_.get()) != 1)
      return false;
  }
  // Only this user can reach the server behind the gate.
  char folder[] = "/tmp/varnel-ref-XXXXXX";
  if (!::mkdtemp(folder)) return false;
  socketFolder_ = folder;
  const std::string socket = socketFolder_ + "/http";
  server_ = std::make_unique<httplib::Server>();
  server_->set_address_family(AF_UNIX);
  // Bodies are read by bounded readers of their own; this is the limit for a body announced
  // with a length. The bench endpoint streams to disk and takes a whole 1 GiB file.
  const uint64_t maxBody = config_.benchEndpoint ? (uint64_t{4} << 30) : kMaxUploadBody;
  server_->set_payload_max_length(maxBody);
  server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  server_->set_read_timeout(30, 0);
  server_->set_write_timeout(30, 0);
  Routes();
  if (!server_->bind_to_port(socket.c_str(), 80)) return false;
  TGateLimits limits;
  limits.maxBody = maxBody;
  limits.maxConnections = kWorkers;
  limits.headTimeoutMs = config_.headTimeoutMs;
  gate_ = std::make_unique<TRefGate>(limits, tls_.get(), socket);
  port_ = gate_->Bind(config_.host, config_.port);
  return port_ > 0;
}

bool TRefService::Start() {
  if (!Bind()) return false;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  gateThread_ = std::thread([this] { gate_->Run(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return true;
}

bool TRefService::Run() {
  if (!Bind()) return false;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  gate_->Run();
  Stop();
  return true;
}

void TRefService::Stop() {
  {
    // Stalled answers end first: the gate waits for its connections, and they wait for them.
    std::lock_guard guard(stallLock_);
    stopping_ = true;
  }
  stallWake_.notify_all();
  if (gate_) gate_->Stop();
  if (gateThread_.joinable()) gateThread_.join();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  if (!socketFolder_.empty()) {
    ::unlink((socketFolder_ + "/http").c_str());
    ::rmdir(socketFolder_.c_str());
    socketFolder_.clear();
  }
}

void TRefService::Log(const std::string& line) {
  if (config_.log) config_.log(line);
  else std::fprintf(stderr, "%s\n", line.c_str());
}

std::string TRefService::Session(const std::string& token, const TCryptURL* params, int64_t& user,
                                 int64_t& storage) {
  bool expired = false;
  user = store_->TokenUser(token, expired);
  if (user == 0) return "Expired";
  storage = 0;
  if (params) {
    int64_t bsi = StrToInt64Def(params->GetValue("BSI"), 0);
    if (bsi == 0 || store_->StorageOwner(bsi) != user) return "InvalidCall";
    storage = bsi;
  }
  return {};
}

void TRefService::Routes() {
  httplib::Server& s = *server_;
  // Handlers outlive this function: they hold the store by pointer, never a local by reference.
  TRefStore* const store = store_.get();

  s.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    // Paths only: queries carry the parameter set and tokens.
    Log("refservice: " + LogSafe(req.method) + " " + LogSafe(req.path) + " " + std::to_string(res.status));
  });

  // Only the routes below that take a body read one, each through a bounded reader of its own;
  // a body sent anywhere else is answered before a byte of it is read.
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    ++calls_;  // before any answer goes out, so a caller that saw the answer sees the count
    if (req.method == "GET" || req.method == "HEAD") return httplib::Server::HandlerResponse::Unhandled;
    bool takesBody = req.method == "POST" && (req.path == "/api/upl.svc" || req.path == "/api/client.asmx/SendLog" ||
                                              req.path == "/api/client.asmx/GetXML" ||
                                              (config_.benchEndpoint && req.path == "/bench/store"));
    if (takesBody) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 404;
    return httplib::Server::HandlerResponse::Handled;
  });

  // Decodes the parameter set of a call; false answers the reader's failure.
  auto decode = [](const std::string& text, TCryptURL& params) { return !text.empty() && params.Decode(text); };
  auto session = [this](const std::string& token, const TCryptURL* params, int64_t& user, int64_t& storage) {
    return Session(token, params, user, storage);
  };

  auto faulted = [this](const std::string& kind, httplib::Response& res, const std::string& element) {
    auto f = TakeFault(kind);
    if (!f) return false;
    if (f->delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(f->delayMs));
    if (f->httpStatus) {
      res.status = f->httpStatus;
      res.set_content("fault", "text/plain");
      return true;
    }
    if (!f->status.empty()) {
      StatusOnly(res, element, f->status);
      return true;
    }
    if (f->dropAfter >= 0) {
      // The line goes down before the call does anything: part of an answer at most, never the
      // whole of it, or the client would read "OK" for a change that was never made.
      std::string answer = XmlAnswer(element, {{"Status", "OK"}});
      TFault cut = *f;
      cut.dropAfter = std::min<int64_t>(f->dropAfter, static_cast<int64_t>(answer.size()) - 1);
      SetFaultedBody(res, std::move(answer), "text/xml", cut);
      return true;
    }
    return false;
  };

  // ---- log-in and sign-up ----
  auto auth = [=, this](bool signUp) {
    return [=, this](const httplib::Request& req, httplib::Response& res) {
      const std::string element = signUp ? "FreeRegResult" : "AuthResult";
      if (faulted(signUp ? "FreeReg" : "Auth", res, element)) return;
      TCryptURL p;
      if (!decode(req.get_param_value("cu"), p)) return StatusOnly(res, element, "InvalidCall");
      std::string login = p.GetValue("L"), password = HtmlUnescape(p.GetValue("P"));
      if (login.empty() || password.empty()) return StatusOnly(res, element, signUp ? "BadParam" : "InvalidCall");
      int64_t user = 0;
      if (signUp) {
        bool emailOk = login.find('@') != std::string::npos && login.find('.') != std::string::npos;
        if (!emailOk || password.size() < 5 || password.size() > 50) return StatusOnly(res, element, "BadParam");
        if (!store->AddUser(login, password, kDefaultQuota)) return StatusOnly(res, element, "DuplicateEmail");
        user = store->UserByEmail(login);
      } else {
        switch (store->CheckLogin(login, password, user)) {
          case TRefStore::TLogin::Ok: break;
          case TRefStore::TLogin::Locked: return StatusOnly(res, element, "AccountLocked");
          default: return StatusOnly(res, element, "LoginFailed");
        }
      }
      Xml(res, XmlAnswer(element, {{"Status", "OK"}, {"Token", store->NewToken(user)}, {"UrlBase", BaseUrl()},
                                   {"Limit", std::to_string(store->Quota(user))}}));
    };
  };
  s.Get("/api/client.asmx/Auth", auth(false));
  s.Get("/api/client.asmx/FreeReg", auth(true));

  // ---- storages ----
  auto backupSet = [=, this](bool check) {
    return [=, this](const httplib::Request& req, httplib::Response& res) {
      const std::string element = "BackupSetResult";
      if (faulted(check ? "CheckBackupSet" : "GetBackupSet", res, element)) return;
      TCryptURL p;
      if (!decode(req.get_param_value("cu"), p)) return StatusOnly(res, element, "InvalidCall");
      std::string token = req.get_param_value("token");
      int64_t user = 0, storage = 0;
      std::string fail = session(token, nullptr, user, storage);
      if (!fail.empty()) return StatusOnly(res, element, fail);
      if (check) {
        storage = store->TokenStorage(token);
      } else {
        std::string host = HtmlUnescape(p.GetValue("Host"));
        storage = store->StorageFor(user, host, !NoAutoStorage);
        if (storage) store->BindToken(token, storage);
      }
      int64_t used = store->Used(user), quota = store->Quota(user);
      std::string inner;
      if (storage)
        inner += "<BackupSet Id=\"" + std::to_string(storage) + "\" TimeStamp=\"" + store->TimeStamp(storage) +
                 "\" ChangeCounter=\"" + std::to_string(store->ChangeCounter(storage)) + "\"/>";
      inner += ApiMsgFor(used, quota);
      Xml(res, XmlAnswer(element, {{"Status", "OK"}, {"Token", token}, {"Limit", std::to_string(quota)},
                                   {"Used", std::to_string(used)}}, inner));
    };
  };
  s.Get("/api/client.asmx/GetBackupSet", backupSet(false));
  s.Get("/api/client.asmx/CheckBackupSet", backupSet(true));

  // ---- folder and file calls ----
  // Runs a call on a resolved path: body(params, user, storage, answer attributes) answers the
  // status word.
  using TBody = std::function<std::string(TCryptURL&, int64_t user, int64_t storage, Attrs& extra)>;
  auto call = [=](const std::string& kind, TBody body) {
    return [=](const httplib::Request& req, httplib::Response& res) {
      const std::string element = kind + "Result";
      if (faulted(kind, res, element)) return;
      TCryptURL p;
      if (!decode(req.get_param_value("cu"), p)) return StatusOnly(res, element, "InvalidCall");
      std::string token = req.get_param_value("token");
      int64_t user = 0, storage = 0;
      std::string fail = session(token, &p, user, storage);
      if (!fail.empty()) return StatusOnly(res, element, fail);
      Attrs extra;
      std::string status;
      {
        std::lock_guard guard(store->Lock());
        status = body(p, user, storage, extra);
      }
      Attrs attrs{{"Status", status}, {"Token", token}};
      attrs.insert(attrs.end(), extra.begin(), extra.end());
      Xml(res, XmlAnswer(element, attrs, ApiMsgFor(store->Used(user), store->Quota(user))));
    };
  };

  auto pathOf = [](TCryptURL& p, const char* name, std::vector<std::string>& parts) {
    return ParseServerPath(p.GetValue(name), parts);
  };

  s.Get("/api/client.asmx/UploadDir", call("UploadDir", [=](TCryptURL& p, int64_t, int64_t storage, Attrs&) -> std::string {
    std::vector<std::string> parts;
    if (!pathOf(p, "Path", parts) || parts.empty()) return "InvalidCall";
    TResolved r = Resolve(*store, storage, parts, TWant::Folder);
    if (!r.parentFound) return "FolderNotFound";
    if (r.parentDeleted) return "ParentDeleted";
    if (r.item && !r.item->isFolder) return "InvalidCall";
    if (r.item && !r.item->Deleted()) return "OK";
    // A new folder, or one in the recycle bin: the client asks for a live folder (it never
    // sends the deleted mark here) and records it as live on "OK", so a deleted one comes back.
    TItem f = r.item ? *r.item : TItem{};
    f.storageId = storage;
    f.parentId = r.parentId;
    f.isFolder = true;
    f.name = r.item ? r.item->name : r.name;
    f.attrs = static_cast<TVLAttrs>(LettersToAttrs(p.GetValue("Attrs")) & ~attrDeleted);
    f.created = ParseServerTime(p.GetValue("CDate"));
    f.serverTime = NowUtc();
    store->Save(f);
    return "OK";
  }));

  s.Get("/api/client.asmx/UpdateDir", call("UpdateDir", [=](TCryptURL& p, int64_t, int64_t storage, Attrs&) -> std::string {
    std::vector<std::string> parts;
    if (!pathOf(p, "Path", parts)) return "InvalidCall";
    TResolved r = Resolve(*store, storage, parts, TWant::Folder);
    if (!r.item || !r.item->isFolder) return "FolderNotFound";
    const bool deleting = !r.item->Deleted() && (LettersToAttrs(p.GetValue("Attrs")) & attrDeleted);
    r.item->attrs = LettersToAttrs(p.GetValue("Attrs"));
    r.item->created = ParseServerTime(p.GetValue("CDate"));
    // Names are matched in any case, so a path that differs only in case renames the item.
    if (!parts.empty()) r.item->name = parts.back();
    store->Save(*r.item);
    // A folder goes to the recycle bin with what is in it, each item marked, as a client's own
    // folder delete leaves it (its files first): a client acts on each item's own mark. A
    // restore brings back the folder alone.
    if (deleting) store->MarkBelowDeleted(r.item->id);
    return "OK";
  }));

  s.Get("/api/client.asmx/UpdateFile", call("UpdateFile", [=](TCryptURL& p, int64_t, int64_t storage, Attrs&) -> std::string {
    std::vector<std::string> parts;
    if (!pathOf(p, "Path", parts) || parts.empty()) return "InvalidCall";
    TResolved r = Resolve(*store, storage, parts, TWant::File);
    if (!r.parentFound) return "FolderNotFound";
    if (!r.item || r.item->isFolder) return "FileNotFound";
    if (StrToInt64Def(p.GetValue("Size"), -1) != r.item->size || !SameTextAscii(p.GetValue("MD5"), r.item->md5))
      return "VersionConflict";
    r.item->attrs = LettersToAttrs(p.GetValue("Attrs"));
    r.item->created = ParseServerTime(p.GetValue("CDate"));
    r.item->modified = ParseServerTime(p.GetValue("MDate"));
    r.item->name = parts.back();  // a case-only rename
    store->Save(*r.item);
    return "OK";
  }));

  s.Get("/api/client.asmx/DeleteFile", call("DeleteFile", [=](TCryptURL& p, int64_t, int64_t storage, Attrs&) -> std::string {
    std::vector<std::string> parts;
    if (!pathOf(p, "Path", parts) || parts.empty()) return "InvalidCall";
    TResolved r = Resolve(*store, storage, parts, TWant::File);
    if (!r.parentFound) return "FolderNotFound";
    if (!r.item || r.item->isFolder) return "FileNotFound";
    // The digest and size name the version the client means to delete; a newer one that another
    // computer uploaded meanwhile stays.
    if (StrToInt64Def(p.GetValue("Size"), -1) != r.item->size || !SameTextAscii(p.GetValue("MD5"), r.item->md5))
      return "VersionConflict";
    store->Remove(r.item->id);
    return "OK";
  }));

  s.Get("/api/client.asmx/DeleteDir", call("DeleteDir", [=](TCryptURL& p, int64_t, int64_t storage, Attrs&) -> std::string {
    std::vector<std::string> parts;
    if (!pathOf(p, "Path", parts) || parts.empty()) return "InvalidCall";
    TResolved r = Resolve(*store, storage, parts, TWant::Folder);
    if (!r.item || !r.item->isFolder) return "FolderNotFound";
    // A permanent delete (moving into the recycle bin is UpdateDir with the deleted mark). What
    // lies below in the recycle bin goes with the folder; anything live keeps it.
    if (store->HasLiveDescendant(r.item->id)) return "NotEmpty";
    store->RemoveTree(r.item->id);
    return "OK";
  }));

  s.Get("/api/client.asmx/GetFldWebId", call("GetFldWebId", [=](TCryptURL& p, int64_t, int64_t storage, Attrs& extra) -> std::string {
    std::vector<std::string> parts;
    if (!pathOf(p, "Path", parts)) return "InvalidCall";
    TResolved r = Resolve(*store, storage, parts, TWant::Folder);
    if (!r.item || !r.item->isFolder) return "FolderNotFound";
    extra.emplace_back("FldWebId", std::to_string(r.item->id));
    return "Ok";
  }));

  s.Get("/api/client.asmx/CopyFile", call("CopyFile", [=](TCryptURL& p, int64_t user, int64_t storage, Attrs& extra) -> std::string {
    std::vector<std::string> src, trg;
    if (!pathOf(p, "SrcPath", src) || src.empty() || !pathOf(p, "TrgPath", trg) || trg.empty()) return "InvalidCall";
    TResolved s1 = Resolve(*store, storage, src, TWant::File);
    if (!s1.parentFound) return "SrcFolderNotFound";
    if (s1.parentDeleted) return "SrcParentDeleted";
    if (!s1.item || s1.item->isFolder) return "SrcFileNotFound";
    bool move = p.GetValue("MarkSrcDeleted") == "1";
    if (s1.item->Deleted() && !move) return "SrcFileDeleted";
    if (!FileExistsNoDir(store->ContentPath(s1.item->content)) && s1.item->size > 0) return "SrcFileCorrupted";
    if (StrToInt64Def(p.GetValue("Size"), -1) != s1.item->size || !SameTextAscii(p.GetValue("MD5"), s1.item->md5))
      return "VersionConflict";
    TResolved t = Resolve(*store, storage, trg, TWant::File);
    if (!t.parentFound) return "TrgFolderNotFound";
    if (t.parentDeleted) return "TrgParentDeleted";
    if (t.item && t.item->id == s1.item->id) return "InvalidCall";  // the client sends UpdateFile for that
    // The target's previous version: none known (a live target then keeps its place and the
    // copy gets a free name), or the version the client replaces.
    std::string trgMd5 = p.GetValue("TrgMD5");
    bool live = t.item && !t.item->Deleted();
    bool replace = live && !trgMd5.empty();
    if (replace && (t.item->isFolder || StrToInt64Def(p.GetValue("TrgSize"), -1) != t.item->size ||
                    !SameTextAscii(trgMd5, t.item->md5)))
      return "VersionConflict";
    // A move keeps the source in the recycle bin, so it adds content as a copy does; a target in
    // the recycle bin stays too.
    int64_t freed = replace ? t.item->size : 0;
    if (store->Used(user) - freed + s1.item->size > store->Quota(user)) return "LimitReached";
    std::string status = "OK", name = t.name;
    std::string oldContent;
    if ((live && !replace) || (t.item && t.item->isFolder)) {
      name = FreeName(*store, t.parentId, t.name);
      status = "OkWithRename";
      extra.emplace_back("NewName", name);
    } else if (t.item && !replace) {
      SetAsideDeleted(*store, *t.item);
    }
    TItem copy = *s1.item;
    copy.id = replace ? t.item->id : 0;
    if (replace) oldContent = t.item->content, name = t.item->name;
    copy.parentId = t.parentId;
    copy.name = name;
    copy.attrs = LettersToAttrs(p.GetValue("TrgAttrs"));
    copy.created = ParseServerTime(p.GetValue("TrgCDate"));
    copy.modified = ParseServerTime(p.GetValue("TrgMDate"));
    copy.serverTime = NowUtc();
    copy.content = store->NewContentName();
    if (!s1.item->content.empty() &&
        !ForceCopyFile(store->ContentPath(s1.item->content), store->ContentPath(copy.content), false, true))
      return "SrcFileCorrupted";
    store->Save(copy);
    if (!oldContent.empty()) ForceDeleteFile(store->ContentPath(oldContent));
    if (move) {
      s1.item->attrs |= attrDeleted;
      store->Save(*s1.item);
    }
    return status;
  }));

  // ---- listing ----
  s.Get("/api/bcont.aspx", [=, this](const httplib::Request& req, httplib::Response& res) {
    auto f = TakeFault("Content");
    if (f && f->delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(f->delayMs));
    if (f && f->httpStatus) {
      res.status = f->httpStatus;
      return;
    }
    if (f && !f->status.empty()) return res.set_content(f->status + "\r\n", "text/plain");
    TCryptURL p;
    if (!decode(req.get_param_value("cu"), p)) return res.set_content("InvalidCall\r\n", "text/plain");
    std::string token = req.get_param_value("token");
    int64_t user = 0, storage = 0;
    std::string fail = session(token, &p, user, storage);
    if (!fail.empty()) return res.set_content(fail + "\r\n", "text/plain");
    std::lock_guard guard(store->Lock());
    std::string stamp = store->TimeStamp(storage);
    int64_t counter = store->ChangeCounter(storage);
    res.set_header("X-QMB-Token", token);
    res.set_header("X-VL-TimeStamp", stamp);
    res.set_header("X-VL-ChangeCounter", std::to_string(counter));
    std::vector<TItem> folders, files;
    bool whole = p.GetValue("NR") == "1";
    std::vector<std::string> rootParts;
    if (!ParseServerPath(p.GetValue("Root"), rootParts)) return res.set_content("InvalidCall\r\n", "text/plain");
    // Parents first: walks from the root.
    auto addChain = [&](int64_t id, std::map<int64_t, bool>& seen) {
      std::vector<TItem> chain;
      while (id && !seen[id]) {
        auto item = store->Item(id);
        if (!item) break;
        seen[id] = true;
        chain.push_back(*item);
        id = item->parentId;
      }
      folders.insert(folders.end(), chain.rbegin(), chain.rend());
    };
    int64_t sinceCounter = StrToInt64Def(p.GetValue("ChangeCounter"), -1);
    bool diff = whole && p.GetValue("Fmt") == "DIFFTXT" && p.GetValue("TimeStamp") == stamp &&
                sinceCounter >= store->LastRemoval(storage) && sinceCounter <= counter;
    int64_t top = store->RootOf(storage);
    // Every folder of the storage, parents first; in a difference listing only the files that
    // changed since the client's counter come along (a client reads a folder that is not named
    // as gone, a file that is not named as unchanged).
    auto allFolders = [&](bool withFiles) {
      std::vector<int64_t> queue{top};
      for (size_t i = 0; i < queue.size(); ++i) {
        auto item = store->Item(queue[i]);
        if (!item) continue;
        folders.push_back(*item);
        for (const auto& c : store->Children(item->id)) {
          if (c.isFolder) queue.push_back(c.id);
          else if (withFiles) files.push_back(c);
        }
      }
    };
    if (diff) {
      allFolders(false);
      for (const auto& item : store->ChangedSince(storage, sinceCounter))
        if (!item.isFolder) files.push_back(item);
      SetFaultedBody(res, ListingText(folders, files), kDiffListingType, f);
      return;
    }
    if (!whole) {
      TResolved r = Resolve(*store, storage, rootParts, TWant::Folder);
      if (!r.item || !r.item->isFolder) return res.set_content("FolderNotFound\r\n", "text/plain");
      top = r.item->id;
      std::map<int64_t, bool> seen;
      addChain(top, seen);
      for (const auto& c : store->Children(top)) (c.isFolder ? folders : files).push_back(c);
      SetFaultedBody(res, ListingText(folders, files), kFullListingType, f);
      return;
    }
    allFolders(true);
    SetFaultedBody(res, ListingText(folders, files), kFullListingType, f);
  });

  s.Post("/api/upl.svc", [this](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) { Upload(req, res, reader); });
  s.Get("/dnl.aspx", [this](const httplib::Request& req, httplib::Response& res) { Download(req, res); });

  // ---- reports and updates ----
  // A form body of a report ("name=value&..."), bounded.
  auto readForm = [](const httplib::ContentReader& reader, httplib::Params& form) {
    std::string body;
    bool ok = reader([&](const char* d, size_t n) {
      body.append(d, n);
      return body.size() <= kMaxLogBody;
    });
    if (ok) httplib::detail::parse_query_text(body, form);
    return ok;
  };
  auto decodedSet = [](const std::string& text) {
    TCryptURL p;
    if (text.empty() || !p.Decode(text)) return std::vector<std::pair<std::string, std::string>>{};
    return p.Params();
  };
  s.Get("/api/client.asmx/GetXML", [](const httplib::Request&, httplib::Response& res) {
    StatusOnly(res, "GetXMLResult", "OK");
  });
  s.Post("/api/client.asmx/GetXML", [=, this](const httplib::Request& req, httplib::Response& res,
                                              const httplib::ContentReader& reader) {
    httplib::Params form;
    if (!readForm(reader, form)) {
      res.status = 413;
      return StatusOnly(res, "GetXMLResult", "InvalidCall");
    }
    auto value = [&](const char* name) {
      auto it = form.find(name);
      return it == form.end() ? std::string() : it->second;
    };
    std::string action = value("action").empty() ? req.get_param_value("action") : value("action");
    auto params = decodedSet(value("cr"));
    if (params.empty()) return StatusOnly(res, "GetXMLResult", "InvalidCall");
    Record({"install", action, std::move(params)});
    StatusOnly(res, "GetXMLResult", "OK");
  });
  s.Get("/api/client.asmx/SendLog", [](const httplib::Request&, httplib::Response& res) {
    StatusOnly(res, "SendLogResult", "OK");
  });
  s.Post("/api/client.asmx/SendLog", [=, this](const httplib::Request&, httplib::Response& res,
                                               const httplib::ContentReader& reader) {
    httplib::Params form;
    if (!readForm(reader, form)) {
      res.status = 413;
      return StatusOnly(res, "SendLogResult", "InvalidCall");
    }
    auto it = form.find("cr");
    auto params = decodedSet(it == form.end() ? std::string() : it->second);
    if (params.empty()) return StatusOnly(res, "SendLogResult", "InvalidCall");
    Record({"daily", "", std::move(params)});
    Xml(res, DailyAnswer());
  });
  s.Get("/cfg/cr_confirm.asmx/GetXMLLog", [this](const httplib::Request& req, httplib::Response& res) {
    TRefReport r{"event", req.get_param_value("Action_type"), {}};
    for (const auto& [k, v] : req.params) r.params.emplace_back(k, v);
    Record(std::move(r));
    StatusOnly(res, "GetXMLLogResult", "OK");
  });
  s.Get(R"(/updates/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::string file = req.matches[1];
    const bool signature = file.size() > 4 && file.compare(file.size() - 4, 4, ".sig") == 0;
    if (signature) file.resize(file.size() - 4);
    std::string body;
    bool found = false;
    for (const auto& p : Packages()) {
      if (found || p.fileName != file || (signature && p.signature.empty())) continue;
      body = signature ? p.signature : p.package;
      found = true;
    }
    if (!found) {
      res.status = 404;
      return;
    }
    auto f = signature ? std::nullopt : TakeFault("Update");
    if (f && f->httpStatus) {
      res.status = f->httpStatus;
      return;
    }
    SetFaultedBody(res, std::move(body), "application/octet-stream", f);
  });

  if (config_.benchEndpoint) {
    s.Post("/bench/store", [store](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
      std::string path = store->DataFolder() + "bench.bin";
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      reader([fd](const char* d, size_t n) { return ::write(fd, d, n) == static_cast<ssize_t>(n); });
      ::fsync(fd);
      ::close(fd);
      res.set_content("OK", "text/plain");
    });
  }

  // ---- admin hooks (only with a secret, only from this machine) ----
  if (!config_.adminSecret.empty()) {
    s.Get(R"(/admin/([\w-]+))", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("X-Ref-Peer") != "127.0.0.1" || req.get_param_value("secret") != config_.adminSecret) {
        res.status = 403;
        return;
      }
      std::string action = req.matches[1];
      if (action == "expire-tokens") ExpireTokens();
      else if (action == "reset-timestamp") ResetTimeStamp(req.get_param_value("email"));
      else if (action == "fault") {
        TFault f;
        f.status = req.get_param_value("status");
        f.httpStatus = static_cast<int>(StrToInt64Def(req.get_param_value("http"), 0));
        f.dropAfter = StrToInt64Def(req.get_param_value("drop"), -1);
        f.stallAfter = StrToInt64Def(req.get_param_value("stall"), -1);
        f.delayMs = static_cast<int>(StrToInt64Def(req.get_param_value("delay"), 0));
        f.newName = req.get_param_value("rename");
        f.corruptAt = StrToInt64Def(req.get_param_value("corrupt"), -1);
        AddFault(req.get_param_value("kind"), f, static_cast<int>(StrToInt64Def(req.get_param_value("count"), 1)));
      } else {
        res.status = 404;
        return;
      }
      res.set_content("OK", "text/plain");
    });
  }
}

namespace {

// The parts of one upload message: the envelope (SOAP headers with the parameter set and the
// token) and the data part's bytes.
struct TUploadMessage {
  std::string envelope;
  size_t dataStart = std::string::npos, dataEnd = std::string::npos;
};

// Finds the envelope once the body holds it; false while it is not complete yet.
bool FindEnvelope(const std::string& body, const std::string& delim, TUploadMessage& m) {
  auto p1 = body.find(delim + "\r\n");
  auto p2 = p1 == std::string::npos ? p1 : body.find("\r\n" + delim + "\r\n", p1 + delim.size());
  if (p2 == std::string::npos) return false;
  m.envelope = body.substr(p1, p2 - p1);
  auto head = body.find("\r\n\r\n", p2 + 2);
  m.dataStart = head == std::string::npos ? head : head + 4;
  return true;
}

std::string EnvelopeElement(const std::string& envelope, const std::string& name) {
  auto open = envelope.find("<h:" + name);
  auto gt = open == std::string::npos ? open : envelope.find('>', open);
  auto close = gt == std::string::npos ? gt : envelope.find("</h:" + name + ">", gt);
  return close == std::string::npos ? std::string() : XMLUnescape(envelope.substr(gt + 1, close - gt - 1));
}

// Whether the client's previous version matches the server's file, for a change that replaces
// it. An empty digest says the client knows of no file there.
bool SameVersion(const std::string& md5, int64_t size, const TItem& item) {
  return !md5.empty() && size == item.size && SameTextAscii(md5, item.md5);
}

}  // namespace

void TRefService::Upload(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
  TRefStore* const store = store_.get();
  auto fault = TakeFault("Upload");
  std::string uploadId, token;
  auto answer = [&](const std::string& status, const std::string& newName = {}) {
    std::string xml = "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>"
                      "<UploadFileResult xmlns=\"" + std::string(kServiceNamespace) + "\"><Status>" + status + "</Status>";
    if (!newName.empty()) xml += "<NewName>" + XMLEscapeText(newName) + "</NewName>";
    if (!uploadId.empty()) xml += "<UploadId>" + uploadId + "</UploadId>";
    if (!token.empty()) xml += "<Token>" + token + "</Token>";
    xml += "</UploadFileResult></s:Body></s:Envelope>";
    res.status = 200;
    res.set_content(xml, "application/soap+xml; charset=utf-8");
  };
  // The message: boundary from the content type, then the envelope and the data part.
  std::string type = req.get_header_value("Content-Type");
  auto b = type.find("boundary=\"");
  if (type.rfind("multipart/related", 0) != 0 || b == std::string::npos) return answer("InvalidCall");
  const std::string delim = "--" + type.substr(b + 10, type.find('"', b + 10) - b - 10);

  // The envelope comes first and is read alone: the token is checked before the data is read,
  // and a body never grows past one chunk and its envelope.
  std::string body;
  TUploadMessage m;
  TCryptURL params;
  int64_t user = 0, storage = 0;
  std::string early;  // an answer found before the whole body was read
  bool dropped = false, tooLarge = false, checked = false;
  reader([&](const char* data, size_t len) {
    if (fault && fault->dropAfter >= 0 && static_cast<int64_t>(body.size() + len) > fault->dropAfter) {
      dropped = true;
      return false;  // the connection goes down mid-way
    }
    if (body.size() + len > kMaxUploadBody) {
      tooLarge = true;
      return false;
    }
    body.append(data, len);
    if (checked) return true;
    if (!FindEnvelope(body, delim, m)) {
      if (body.size() <= kMaxEnvelope) return true;
      early = "InvalidCall";
      return false;
    }
    checked = true;
    if (!params.Decode(EnvelopeElement(m.envelope, "CU"))) early = "InvalidCall";
    else if (token = EnvelopeElement(m.envelope, "Token"); fault && !fault->status.empty()) early = fault->status;
    else if (std::string fail = Session(token, &params, user, storage); !fail.empty()) {
      token.clear();
      early = fail;
    }
    return early.empty();
  });
  if (dropped) {
    // Headers go out, then the connection closes: the client sees a broken answer.
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink&) { return false; });
    return;
  }
  if (tooLarge) {
    res.status = 413;
    return;
  }
  if (!early.empty()) return answer(early);
  if (fault && fault->delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
  if (fault && fault->httpStatus) {
    res.status = fault->httpStatus;
    return;
  }
  if (!checked) return answer("InvalidCall");
  auto pEnd = body.rfind("\r\n" + delim + "--");
  if (m.dataStart == std::string::npos || pEnd == std::string::npos || pEnd < m.dataStart) return answer("InvalidCall");
  std::string_view data(body.data() + m.dataStart, pEnd - m.dataStart);
  uploadBytes_ += static_cast<int64_t>(data.size());

  int64_t size = StrToInt64Def(params.GetValue("Size"), -1), offset = StrToInt64Def(params.GetValue("Offset"), -1);
  int64_t chunk = StrToInt64Def(params.GetValue("ChunkSize"), -1);
  std::string md5 = AsciiUpper(params.GetValue("MD5"));
  std::string prevMd5 = params.GetValue("PrevMD5");
  int64_t prevSize = StrToInt64Def(params.GetValue("PrevSize"), -1);
  bool final = params.GetValue("Final") == "1";
  if (size < 0 || offset < 0 || chunk < 0 || chunk > kMaxChunk || chunk != static_cast<int64_t>(data.size()) ||
      offset + chunk > size)
    return answer("InvalidCall");
  std::vector<std::string> parts;
  if (!ParseServerPath(params.GetValue("Path"), parts) || parts.empty()) return answer("InvalidCall");
  const std::string renamedTo = fault ? fault->newName : std::string();
  if (!renamedTo.empty()) parts.back() = renamedTo;

  // Checks that hold at the first chunk and again when the file is put in place, since other
  // calls run while the chunk is written.
  auto check = [&](const TResolved& r) -> std::string {
    if (!r.parentFound) return "FolderNotFound";
    if (r.parentDeleted) return "ParentDeleted";
    if (r.item && r.item->isFolder) return "InvalidCall";
    // The client names the version it replaces; a live file of another version is someone
    // else's newer work.
    if (r.item && !r.item->Deleted() && !SameVersion(prevMd5, prevSize, *r.item)) return "VersionConflict";
    return {};
  };

  TUpload up;
  {
    std::lock_guard guard(store->Lock());
    store->ExpireUploads(store->Now() - config_.uploadLifetimeDays);
    TResolved r = Resolve(*store, storage, parts, TWant::File);
    if (offset == 0 && r.parentFound && !r.parentDeleted && r.item && !r.item->isFolder && !r.item->Deleted() &&
        r.item->size == size && r.item->md5 == md5)
      return answer("Skip");
    uploadId = params.GetValue("UploadId");
    std::optional<TUpload> known = uploadId.empty() ? std::nullopt : store->Upload(uploadId);
    if (known && known->storageId != storage) known.reset();  // another account's upload is not ours to end
    if (std::string fail = check(r); !fail.empty()) {
      if (known) store->RemoveUpload(known->id);
      uploadId.clear();
      return answer(fail);
    }
    if (!known || known->size != size || known->md5 != md5 || !SamePathNoCase(known->path, params.GetValue("Path"))) {
      if (known) store->RemoveUpload(known->id);
      known.reset();
      if (offset != 0) {
        uploadId.clear();
        return answer("RestartUpload");
      }
    }
    if (known && offset > known->received) {
      store->RemoveUpload(known->id);  // a gap: this upload starts over
      uploadId.clear();
      return answer("RestartUpload");
    }
    // The upload holds its whole size from its first chunk on; the live file it replaces gives
    // its space back (one in the recycle bin stays).
    int64_t held = known ? known->size : 0, replaced = r.item && !r.item->Deleted() ? r.item->size : 0;
    if (store->Used(user) - held - replaced + size > store->Quota(user)) {
      if (known) store->RemoveUpload(known->id);
      uploadId.clear();
      return answer("LimitReached");
    }
    if (known) {
      up = *known;
    } else {
      up.id = RandomHex(12);
      up.storageId = storage;
      up.path = params.GetValue("Path");
      up.size = size;
      up.md5 = md5;
      up.received = 0;
      store->SaveUpload(up);
    }
    uploadId = up.id;
  }

  // Writing, syncing and hashing happen outside the store's lock, which every other call needs.
  {
    std::lock_guard guard(busyLock_);
    if (!busyUploads_.insert(up.id).second) return answer("ERROR");  // the same upload on two connections
  }
  struct TRelease {
    TRefService* self;
    std::string id;
    ~TRelease() {
      std::lock_guard guard(self->busyLock_);
      self->busyUploads_.erase(id);
    }
  } release{this, up.id};
  int fd = ::open(store->UploadPath(up.id).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  bool written = fd >= 0 && (data.empty() || ::pwrite(fd, data.data(), data.size(), offset) == static_cast<ssize_t>(data.size()));
  if (fd >= 0) {
    // Durable only at the end: a crash loses at most unconfirmed bytes, which the final
    // digest check turns into a restart.
    written = ::ftruncate(fd, offset + chunk) == 0 && (!final || ::fsync(fd) == 0) && written;
    ::close(fd);
  }
  if (!written) return answer("ERROR");
  bool whole = final && offset + chunk == size && Md5OfFile(store->UploadPath(up.id)) == md5;

  std::lock_guard guard(store->Lock());
  if (!store->Upload(up.id)) {
    uploadId.clear();
    return answer("RestartUpload");  // expired meanwhile
  }
  up.received = offset + chunk;
  store->SaveUpload(up);
  if (!final) return answer("CONTINUE");
  if (!whole) {
    store->RemoveUpload(up.id);
    uploadId.clear();
    return answer("RestartUpload");
  }
  TResolved r = Resolve(*store, storage, parts, TWant::File);
  if (std::string fail = check(r); !fail.empty()) {
    store->RemoveUpload(up.id);
    uploadId.clear();
    return answer(fail);
  }
  // The finished file becomes visible only once it is complete on disk.
  std::string content = store->NewContentName();
  if (::rename(store->UploadPath(up.id).c_str(), store->ContentPath(content).c_str()) != 0) return answer("ERROR");
  TItem item;
  if (r.item && r.item->Deleted()) SetAsideDeleted(*store, *r.item);
  else if (r.item) item = *r.item;
  std::string old = item.content;
  item.storageId = storage;
  item.parentId = r.parentId;
  item.isFolder = false;
  item.name = item.id ? item.name : r.name;
  item.size = size;
  item.md5 = md5;
  item.attrs = LettersToAttrs(params.GetValue("Attrs"));
  item.created = ParseServerTime(params.GetValue("CDate"));
  item.modified = ParseServerTime(params.GetValue("MDate"));
  item.serverTime = NowUtc();
  item.content = content;
  store->Save(item);
  if (!old.empty()) ForceDeleteFile(store->ContentPath(old));
  store->RemoveUpload(up.id);
  if (!renamedTo.empty()) return answer("OkWithRename", renamedTo);
  answer("OK");
}

void TRefService::Download(const httplib::Request& req, httplib::Response& res) {
  TRefStore* const store = store_.get();
  // A HEAD only asks for the size: faults are for the transfer itself.
  auto fault = req.method == "HEAD" ? std::nullopt : TakeFault("Download");
  if (fault && fault->delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
  if (fault && fault->httpStatus) {
    res.status = fault->httpStatus;
    return;
  }
  // Ranges are answered here; httplib would apply its own reading of the header on top, with
  // lengths that wrap past the end and one part per range asked.
  httplib::Ranges ranges;
  ranges.swap(const_cast<httplib::Request&>(req).ranges);
  TCryptURL p;
  std::string tbcu = req.get_param_value("tbcu");
  if (tbcu.empty() || !p.Decode(tbcu)) {
    res.status = 400;
    return;
  }
  int64_t user = 0, storage = 0;
  if (!Session(req.get_param_value("token"), &p, user, storage).empty()) {
    res.status = 403;
    return;
  }
  std::vector<std::string> parts;
  if (!ParseServerPath(p.GetValue("Path"), parts) || parts.empty()) {
    res.status = 400;
    res.set_header("X-Ref-Reason", "Bad TBCU_Path");
    return;
  }
  TResolved r;
  {
    std::lock_guard guard(store->Lock());
    r = Resolve(*store, storage, parts, TWant::File);
  }
  if (!r.item || r.item->isFolder) {
    res.status = 404;
    res.set_header("X-Ref-Reason", "Not found");
    return;
  }
  std::string path = store->ContentPath(r.item->content);
  int64_t size = r.item->size, from = 0, length = size;
  res.set_header("Accept-Ranges", "bytes");
  if (!ranges.empty()) {
    // Only the first range is answered: the client asks for one, and a list of many would
    // turn a small request into a large answer.
    auto [first, last] = ranges.front();
    if (first < 0 && last >= 0) from = std::max<int64_t>(0, size - last);  // the last N bytes
    else from = first;
    int64_t to = first >= 0 && last >= 0 ? std::min<int64_t>(last, size - 1) : size - 1;
    if (from >= size || to < from || (first < 0 && last == 0)) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      return;
    }
    length = to - from + 1;
    res.status = 206;
    res.set_header("Content-Range",
                   "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(size));
  }
  int64_t dropAfter = fault ? fault->dropAfter : -1, stallAfter = fault ? fault->stallAfter : -1;
  const int64_t corruptAt = fault ? fault->corruptAt : -1;
  if (stallAfter >= 0 && (dropAfter < 0 || stallAfter < dropAfter)) dropAfter = stallAfter;
  else stallAfter = -1;
  res.set_content_provider(static_cast<size_t>(length), "application/octet-stream",
                           [this, path, from, dropAfter, stallAfter, corruptAt, sent = std::make_shared<int64_t>(0)](
                               size_t offset, size_t len, httplib::DataSink& sink) {
                             int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                             if (fd < 0) return false;
                             std::vector<char> buf(std::min<size_t>(len, 1 << 20));
                             ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(from + offset));
                             ::close(fd);
                             if (n <= 0) return false;
                             if (corruptAt >= *sent && corruptAt < *sent + n) buf[corruptAt - *sent] ^= 0x5A;
                             if (dropAfter >= 0 && *sent + n > dropAfter) {
                               sink.write(buf.data(), static_cast<size_t>(std::max<int64_t>(0, dropAfter - *sent)));
                               if (stallAfter >= 0) Stall();  // silent first, as a suspended peer is
                               return false;  // the connection goes down mid-way
                             }
                             *sent += n;
                             downloadBytes_ += n;
                             return sink.write(buf.data(), static_cast<size_t>(n));
                           });
}

std::string TRefReport::Param(const std::string& name) const {
  for (const auto& [k, v] : params)
    if (SameTextAscii(k, name)) return v;
  return {};
}

void TRefService::Record(TRefReport report) {
  std::lock_guard guard(reportLock_);
  reports_.push_back(std::move(report));
}

std::vector<TRefReport> TRefService::Reports() const {
  std::lock_guard guard(reportLock_);
  return reports_;
}

void TRefService::PublishUpdate(const std::string& name, const std::string& fileName, std::string package,
                                std::string signature, int64_t announcedSize) {
  std::lock_guard guard(reportLock_);
  packages_.push_back({name, fileName, std::move(package), std::move(signature), announcedSize});
}

void TRefService::WithdrawUpdates() {
  std::lock_guard guard(reportLock_);
  packages_.clear();
}

void TRefService::SetDailyConfig(std::string text) {
  std::lock_guard guard(reportLock_);
  dailyConfig_ = std::move(text);
}

std::vector<TRefService::TPackage> TRefService::Packages() {
  std::vector<TPackage> all;
  {
    std::lock_guard guard(reportLock_);
    all = packages_;
  }
  std::error_code ec;
  const std::string folder = store_->DataFolder() + "updates/";
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    std::string name = e.path().filename().string();
    if (!e.is_regular_file() || (name.size() > 4 && name.compare(name.size() - 4, 4, ".sig") == 0)) continue;
    TPackage p{name, name, {}, {}, -1};
    if (!ReadWholeFile(folder + name, p.package)) continue;
    if (!ReadWholeFile(folder + name + ".sig", p.signature)) p.signature.clear();
    all.push_back(std::move(p));
  }
  return all;
}

std::string TRefService::DailyAnswer() {
  const std::vector<TPackage> packages = Packages();
  std::lock_guard guard(reportLock_);
  std::string inner;
  if (!packages.empty()) {
    inner += "<Vers>";
    for (const auto& p : packages) {
      inner += "<Ver ENT=\"" + XMLEscapeText(p.name) + "\" URL=\"" + XMLEscapeText(BaseUrl() + "updates/" + p.fileName) + "\"";
      if (p.announcedSize >= 0) inner += " Size=\"" + std::to_string(p.announcedSize) + "\"";
      inner += "/>";
    }
    inner += "</Vers>";
  }
  if (!dailyConfig_.empty()) {
    // Percent-encoded with "+" for a blank, after scrambling.
    std::string scrambled = ScrambleConfigText(dailyConfig_), encoded;
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : scrambled) {
      if (c == ' ') encoded += '+';
      else if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') encoded += static_cast<char>(c);
      else {
        encoded += '%';
        encoded += hex[c >> 4];
        encoded += hex[c & 15];
      }
    }
    inner += "<Config>" + encoded + "</Config>";
  }
  return XmlAnswer("SendLogResult", {{"Status", "OK"}}, inner);
}

}  // namespace varnel::ref
