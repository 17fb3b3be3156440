// Protocol tests of the reference service: requests built by hand over HTTPS on loopback.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <httplib.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <filesystem>
#include <thread>

#include "refservice/RefService.h"
#include "protocol/CryptU.h"
#include "server/InetU.h"
#include "protocol/XMLU.h"
#include "platform/Unicode.h"
#include "tests/Md5.h"
#include "tests/TestSupport.h"

using namespace varnel;
using namespace varnel::ref;
using namespace varnel::test;
using namespace std::chrono_literals;

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// Fixture that gives each test a fresh reference service over a temporary data folder, plus
// helpers that build requests by hand. token and bsi hold the current session after Login and feed
// every helper that talks to a storage.
class RefTest : public ::testing::Test {
 public:
  TTempDir dir;
  std::unique_ptr<TRefService> service;
  std::string token, bsi;

  void SetUp() override { StartService(); }

  // Hook for subclasses to change the configuration. StartService calls it before the service is
  // built, so every setting takes effect at start.
  virtual void Configure(TRefConfig&) {}

  // Can be called again after service.reset() to bring a service back over the same data folder,
  // which the restart tests rely on. An ASSERT failure here ends only this function, not the test.
  void StartService() {
    TRefConfig c;
    c.dataFolder = dir.path() + "data";
    Configure(c);
    service = std::make_unique<TRefService>(c);
    ASSERT_TRUE(service->Start());
  }

  // A fresh client for each call, which verifies the service's certificate against CertFile when
  // one is set. The last character of BaseUrl is cut off before httplib gets it, and every request
  // path below begins with its own '/'.
  std::unique_ptr<httplib::Client> Client() {
    std::string base = service->BaseUrl();
    auto c = std::make_unique<httplib::Client>(base.substr(0, base.size() - 1));
    if (!service->CertFile().empty()) c->set_ca_cert_path(service->CertFile().c_str());
    c->enable_server_certificate_verification(true);
    c->set_read_timeout(30, 0);
    return c;
  }

  // Encodes the given pairs behind the APPTYPE=VL that TVLCryptURL starts with.
  static std::string Cu(std::initializer_list<std::pair<std::string, std::string>> params) {
    TVLCryptURL set;
    for (const auto& [k, v] : params) set.SetValue(k, v);
    return set.Encode();
  }

  // A call's result element as attributes, after a GET.
  std::map<std::string, std::string> Call(const std::string& op, const std::string& cu,
                                          const std::string& tok, std::string* inner = nullptr) {
    // The token goes ahead of cu and is left out when empty, since FreeReg and Auth are called
    // before there is one.
    std::string path = "/api/client.asmx/" + op + "?" + (tok.empty() ? "" : "token=" + tok + "&") + "cu=" + cu;
    auto res = Client()->Get(path);
    std::map<std::string, std::string> out;
    // No answer gives an empty map, so the callers' r["Status"] reads an empty string.
    if (!res) return out;
    out["_http"] = std::to_string(res->status);
    TXML xml;
    xml.Load(res->body);
    // Most operations answer in an element named after them plus "Result"; the two storage calls
    // share BackupSetResult.
    TXMLTag* e = xml.Root()->TagByName(op == "FreeReg" ? "FreeRegResult"
                                       : op == "Auth" ? "AuthResult"
                                       : (op == "GetBackupSet" || op == "CheckBackupSet") ? "BackupSetResult"
                                                                                          : op + "Result");
    if (!e) return out;
    for (const auto& [k, v] : e->Attributes()) out[k] = v;
    // Attributes of a nested BackupSet are flattened as "BackupSet.Name", and an ApiMsg
    // contributes only its Type.
    if (TXMLTag* b = e->TagByName("BackupSet"))
      for (const auto& [k, v] : b->Attributes()) out["BackupSet." + k] = v;
    if (TXMLTag* m = e->TagByName("ApiMsg")) out["ApiMsg.Type"] = m->AttribValue("Type");
    if (inner) *inner = res->body;
    return out;
  }

  // Registers the account or, when it already exists, logs in again, which gives a new token. It
  // then asks for the storage of the computer named by HWID, Host and User and keeps its id in
  // bsi. The password is HTML-escaped before it goes into the set.
  void Login(const std::string& email = "user@example.com", const std::string& password = "secret1") {
    auto r = Call("FreeReg", Cu({{"L", email}, {"P", HTMLEscape(password)}, {"NL", "0"}}), "");
    if (r["Status"] == "DuplicateEmail") r = Call("Auth", Cu({{"L", email}, {"P", HTMLEscape(password)}}), "");
    ASSERT_EQ(r["Status"], "OK");
    token = r["Token"];
    auto s = Call("GetBackupSet", Cu({{"HWID", "OS_NAME=LINUX;"}, {"Host", "pc1"}, {"User", "me"}}), token);
    ASSERT_EQ(s["Status"], "OK");
    bsi = s["BackupSet.Id"];
    ASSERT_FALSE(bsi.empty());
  }

  // Sends op with BSI first and the given pairs after it. A later BSI replaces the first in place,
  // so a test can name another storage.
  std::string Status(const std::string& op, std::initializer_list<std::pair<std::string, std::string>> params,
                     std::map<std::string, std::string>* all = nullptr) {
    std::vector<std::pair<std::string, std::string>> v{{"BSI", bsi}};
    v.insert(v.end(), params.begin(), params.end());
    TVLCryptURL set;
    for (const auto& [k, val] : v) set.SetValue(k, val);
    auto r = Call(op, set.Encode(), token);
    if (all) *all = r;
    return r["Status"];
  }

  // One upload chunk as a multipart/related SOAP message built here by hand.
  // extra: more parameters (the previous version "PrevSize"/"PrevMD5", another "BSI").
  std::string Chunk(const std::string& path, const std::string& whole, int64_t offset, int64_t n,
                    std::string& uploadId, int* http = nullptr, const Params& extra = {}) {
    // Every chunk repeats the whole file's Size and MD5 with fixed dates. Final is "1" only for
    // the slice that reaches the end, so a file of length 0 is one final chunk.
    TVLCryptURL set;
    set.SetValue("BSI", bsi);
    for (const auto& [k, v] : extra) set.SetValue(k, v);
    set.SetValue("Path", HTMLEscape(path));
    set.SetValue("Size", std::to_string(whole.size()));
    set.SetValue("MD5", Md5(whole));
    set.SetValue("CDate", "20240101 1:00:00");
    set.SetValue("MDate", "20240102 2:00:00");
    set.SetValue("Attrs", "AI");
    set.SetValue("UploadId", uploadId);
    set.SetValue("Offset", std::to_string(offset));
    set.SetValue("ChunkSize", std::to_string(n));
    set.SetValue("Final", offset + n == static_cast<int64_t>(whole.size()) ? "1" : "");
    // Fixed boundary. The CU and Token go into the SOAP header of the first part, and the chunk's
    // bytes into the second part.
    std::string b = "uuid:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    std::string body = "\r\n--" + b + "\r\nContent-ID: <http://varnel.example/0>\r\nContent-Transfer-Encoding: 8bit\r\n"
                       "Content-Type: application/xop+xml;charset=utf-8;type=\"application/soap+xml\"\r\n\r\n"
                       "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Header>"
                       "<h:CU xmlns:h=\"http://varnel.example/storage/\">" + set.Encode() + "</h:CU>"
                       "<h:Token xmlns:h=\"http://varnel.example/storage/\">" + token + "</h:Token>"
                       "</s:Header><s:Body/></s:Envelope>\r\n--" + b + "\r\nContent-ID: <http://varnel.example/1/634221475308161570>\r\n"
                       "Content-Transfer-Encoding: binary\r\nContent-Type: application/octet-stream\r\n\r\n" +
                       whole.substr(static_cast<size_t>(offset), static_cast<size_t>(n)) + "\r\n--" + b + "--\r\n";
    auto res = Client()->Post("/api/upl.svc", body,
                              "multipart/related; type=\"application/xop+xml\";start=\"<http://varnel.example/0>\";boundary=\"" + b +
                                  "\";start-info=\"application/soap+xml\"");
    if (http) *http = res ? res->status : -1;
    if (!res) return "DROPPED";
    TXML xml;
    // Only the UploadFileResult element is parsed; 19 is the length of its closing tag.
    auto a = res->body.find("<UploadFileResult"), z = res->body.find("</UploadFileResult>");
    if (a == std::string::npos || z == std::string::npos) return "?";
    xml.Load(res->body.substr(a, z + 19 - a));
    TXMLTag* e = xml.Root()->TagByName("UploadFileResult");
    std::string id = TXMLTag::Text(e->TagByName("UploadId"));
    // The service's UploadId is kept for the next chunk; an answer without one leaves the caller's
    // id as it was.
    if (!id.empty()) uploadId = id;
    return TXMLTag::Text(e->TagByName("Status"));
  }

  // Sends 1 MiB chunks until the status is no longer CONTINUE and returns that last status. A 2.5
  // MiB file takes three chunks, the last of 0.5 MiB.
  std::string Upload(const std::string& path, const std::string& data, const Params& extra = {}) {
    std::string id, st;
    for (int64_t off = 0;; off += 1 << 20) {
      int64_t n = std::min<int64_t>(1 << 20, static_cast<int64_t>(data.size()) - off);
      st = Chunk(path, data, off, n, id, nullptr, extra);
      if (st != "CONTINUE") return st;
    }
  }

  // The content of a file as the download answers it; "<404>" when it is not there.
  std::string Fetch(const std::string& path) {
    // Downloads take the token and a tbcu parameter set that names the storage and the path.
    auto res = Client()->Get("/dnl.aspx?token=" + token + "&tbcu=" + Cu({{"BSI", bsi}, {"Path", path}}));
    if (!res) return "<no answer>";
    return res->status == 404 ? "<404>" : res->body;
  }

  // CheckBackupSet with an empty set answers the storage's state, including Used and the ApiMsg.
  std::map<std::string, std::string> Backup() { return Call("CheckBackupSet", Cu({}), token); }

  // NR "1" asks for the whole subtree below Root and "0" for its children only. The defaults
  // UNKNOWN and -1 ask for a full listing rather than a difference.
  std::string Listing(const std::string& fmt, const std::string& root, bool whole,
                      const std::string& stamp = "UNKNOWN", const std::string& counter = "-1",
                      httplib::Headers* headers = nullptr) {
    std::string cu = Cu({{"BSI", bsi}, {"Fmt", fmt}, {"Root", HTMLEscape(root)}, {"NR", whole ? "1" : "0"},
                         {"TimeStamp", stamp}, {"ChangeCounter", counter}});
    auto res = Client()->Get("/api/bcont.aspx?token=" + token + "&cu=" + cu);
    if (!res) return "";
    if (headers) *headers = res->headers;
    return res->body;
  }
};

}  // namespace

// An address is accepted only with an '@', a two-character password is refused, and login matches
// the address without regard to case.
TEST_F(RefTest, AccountsSignUpLogInAndLockOut) {
  auto r = Call("FreeReg", Cu({{"L", "a@b.example"}, {"P", "pw123"}}), "");
  EXPECT_EQ(r["Status"], "OK");
  EXPECT_FALSE(r["Token"].empty());
  EXPECT_EQ(r["UrlBase"], service->BaseUrl());
  EXPECT_EQ(Call("FreeReg", Cu({{"L", "a@b.example"}, {"P", "pw123"}}), "")["Status"], "DuplicateEmail");
  EXPECT_EQ(Call("FreeReg", Cu({{"L", "not-an-email"}, {"P", "pw123"}}), "")["Status"], "BadParam");
  EXPECT_EQ(Call("FreeReg", Cu({{"L", "x@y.example"}, {"P", "pw"}}), "")["Status"], "BadParam");
  r = Call("Auth", Cu({{"L", "A@B.example"}, {"P", "pw123"}, {"CfgId", "1"}, {"CL_T", "WIN"}}), "");
  EXPECT_EQ(r["Status"], "OK");
  // The default limit is 2 GiB, 2147483648 bytes.
  EXPECT_EQ(r["Limit"], std::to_string(2LL << 30));
  EXPECT_EQ(Call("Auth", Cu({{"L", "a@b.example"}}), "")["Status"], "InvalidCall");
  // Four wrong passwords answer LoginFailed and the fifth locks the account; after that even the
  // right password is refused.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Call("Auth", Cu({{"L", "a@b.example"}, {"P", "wrong"}}), "")["Status"], "LoginFailed");
  EXPECT_EQ(Call("Auth", Cu({{"L", "a@b.example"}, {"P", "wrong"}}), "")["Status"], "AccountLocked");
  EXPECT_EQ(Call("Auth", Cu({{"L", "a@b.example"}, {"P", "pw123"}}), "")["Status"], "AccountLocked");
  // An unknown address fails like a wrong password.
  EXPECT_EQ(Call("Auth", Cu({{"L", "nobody@b.example"}, {"P", "pw123"}}), "")["Status"], "LoginFailed");
  EXPECT_EQ(Call("Auth", "garbage", "")["Status"], "InvalidCall");
}

TEST_F(RefTest, StoragesTokensAndMessages) {
  Login();
  auto check = Call("CheckBackupSet", Cu({}), token);
  EXPECT_EQ(check["Status"], "OK");
  EXPECT_EQ(check["BackupSet.Id"], bsi);
  EXPECT_FALSE(check["BackupSet.TimeStamp"].empty());
  EXPECT_EQ(check["ApiMsg.Type"], "");
  // Near the limit the answers carry the 80 % message, when full the full one.
  service->Store().SetQuota(service->Store().UserByEmail("user@example.com"), 1000);
  EXPECT_EQ(Upload("DEFAULT:\\big.bin", std::string(850, 'x')), "OK");
  EXPECT_EQ(Call("CheckBackupSet", Cu({}), token)["ApiMsg.Type"], "1");
  EXPECT_EQ(Upload("DEFAULT:\\more.bin", std::string(200, 'y')), "LimitReached");
  EXPECT_EQ(Upload("DEFAULT:\\fits.bin", std::string(150, 'y')), "OK");
  EXPECT_EQ(Call("CheckBackupSet", Cu({}), token)["ApiMsg.Type"], "2");

  // After expiry every call with the old token answers Expired; the Login that follows gets a new
  // one.
  service->ExpireTokens();
  EXPECT_EQ(Call("CheckBackupSet", Cu({}), token)["Status"], "Expired");
  EXPECT_EQ(Status("UploadDir", {{"Path", "DEFAULT:\\x"}}), "Expired");
  Login();
  // With NoAutoStorage, a computer without a storage gets OK but no BackupSet id.
  service->NoAutoStorage = true;
  auto none = Call("GetBackupSet", Cu({{"Host", "another pc"}}), token);
  EXPECT_EQ(none["Status"], "OK");
  EXPECT_EQ(none["BackupSet.Id"], "") << "no storage for that computer";
}

TEST_F(RefTest, FolderAndFileCalls) {
  Login();
  // UploadDir on an existing folder answers OK again, but a folder whose parent is missing is
  // refused instead of being created along with it.
  EXPECT_EQ(Status("UploadDir", {{"Path", "DEFAULT:\\Docs"}, {"CDate", "20240101 9:15:00"}, {"Attrs", "I"}}), "OK");
  EXPECT_EQ(Status("UploadDir", {{"Path", "DEFAULT:\\Docs"}}), "OK") << "idempotent";
  EXPECT_EQ(Status("UploadDir", {{"Path", "DEFAULT:\\Missing\\Sub"}}), "FolderNotFound");
  EXPECT_EQ(Status("UpdateDir", {{"Path", "DEFAULT:\\Docs"}, {"Attrs", "H"}}), "OK");
  EXPECT_EQ(Status("UpdateDir", {{"Path", "DEFAULT:\\Nope"}}), "FolderNotFound");
  std::map<std::string, std::string> all;
  // GetFldWebId answers "Ok" in this spelling, unlike the other calls.
  EXPECT_EQ(Status("GetFldWebId", {{"Path", "DEFAULT:\\Docs"}}, &all), "Ok");
  EXPECT_FALSE(all["FldWebId"].empty());

  const std::string data = "hello world";
  EXPECT_EQ(Upload("DEFAULT:\\Docs\\a.txt", data), "OK");
  // A second upload with the same size and MD5 is answered Skip.
  EXPECT_EQ(Upload("DEFAULT:\\Docs\\a.txt", data), "Skip") << "the same content again";
  EXPECT_EQ(Status("UpdateFile", {{"Path", "DEFAULT:\\Docs\\a.txt"}, {"Size", "11"}, {"MD5", Md5(data)}, {"Attrs", "AR"},
                                  {"CDate", "20240101 1:00:00"}, {"MDate", "20240101 2:00:00"}}), "OK");
  // A size that differs from the stored one conflicts, even with a matching MD5.
  EXPECT_EQ(Status("UpdateFile", {{"Path", "DEFAULT:\\Docs\\a.txt"}, {"Size", "12"}, {"MD5", Md5(data)}}), "VersionConflict");
  EXPECT_EQ(Status("UpdateFile", {{"Path", "DEFAULT:\\Docs\\b.txt"}, {"Size", "1"}}), "FileNotFound");

  // TrgSize -1 and an empty TrgMD5 mean the caller knows of no file at the target. When one is
  // there, the copy takes a new name, answered as NewName.
  auto copy = [&](const std::string& src, const std::string& trg, const std::string& mark) {
    return Status("CopyFile", {{"SrcPath", src}, {"Size", "11"}, {"MD5", Md5(data)}, {"TrgPath", trg},
                               {"TrgSize", "-1"}, {"TrgMD5", ""}, {"MarkSrcDeleted", mark},
                               {"TrgCDate", "20240101 1:00:00"}, {"TrgMDate", "20240101 1:00:00"}, {"TrgAttrs", "A"}}, &all);
  };
  EXPECT_EQ(copy("DEFAULT:\\Docs\\a.txt", "DEFAULT:\\copy.txt", "0"), "OK");
  EXPECT_EQ(copy("DEFAULT:\\Docs\\a.txt", "DEFAULT:\\copy.txt", "0"), "OkWithRename");
  EXPECT_EQ(all["NewName"], "copy (1).txt");
  EXPECT_EQ(copy("DEFAULT:\\Nope\\a.txt", "DEFAULT:\\x.txt", "0"), "SrcFolderNotFound");
  EXPECT_EQ(copy("DEFAULT:\\Docs\\zz.txt", "DEFAULT:\\x.txt", "0"), "SrcFileNotFound");
  EXPECT_EQ(copy("DEFAULT:\\Docs\\a.txt", "DEFAULT:\\Nope\\x.txt", "0"), "TrgFolderNotFound");
  // MarkSrcDeleted "1" makes the copy a move: the source stays but is marked deleted, so copying
  // it again answers SrcFileDeleted.
  EXPECT_EQ(copy("DEFAULT:\\Docs\\a.txt", "DEFAULT:\\moved.txt", "1"), "OK") << "a move";
  EXPECT_EQ(copy("DEFAULT:\\Docs\\a.txt", "DEFAULT:\\again.txt", "0"), "SrcFileDeleted");

  // Attrs "-" puts the folder into the recycle bin, and a new child of it is refused with
  // ParentDeleted.
  EXPECT_EQ(Status("UpdateDir", {{"Path", "DEFAULT:\\Docs"}, {"Attrs", "-"}}), "OK") << "into the recycle bin";
  EXPECT_EQ(Status("UploadDir", {{"Path", "DEFAULT:\\Docs\\Sub"}}), "ParentDeleted");
  // DeleteDir removes a folder that holds only deleted content for good, so the same path then
  // reports FolderNotFound. With a live file inside, it answers NotEmpty.
  EXPECT_EQ(Status("DeleteDir", {{"Path", "DEFAULT:\\Docs"}}), "OK") << "only deleted content left";
  EXPECT_EQ(Status("UploadDir", {{"Path", "DEFAULT:\\Docs\\Sub"}}), "FolderNotFound") << "gone for good";
  EXPECT_EQ(Status("UploadDir", {{"Path", "DEFAULT:\\Full"}}), "OK");
  EXPECT_EQ(Upload("DEFAULT:\\Full\\f.txt", "f"), "OK");
  EXPECT_EQ(Status("DeleteDir", {{"Path", "DEFAULT:\\Full"}}), "NotEmpty");
  EXPECT_EQ(Status("DeleteFile", {{"Path", "DEFAULT:\\Full\\f.txt"}, {"MD5", Md5("f")}, {"Size", "1"}}), "OK");
  // A removed file is gone, and DeleteFile reports it missing the second time.
  EXPECT_EQ(Status("DeleteFile", {{"Path", "DEFAULT:\\Full\\f.txt"}}), "FileNotFound");
  EXPECT_EQ(Status("DeleteDir", {{"Path", "DEFAULT:\\Full"}}), "OK");
  EXPECT_EQ(Status("UploadDir", {{"Path", "DEFAULT:\\x"}, {"BSI", "999"}}), "InvalidCall")
      << "a storage that is not the user's is refused";
}

TEST_F(RefTest, TraversalAndMalformedPathsAreRefused) {
  Login();
  // Built with an explicit length and an append so that the NUL stays inside the string.
  std::string nul("DEFAULT:\\a", 10);
  nul += '\0';
  nul += "b";
  // Parent and current-folder segments, a forward slash, an empty segment, a root other than
  // DEFAULT:, an embedded NUL and a 300-character name. Each must be refused both as a folder and
  // as a file.
  for (const std::string& bad : {std::string("DEFAULT:\\.."), std::string("DEFAULT:\\..\\..\\etc"),
                                 std::string("DEFAULT:\\a/../b"), std::string("DEFAULT:\\a\\\\b"),
                                 std::string("DEFAULT:\\."), std::string("C:\\x"), nul,
                                 "DEFAULT:\\" + std::string(300, 'n')}) {
    EXPECT_EQ(Status("UploadDir", {{"Path", bad}}), "InvalidCall") << bad;
    EXPECT_EQ(Upload(bad, "data"), "InvalidCall") << bad;
  }
  // Nothing was written beside the data folder.
  size_t entries = 0;
  // Anything beside "data" in the temporary folder would mean a path reached outside the data
  // folder.
  for (auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.path().filename() != "data";
  EXPECT_EQ(entries, 0u);
}

// A call whose line goes down does nothing, and its answer never arrives whole, however many
// bytes the fault lets through: a whole "OK" would make the client record a change the
// service never made.
TEST_F(RefTest, ADroppedCallNeverAnswersOk) {
  Login();
  ASSERT_EQ(Status("UploadDir", {{"Path", "DEFAULT:\\Docs"}}), "OK");
  const std::string data = "hello world";
  ASSERT_EQ(Upload("DEFAULT:\\Docs\\a.txt", data), "OK");
  // Each call would change the file or the folder: new attributes, a permanent delete, a move to a
  // new name, or a move into the recycle bin.
  const std::pair<const char*, std::function<std::string()>> cases[] = {
      {"UpdateFile", [&] {
         return Status("UpdateFile", {{"Path", "DEFAULT:\\Docs\\a.txt"}, {"Size", "11"}, {"MD5", Md5(data)}, {"Attrs", "A-"}});
       }},
      {"DeleteFile", [&] {
         return Status("DeleteFile", {{"Path", "DEFAULT:\\Docs\\a.txt"}, {"Size", "11"}, {"MD5", Md5(data)}});
       }},
      {"CopyFile", [&] {
         return Status("CopyFile", {{"SrcPath", "DEFAULT:\\Docs\\a.txt"}, {"Size", "11"}, {"MD5", Md5(data)},
                                    {"TrgPath", "DEFAULT:\\moved.txt"}, {"TrgSize", "-1"}, {"TrgMD5", ""},
                                    {"MarkSrcDeleted", "1"}, {"TrgAttrs", "A"}});
       }},
      {"UpdateDir", [&] { return Status("UpdateDir", {{"Path", "DEFAULT:\\Docs"}, {"Attrs", "-"}}); }},
  };
  for (const auto& [op, call] : cases)
    for (int64_t bytes : {0, 20, 100000}) {
      SCOPED_TRACE(std::string(op) + " dropped after " + std::to_string(bytes) + " bytes");
      // The answer of the next call of op is cut after nothing, after 20 bytes or after 100000; in
      // no case may the client read OK.
      service->AddFault(op, TFault::Drop(bytes), 1);
      EXPECT_NE(call(), "OK");
    }
  // Nothing of it happened: the file is where it was, live, and can be deleted as it is.
  EXPECT_EQ(Status("DeleteFile", {{"Path", "DEFAULT:\\Docs\\a.txt"}, {"MD5", Md5(data)}, {"Size", "11"}}), "OK");
  EXPECT_EQ(Status("UploadDir", {{"Path", "DEFAULT:\\moved.txt"}}), "OK") << "no file took that name";
}

TEST_F(RefTest, ChunkedUploadResumeRestartAndSurvivingARestart) {
  Login();
  // 3 MiB with a pattern that repeats every 251 bytes, so a misplaced chunk changes the content.
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  std::string id;
  EXPECT_EQ(Chunk("DEFAULT:\\three.bin", data, 0, 1 << 20, id), "CONTINUE");
  ASSERT_FALSE(id.empty());
  // A connection dropped in the middle of the second chunk.
  service->AddFault("Upload", TFault::Drop(300000));
  EXPECT_EQ(Chunk("DEFAULT:\\three.bin", data, 1 << 20, 1 << 20, id), "DROPPED");
  // The service goes down and comes back: the upload resumes from the confirmed position.
  service.reset();
  StartService();
  EXPECT_EQ(Chunk("DEFAULT:\\three.bin", data, 2 << 20, 1 << 20, id), "RestartUpload") << "beyond what was received";
  std::string id2;
  // A new upload with an empty id sends its first two chunks, survives a restart and finishes with
  // the third, so its progress was stored.
  EXPECT_EQ(Chunk("DEFAULT:\\three.bin", data, 0, 1 << 20, id2), "CONTINUE");
  EXPECT_EQ(Chunk("DEFAULT:\\three.bin", data, 1 << 20, 1 << 20, id2), "CONTINUE");
  service.reset();
  StartService();
  EXPECT_EQ(Chunk("DEFAULT:\\three.bin", data, 2 << 20, 1 << 20, id2), "OK") << "resumed after a restart";
  // TFault::Status makes the next upload answer the given status, and TFault::Http makes it answer
  // the given HTTP code.
  service->AddFault("Upload", TFault::Status("RestartUpload"));
  std::string id3;
  EXPECT_EQ(Chunk("DEFAULT:\\other.bin", "abc", 0, 3, id3), "RestartUpload");
  service->AddFault("Upload", TFault::Http(500));
  int http = 0;
  Chunk("DEFAULT:\\other.bin", "abc", 0, 3, id3, &http);
  EXPECT_EQ(http, 500);
  EXPECT_EQ(Upload("DEFAULT:\\empty.txt", ""), "OK") << "an empty file is one chunk of length 0";

  // The download of the finished upload returns all 3 MiB unchanged.
  auto res = Client()->Get("/dnl.aspx?token=" + token + "&tbcu=" + Cu({{"BSI", bsi}, {"Path", "DEFAULT:\\three.bin"}}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, data);
}

TEST_F(RefTest, RangedDownloads) {
  Login();
  std::string data(5000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(Upload("DEFAULT:\\d.txt", data), "OK");
  std::string url = "/dnl.aspx?token=" + token + "&tbcu=" + Cu({{"BSI", bsi}, {"Path", "DEFAULT:\\d.txt"}});
  // HEAD announces the full length and support for byte ranges without sending a body.
  auto head = Client()->Head(url);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Length"), "5000");
  EXPECT_EQ(head->get_header_value("Accept-Ranges"), "bytes");
  // An open-ended range from 1000 answers 206 with the last 4000 bytes.
  auto part = Client()->Get(url, {{"Range", "bytes=1000-"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, data.substr(1000));
  auto missing = Client()->Get("/dnl.aspx?token=" + token + "&tbcu=" + Cu({{"BSI", bsi}, {"Path", "DEFAULT:\\no.txt"}}));
  EXPECT_EQ(missing->status, 404);
  // An unknown token is refused with 403 rather than 404.
  auto badToken = Client()->Get("/dnl.aspx?token=nope&tbcu=" + Cu({{"BSI", bsi}, {"Path", "DEFAULT:\\d.txt"}}));
  EXPECT_EQ(badToken->status, 403);
  // A download cut after 2000 bytes must not look complete: either there is no answer or fewer
  // than 5000 bytes arrive.
  service->AddFault("Download", TFault::Drop(2000));
  auto dropped = Client()->Get(url);
  EXPECT_TRUE(!dropped || dropped->body.size() < data.size());
}

TEST_F(RefTest, ListingsFullDifferenceAndFolder) {
  Login();
  ASSERT_EQ(Status("UploadDir", {{"Path", "DEFAULT:\\Docs"}}), "OK");
  // The name is sent in the listing's own ?XX form and must appear in the listing unchanged.
  ASSERT_EQ(Upload("DEFAULT:\\Docs\\a?3Fb.txt", "abc"), "OK");
  ASSERT_EQ(Upload("DEFAULT:\\top.txt", "t"), "OK");
  httplib::Headers h;
  std::string full = Listing("TXT", "DEFAULT:\\", true, "UNKNOWN", "-1", &h);
  EXPECT_NE(full.find("[FOLDERS]\r\n"), std::string::npos);
  // The root appears as DEFAULT:, preceded by a field of 0.
  EXPECT_NE(full.find("\t0\tDEFAULT:\r\n"), std::string::npos) << full;
  EXPECT_NE(full.find("\tDocs\r\n"), std::string::npos);
  // A file line carries the size, MD5, attributes, and the CDate and MDate that Chunk sent,
  // separated by tabs.
  EXPECT_NE(full.find("3\t" + Md5("abc") + "\tAI\t20240101 1:00:00\t20240102 2:00:00\t"), std::string::npos) << full;
  EXPECT_NE(full.find("\ta?3Fb.txt\r\n"), std::string::npos);
  // Every listing ends with the [END] line, seven characters including its CRLF.
  EXPECT_EQ(full.substr(full.size() - 7), "[END]\r\n");
  // Header names are compared without regard to case, whatever spelling the service uses.
  auto header = [&](const char* n) {
    for (auto& [k, v] : h) if (SameTextAscii(k, n)) return v;
    return std::string();
  };
  EXPECT_NE(header("Content-Type").find("X-QMB/BackupContentTxt"), std::string::npos);
  EXPECT_EQ(header("X-QMB-Token"), token);
  // The timestamp and change counter of this listing; sent back later, they ask for what changed
  // since.
  std::string stamp = header("X-VL-TimeStamp"), counter = header("X-VL-ChangeCounter");
  ASSERT_FALSE(stamp.empty());

  // Nothing changed: an empty difference listing.
  std::string diff = Listing("DIFFTXT", "DEFAULT:\\", true, stamp, counter, &h);
  EXPECT_NE(diff.find("\tDocs\r\n"), std::string::npos) << "every folder is named";
  // With nothing changed, the file section is empty.
  EXPECT_EQ(diff.substr(diff.find("[FILES]")), "[FILES]\r\n[END]\r\n") << "no file changed";
  EXPECT_NE(header("Content-Type").find("X-QMB/BackupContentDiff"), std::string::npos);
  ASSERT_EQ(Upload("DEFAULT:\\Docs\\new.txt", "new"), "OK");
  diff = Listing("DIFFTXT", "DEFAULT:\\", true, stamp, counter, &h);
  EXPECT_NE(diff.find("\tnew.txt\r\n"), std::string::npos);
  // A changed file brings its parent folders into the difference, while top.txt, unchanged, stays
  // out.
  EXPECT_NE(diff.find("\tDocs\r\n"), std::string::npos) << "parents come along";
  EXPECT_EQ(diff.find("top.txt"), std::string::npos);
  // A file removed for good leaves nothing to name: a client that knew it gets a whole listing,
  // one that listed after the removal a difference again.
  const std::string before = header("X-VL-ChangeCounter");
  ASSERT_EQ(Status("DeleteFile", {{"Path", "DEFAULT:\\top.txt"}, {"MD5", Md5("t")}, {"Size", "1"}}), "OK");
  // That counter predates a permanent removal, which a difference cannot express, so a full
  // listing comes back, without top.txt.
  std::string whole = Listing("DIFFTXT", "DEFAULT:\\", true, stamp, before, &h);
  EXPECT_NE(header("Content-Type").find("X-QMB/BackupContentTxt"), std::string::npos);
  EXPECT_EQ(whole.find("top.txt"), std::string::npos);
  EXPECT_NE(whole.find("new.txt"), std::string::npos);
  // With the counter given after the removal, a difference is possible again.
  Listing("DIFFTXT", "DEFAULT:\\", true, stamp, header("X-VL-ChangeCounter"), &h);
  EXPECT_NE(header("Content-Type").find("X-QMB/BackupContentDiff"), std::string::npos);
  // A reset storage answers a full listing even to a difference request.
  service->ResetTimeStamp("user@example.com");
  std::string after = Listing("DIFFTXT", "DEFAULT:\\", true, stamp, counter, &h);
  EXPECT_NE(header("Content-Type").find("X-QMB/BackupContentTxt"), std::string::npos);
  EXPECT_NE(header("X-VL-TimeStamp"), stamp);
  // A folder listing names the folder's own children only.
  std::string folder = Listing("TXT", "DEFAULT:\\Docs", false);
  EXPECT_NE(folder.find("new.txt"), std::string::npos);
  EXPECT_EQ(folder.find("top.txt"), std::string::npos);
  service->ExpireTokens();
  // An expired token gets the bare status line from the listing route.
  EXPECT_EQ(Listing("TXT", "DEFAULT:\\", true), "Expired\r\n");
}

TEST_F(RefTest, TwoClientsChangeTheSameStorage) {
  // The second Login with the same address goes through Auth and yields a second token; both
  // threads use the bsi of that second Login.
  Login();
  std::string first = token;
  Login();
  std::string second = token;
  std::vector<std::thread> pool;
  std::atomic<int> ok{0};
  for (int c = 0; c < 2; ++c)
    pool.emplace_back([&, c] {
      for (int i = 0; i < 20; ++i) {
        std::string cu = Cu({{"BSI", bsi}, {"Path", "DEFAULT:\\c" + std::to_string(c) + "_" + std::to_string(i)}});
        auto res = Client()->Get("/api/client.asmx/UploadDir?token=" + (c ? second : first) + "&cu=" + cu);
        // The status is looked for in the raw body instead of through Call.
        ok += res && res->body.find("Status=\"OK\"") != std::string::npos;
      }
    });
  for (auto& t : pool) t.join();
  EXPECT_EQ(ok.load(), 40);
  std::string full = Listing("TXT", "DEFAULT:\\", true);
  EXPECT_NE(full.find("\tc0_19\r\n"), std::string::npos);
  EXPECT_NE(full.find("\tc1_19\r\n"), std::string::npos);
}

// ---- names ----

struct NameCase {
  const char* test;
  std::string name;
};

class RefNameTest : public RefTest, public ::testing::WithParamInterface<NameCase> {};

// A name the listing cannot carry must be refused by UploadDir, by an upload and as a copy target
// alike.
TEST_P(RefNameTest, NamesTheClientCannotCarryAreRefused) {
  Login();
  const std::string path = "DEFAULT:\\" + GetParam().name;
  ASSERT_EQ(Upload("DEFAULT:\\src.txt", "s"), "OK");
  EXPECT_EQ(Status("UploadDir", {{"Path", HTMLEscape(path)}}), "InvalidCall");
  EXPECT_EQ(Upload(path, "data"), "InvalidCall");
  EXPECT_EQ(Status("CopyFile", {{"SrcPath", "DEFAULT:\\src.txt"}, {"Size", "1"}, {"MD5", Md5("s")},
                                {"TrgPath", HTMLEscape(path)}, {"TrgSize", "-1"}, {"TrgMD5", ""}, {"MarkSrcDeleted", "0"}}),
            "InvalidCall");
  std::string full = Listing("TXT", "DEFAULT:\\", true);
  // "src.txt\r\n[END]\r\n" is 16 characters long, so src.txt must be the last line before [END].
  EXPECT_EQ(full.find("src.txt\r\n[END]\r\n"), full.size() - 16) << "nothing was added: " << full;
}

// Each name would break a listing line or its ?XX escaping: separators, a forged [END], a terminal
// escape, DEL, escapes that decode to '.', '..' or '\', an invalid escape, and a '?' with nothing
// after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefNameTest,
    ::testing::Values(NameCase{"Tab", "a\tb"}, NameCase{"CarriageReturn", "a\rb"},
                      NameCase{"LineBreakAndEnd", "x\r\n[END]"}, NameCase{"TerminalEscape", "\x1b[31mred"},
                      NameCase{"Delete", "a\x7f"}, NameCase{"DecodesToDot", "?2E"}, NameCase{"DecodesToDotDot", "?2E?2E"},
                      NameCase{"DecodesToASeparator", "a?5Cb"}, NameCase{"DecodesToAnotherName", "x?zz"},
                      NameCase{"TrailingEscapeMark", "a?"}),
    [](const auto& info) { return std::string(info.param.test); });

// The folder is written straight through the store, without the name check that the calls apply.
TEST_F(RefTest, AStoredNameWithControlCharactersCannotBreakTheListing) {
  Login();
  // As a data folder from before names were checked may hold it.
  TItem f;
  f.storageId = std::stoll(bsi);
  f.parentId = service->Store().RootOf(f.storageId);
  f.isFolder = true;
  f.name = "in\tside\r\n[END]";
  service->Store().Save(f);
  ASSERT_EQ(Upload("DEFAULT:\\after.txt", "a"), "OK");
  std::string full = Listing("TXT", "DEFAULT:\\", true);
  // The listing escapes the control characters as ?09, ?0D and ?0A, which keeps the name on one
  // line.
  EXPECT_NE(full.find("\tin?09side?0D?0A[END]\r\n"), std::string::npos) << full;
  std::vector<std::string> lines;
  // Splits at CRLF; the loop stops exactly at the end because the listing ends in CRLF.
  for (size_t at = 0; at < full.size(); at = full.find("\r\n", at) + 2) lines.push_back(full.substr(at, full.find("\r\n", at) - at));
  ASSERT_EQ(std::count(lines.begin(), lines.end(), "[END]"), 1) << full;
  EXPECT_EQ(lines.back(), "[END]");
  bool inFiles = false;
  for (const auto& line : lines) {
    if (line == "[FOLDERS]" || line == "[END]") continue;
    // Folder lines have four tabs (five fields) and file lines seven (eight fields); a stray tab
    // in a name would add one.
    if (line == "[FILES]") inFiles = true;
    else EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), inFiles ? 7 : 4) << line;
  }
}

// ---- versions ----

// Two computers know "one"; the second uploads "two" over it; then the first, still knowing
// "one", acts on the file.
struct VersionCase {
  // act runs as the first computer, which still knows "one". status is what it must answer, and
  // content is what the download gives afterwards, "<404>" when the file is gone.
  const char* test;
  std::function<std::string(RefTest&)> act;
  std::string status;
  std::string content;  // what the file holds afterwards
};

class RefVersionTest : public RefTest, public ::testing::WithParamInterface<VersionCase> {
 public:
  // Copies g.txt over f.txt, naming the target version the caller expects to find there.
  std::string Copy(const std::string& trgMd5, const std::string& trgSize) {
    return Status("CopyFile", {{"SrcPath", "DEFAULT:\\g.txt"}, {"Size", "1"}, {"MD5", Md5("g")}, {"TrgPath", "DEFAULT:\\f.txt"},
                               {"TrgSize", trgSize}, {"TrgMD5", trgMd5}, {"MarkSrcDeleted", "0"}});
  }
  // Uploads f.txt, naming the previous version by PrevSize and PrevMD5.
  std::string Prev(const std::string& data, const std::string& prev) {
    return Upload("DEFAULT:\\f.txt", data, {{"PrevSize", std::to_string(prev.size())}, {"PrevMD5", Md5(prev)}});
  }
};

TEST_P(RefVersionTest, AChangeNamesTheVersionItReplaces) {
  Login();
  const std::string first = token;
  ASSERT_EQ(Upload("DEFAULT:\\f.txt", "one"), "OK");
  ASSERT_EQ(Upload("DEFAULT:\\g.txt", "g"), "OK");
  // A second Login gives a second token for the same account, standing for the second computer.
  Login();  // the second computer
  ASSERT_EQ(Prev("two", "one"), "OK");
  // Back to the first computer's token.
  token = first;
  EXPECT_EQ(GetParam().act(*this), GetParam().status);
  EXPECT_EQ(Fetch("DEFAULT:\\f.txt"), GetParam().content);
}

// A change that names an older version, or names none while a file exists, conflicts and leaves
// "two". Naming the current version goes through. A copy that names no target keeps the file and
// renames the copy.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefVersionTest,
    ::testing::Values(
        VersionCase{"UploadOverANewerVersion", [](RefTest& t) { return static_cast<RefVersionTest&>(t).Prev("three", "one"); },
                    "VersionConflict", "two"},
        VersionCase{"UploadNamingNoVersion", [](RefTest& t) { return t.Upload("DEFAULT:\\f.txt", "three"); },
                    "VersionConflict", "two"},
        VersionCase{"UploadNamingTheCurrentVersion",
                    [](RefTest& t) { return static_cast<RefVersionTest&>(t).Prev("three", "two"); }, "OK", "three"},
        VersionCase{"DeleteOfTheOlderVersion",
                    [](RefTest& t) { return t.Status("DeleteFile", {{"Path", "DEFAULT:\\f.txt"}, {"MD5", Md5("one")}, {"Size", "3"}}); },
                    "VersionConflict", "two"},
        VersionCase{"DeleteOfTheCurrentVersion",
                    [](RefTest& t) { return t.Status("DeleteFile", {{"Path", "DEFAULT:\\f.txt"}, {"MD5", Md5("two")}, {"Size", "3"}}); },
                    "OK", "<404>"},
        VersionCase{"CopyOverANewerVersion", [](RefTest& t) { return static_cast<RefVersionTest&>(t).Copy(Md5("one"), "3"); },
                    "VersionConflict", "two"},
        VersionCase{"CopyOverTheCurrentVersion", [](RefTest& t) { return static_cast<RefVersionTest&>(t).Copy(Md5("two"), "3"); },
                    "OK", "g"},
        VersionCase{"CopyNamingNoTarget", [](RefTest& t) { return static_cast<RefVersionTest&>(t).Copy("", "-1"); },
                    "OkWithRename", "two"}),
    [](const auto& info) { return std::string(info.param.test); });

// ---- deletes ----

TEST_F(RefTest, DeleteDirIsPermanentAndTheDifferenceListingShowsIt) {
  Login();
  ASSERT_EQ(Status("UploadDir", {{"Path", "DEFAULT:\\Docs"}}), "OK");
  ASSERT_EQ(Status("UploadDir", {{"Path", "DEFAULT:\\Docs\\Sub"}}), "OK");
  ASSERT_EQ(Upload("DEFAULT:\\Docs\\Sub\\f.txt", "ffff"), "OK");
  // Attrs "-A" puts f.txt into the recycle bin while Sub stays live.
  ASSERT_EQ(Status("UpdateFile", {{"Path", "DEFAULT:\\Docs\\Sub\\f.txt"}, {"Size", "4"}, {"MD5", Md5("ffff")}, {"Attrs", "-A"}}), "OK");
  EXPECT_EQ(Status("DeleteDir", {{"Path", "DEFAULT:\\Docs"}}), "NotEmpty") << "Sub is live";
  // Marking a folder deleted marks what is in it; a file brought back alone stays live.
  ASSERT_EQ(Upload("DEFAULT:\\Docs\\Sub\\live.txt", "l"), "OK");
  // Marking Sub deleted marks live.txt as well; setting live.txt's attributes back to "A" restores
  // it alone.
  ASSERT_EQ(Status("UpdateDir", {{"Path", "DEFAULT:\\Docs\\Sub"}, {"Attrs", "-"}}), "OK");
  ASSERT_EQ(Status("UpdateFile", {{"Path", "DEFAULT:\\Docs\\Sub\\live.txt"}, {"Size", "1"}, {"MD5", Md5("l")}, {"Attrs", "A"}}), "OK");
  EXPECT_EQ(Status("DeleteDir", {{"Path", "DEFAULT:\\Docs"}}), "NotEmpty") << "a live file below a deleted folder";
  // live.txt is removed for good, which leaves only deleted content under Docs.
  ASSERT_EQ(Status("DeleteFile", {{"Path", "DEFAULT:\\Docs\\Sub\\live.txt"}, {"MD5", Md5("l")}, {"Size", "1"}}), "OK");

  httplib::Headers h;
  Listing("TXT", "DEFAULT:\\", true, "UNKNOWN", "-1", &h);
  auto header = [&](const char* n) {
    for (auto& [k, v] : h) if (SameTextAscii(k, n)) return v;
    return std::string();
  };
  std::string stamp = header("X-VL-TimeStamp"), counter = header("X-VL-ChangeCounter");
  // The deleted f.txt still counts its 4 bytes until the folder is removed.
  EXPECT_EQ(Backup()["Used"], "4");
  EXPECT_EQ(Status("DeleteDir", {{"Path", "DEFAULT:\\Docs"}}), "OK");
  EXPECT_EQ(Backup()["Used"], "0") << "a removal gives its space back";
  EXPECT_EQ(Status("UploadDir", {{"Path", "DEFAULT:\\Docs\\Sub"}}), "FolderNotFound") << "it does not come back";
  EXPECT_EQ(Status("DeleteDir", {{"Path", "DEFAULT:\\Docs"}}), "FolderNotFound");
  std::string diff = Listing("DIFFTXT", "DEFAULT:\\", true, stamp, counter, &h);
  EXPECT_NE(header("Content-Type").find("X-QMB/BackupContentDiff"), std::string::npos);
  // A folder missing from a difference listing is gone as far as the client is concerned.
  EXPECT_EQ(diff.find("\tDocs\r\n"), std::string::npos) << "a folder a difference listing leaves out is gone: " << diff;
  EXPECT_EQ(diff.find("Sub"), std::string::npos);
  // The content folder must be empty once the only stored file went with Docs.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "data/content"), {}), 0) << "contents removed";
}

TEST_F(RefTest, UploadDirBringsBackAFolderFromTheRecycleBin) {
  Login();
  ASSERT_EQ(Status("UploadDir", {{"Path", "DEFAULT:\\R"}, {"Attrs", "I"}}), "OK");
  ASSERT_EQ(Status("UpdateDir", {{"Path", "DEFAULT:\\R"}, {"Attrs", "-I"}}), "OK");
  // The attribute letters of R's line in a full listing.
  auto attrs = [&] {
    std::string full = Listing("TXT", "DEFAULT:\\", true);
    size_t end = full.find("\tR\r\n"), begin = full.rfind("\r\n", end) + 2;
    std::string line = full.substr(begin, end - begin);
    return line.substr(line.find('\t') + 1, line.find('\t', line.find('\t') + 1) - line.find('\t') - 1);
  };
  ASSERT_NE(attrs().find('-'), std::string::npos);
  // UploadDir on a deleted folder restores it and takes the new attributes in full, dropping the
  // '-'.
  EXPECT_EQ(Status("UploadDir", {{"Path", "DEFAULT:\\R"}, {"Attrs", "HI"}, {"CDate", "20240105 3:00:00"}}), "OK");
  EXPECT_EQ(attrs(), "HI");
  EXPECT_EQ(Upload("DEFAULT:\\R\\in.txt", "i"), "OK") << "no longer a deleted parent";
}

// A new version written over the name of a file in the recycle bin, by either way of writing
// one: the deleted version may be the last copy of its content, so it stays restorable beside
// the new one, each under a name of its own.
TEST_F(RefTest, AFileWrittenOverANameInTheRecycleBinLeavesThatVersionThere) {
  Login();
  using TWrite = std::function<std::string(RefTest&, const std::string& path, const std::string& data)>;
  // The two ways of writing a file: an upload, and a copy from a source that is first uploaded
  // under a name built from the content.
  const std::vector<std::pair<std::string, TWrite>> ways = {
      {"upload", [](RefTest& t, const std::string& path, const std::string& data) { return t.Upload(path, data); }},
      {"copy",
       [](RefTest& t, const std::string& path, const std::string& data) {
         const std::string src = "DEFAULT:\\" + data + ".src";
         EXPECT_EQ(t.Upload(src, data), "OK");
         return t.Status("CopyFile", {{"SrcPath", src}, {"Size", std::to_string(data.size())},
                                      {"MD5", Md5(data)}, {"TrgPath", path}, {"TrgSize", "-1"}, {"TrgMD5", ""},
                                      {"MarkSrcDeleted", "0"}, {"TrgAttrs", "A"}});
       }},
  };
  for (const auto& [way, write] : ways) {
    SCOPED_TRACE(way);
    const std::string path = "DEFAULT:\\" + way + ".txt";
    ASSERT_EQ(Upload(path, way + " 0"), "OK");
    for (int i = 1; i <= 2; ++i) {
      // Round i writes "<way> i" over "<way> i-1" in the recycle bin, and the old version moves to
      // "<path>.~i"; for example, upload.txt.~1 holds "upload 0".
      const std::string before = way + " " + std::to_string(i - 1), now = way + " " + std::to_string(i);
      // The current version is marked deleted first, named by its size and MD5.
      ASSERT_EQ(Status("UpdateFile", {{"Path", path}, {"Size", std::to_string(before.size())}, {"MD5", Md5(before)},
                                      {"Attrs", "-A"}}), "OK");
      EXPECT_EQ(write(*this, path, now), "OK");
      EXPECT_EQ(Fetch(path), now);
      EXPECT_EQ(Fetch(path + ".~" + std::to_string(i)), before);
    }
    // The listing names each version once, the set-aside ones as deleted.
    const std::string full = Listing("TXT", "DEFAULT:\\", true);
    auto line = [&](const std::string& name) {
      const size_t end = full.find("\t" + name + "\r\n"), begin = full.rfind("\r\n", end) + 2;
      return end == std::string::npos ? std::string("<none>") : full.substr(begin, end - begin);
    };
    for (int i = 0; i <= 2; ++i) {
      // i = 0 and 1 look under .~1 and .~2, and i = 2 under the plain name; only the set-aside
      // versions carry '-'.
      const std::string name = way + ".txt" + (i == 2 ? "" : ".~" + std::to_string(i + 1));
      const std::string l = line(name);
      EXPECT_NE(l.find(Md5(way + " " + std::to_string(i))), std::string::npos) << name << ": " << l;
      EXPECT_EQ(l.find('-') != std::string::npos, i < 2) << name << ": " << l;
    }
  }
}

// ---- quota ----

TEST_F(RefTest, EveryWayOfAddingContentCountsAgainstTheQuota) {
  Login();
  int64_t user = service->Store().UserByEmail("user@example.com");
  // Quota of 1000. The 400-byte file still counts after it goes into the recycle bin.
  service->Store().SetQuota(user, 1000);
  ASSERT_EQ(Upload("DEFAULT:\\a.bin", std::string(400, 'a')), "OK");
  ASSERT_EQ(Status("UpdateFile", {{"Path", "DEFAULT:\\a.bin"}, {"Size", "400"}, {"MD5", Md5(std::string(400, 'a'))}, {"Attrs", "-A"}}), "OK");
  // Moves of a file already in the recycle bin: each leaves the source there and adds a copy.
  std::vector<std::string> moves;
  // The first move adds 400, making 800; each further move would reach 1200 and is refused.
  for (int i = 0; i < 4; ++i)
    moves.push_back(Status("CopyFile", {{"SrcPath", "DEFAULT:\\a.bin"}, {"Size", "400"}, {"MD5", Md5(std::string(400, 'a'))},
                                        {"TrgPath", "DEFAULT:\\m" + std::to_string(i)}, {"TrgSize", "-1"}, {"TrgMD5", ""},
                                        {"MarkSrcDeleted", "1"}}));
  EXPECT_EQ(moves, (std::vector<std::string>{"OK", "LimitReached", "LimitReached", "LimitReached"}));
  EXPECT_EQ(Backup()["Used"], "800");

  // An unfinished upload holds its whole size.
  std::string big(150, 'b'), id;
  // After 50 of 150 bytes, the unfinished upload already counts its whole 150: 800 + 150 = 950.
  EXPECT_EQ(Chunk("DEFAULT:\\big.bin", big, 0, 50, id), "CONTINUE");
  EXPECT_EQ(Backup()["Used"], "950");
  std::string other;
  // A 60-byte file would make 1010, past the quota.
  EXPECT_EQ(Chunk("DEFAULT:\\c.bin", std::string(60, 'c'), 0, 60, other), "LimitReached");
  // The store keeps the files' share as a running sum: it agrees with one read afresh.
  EXPECT_EQ(service->Store().Used(user), ref::TRefStore(dir.path() + "data").Used(user));
}

TEST_F(RefTest, UnfinishedUploadsExpireWithTheirFiles) {
  Login();
  TDateTime now = NowUtc();
  // The store's clock reads now by reference, so the test moves time on by changing it; the unit
  // is days.
  service->Store().SetClock([&] { return now; });
  std::string data(300, 'x'), id;
  ASSERT_EQ(Chunk("DEFAULT:\\x.bin", data, 0, 100, id), "CONTINUE");
  // Counts the entries in the uploads folder, one for each unfinished upload.
  auto parts = [&] { return std::distance(std::filesystem::directory_iterator(dir / "data/uploads"), {}); };
  EXPECT_EQ(parts(), 1);
  now += 0.9;  // days: not yet
  EXPECT_EQ(Upload("DEFAULT:\\y.bin", "y"), "OK");
  EXPECT_EQ(parts(), 1);
  // After 2.0 days in all, the partial file is gone, as seen after an unrelated upload; the limit
  // lies between 0.9 and 2.0 days.
  now += 1.1;
  EXPECT_EQ(Upload("DEFAULT:\\z.bin", "z"), "OK");
  EXPECT_EQ(parts(), 0) << "the partial file went with the upload";
  // Only y.bin and z.bin remain counted, 2 bytes, so the 300 bytes held for x.bin were released.
  EXPECT_EQ(Backup()["Used"], "2");
  // The expired id can no longer be resumed.
  EXPECT_EQ(Chunk("DEFAULT:\\x.bin", data, 100, 100, id), "RestartUpload");
}

// ---- ranges ----

struct RangeCase {
  const char* test;
  std::string range;
  int status;
  size_t from, length;       // of the 5000 bytes, for 206
  std::string contentRange;
};

class RefRangeTest : public RefTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(RefRangeTest, OneRangeIsAnsweredOrRefused) {
  Login();
  std::string data(5000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(Upload("DEFAULT:\\d.txt", data), "OK");
  auto res = Client()->Get("/dnl.aspx?token=" + token + "&tbcu=" + Cu({{"BSI", bsi}, {"Path", "DEFAULT:\\d.txt"}}),
                           {{"Range", GetParam().range}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, GetParam().status);
  EXPECT_EQ(res->get_header_value("Content-Range"), GetParam().contentRange);
  // Content-Length must match the body that was sent, also on a 416 with an empty body.
  EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(res->body.size()));
  if (GetParam().status == 206) EXPECT_EQ(res->body, data.substr(GetParam().from, GetParam().length));
  else EXPECT_EQ(res->body, "");
}

// 480 adjacent ten-byte ranges, from 0-9 to 4790-4799; only the first is answered.
std::string ManyRanges() {
  std::string r = "bytes=0-9";
  for (int i = 1; i < 480; ++i) r += "," + std::to_string(i * 10) + "-" + std::to_string(i * 10 + 9);
  return r;
}

// A suffix range of 100 gives bytes 4900-4999, and an end past the file is clipped to 4999. A
// start at 5000 or later lies beyond the last byte, 4999, and is refused with 416.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefRangeTest,
    ::testing::Values(RangeCase{"FromAnOffset", "bytes=1000-", 206, 1000, 4000, "bytes 1000-4999/5000"},
                      RangeCase{"TheLastBytes", "bytes=-100", 206, 4900, 100, "bytes 4900-4999/5000"},
                      RangeCase{"EndPastTheEnd", "bytes=4990-9999", 206, 4990, 10, "bytes 4990-4999/5000"},
                      RangeCase{"StartPastTheEnd", "bytes=6000-", 416, 0, 0, "bytes */5000"},
                      RangeCase{"StartAtTheEnd", "bytes=5000-5000", 416, 0, 0, "bytes */5000"},
                      RangeCase{"ManyRangesAnswerTheFirst", ManyRanges(), 206, 0, 10, "bytes 0-9/5000"}),
    [](const auto& info) { return std::string(info.param.test); });

// ---- uploads of other accounts ----

TEST_F(RefTest, AnotherAccountsUploadIdLeavesThatUploadAlone) {
  Login("first@example.com");
  const std::string firstToken = token, firstBsi = bsi;
  std::string data(200, 'f'), id;
  ASSERT_EQ(Chunk("DEFAULT:\\f.bin", data, 0, 100, id), "CONTINUE");
  Login("second@example.com");
  std::string taken = id;
  // The second account presents the first account's upload id at offset 0 and gets an upload of
  // its own instead.
  EXPECT_EQ(Chunk("DEFAULT:\\f.bin", data, 0, 100, taken), "CONTINUE");
  EXPECT_NE(taken, id) << "an upload of its own";
  // taken is reset to the first account's id inside the call; resuming it at offset 100 is refused
  // for the second account.
  EXPECT_EQ(Chunk("DEFAULT:\\f.bin", data, 100, 100, taken = id), "RestartUpload") << "not the second's to resume";
  token = firstToken;
  bsi = firstBsi;
  EXPECT_EQ(Chunk("DEFAULT:\\f.bin", data, 100, 100, id), "OK") << "the first upload goes on";
}

// ---- log ----

class RefLogTest : public RefTest {
 protected:
  // The service logs from its own threads, so lines is filled under lock and read under it.
  std::mutex lock;
  std::vector<std::string> lines;  // guarded by lock
  void Configure(TRefConfig& c) override {
    c.log = [this](const std::string& line) {
      std::lock_guard guard(lock);
      lines.push_back(line);
    };
  }
};

TEST_F(RefLogTest, LoggedPathsCarryNoControlCharacters) {
  // The path carries an encoded LF, CR and ESC, a two-byte C1 control and a lone 0xFF.
  auto res = Client()->Get("/api/%0Afake%20line%0D%1B[31mred%C2%9B%FF");
  ASSERT_TRUE(res);
  std::string line;
  // The log line may be written after the answer arrives, so the test polls for it.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard guard(lock);
    for (const auto& l : lines)
      if (l.find("fake") != std::string::npos) line = l;
    return !line.empty();
  }));
  // Each control or non-ASCII byte appears as a lowercase \x escape, %20 as a plain space, and the
  // line ends with the 404 status.
  EXPECT_EQ(line, "refservice: GET /api/\\x0afake line\\x0d\\x1b[31mred\\xc2\\x9b\\xff 404");
}

// ---- the gate: heads, bodies and slow peers ----

// Over plain HTTP, so that the test can send exactly the bytes it means.
class RefGateTest : public RefTest {
 protected:
  // A head must arrive within 500 ms.
  void Configure(TRefConfig& c) override {
    c.plainHttp = true;
    c.headTimeoutMs = 500;
  }
  // A raw TCP connection with 10-second send and receive timeouts, so a blocked call returns
  // instead of hanging the test.
  int Connect() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(service->Port()));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  // Sends up to `total` bytes (the head, then filler), stopping when the service stops taking
  // them; answers the bytes sent.
  size_t Push(int fd, const std::string& head, size_t total, char filler) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process.
    size_t sent = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0 ? head.size() : 0;
    std::string block(64 << 10, filler);
    // Stops at total, or when send fails or times out because the service quit reading.
    while (sent < total) {
      ssize_t n = ::send(fd, block.data(), std::min(block.size(), total - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    return sent;
  }
  std::string Answer(int fd) {
    std::string out;
    char buf[4096];
    // Reads until the service closes the connection or the receive timeout ends recv.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

struct HeadCase {
  const char* test;
  std::string head;
  char filler;
  std::string status;
};

class RefHeadTest : public RefGateTest, public ::testing::WithParamInterface<HeadCase> {};

TEST_P(RefHeadTest, AnEndlessHeadIsRefusedEarly) {
  int fd = Connect();
  // 64 MiB is offered, but the service must stop taking bytes before 16 MiB.
  size_t sent = Push(fd, GetParam().head, 64 << 20, GetParam().filler);
  EXPECT_LT(sent, 16u << 20) << "the service stopped reading";
  // The first 12 characters are the status line up to and including the code.
  EXPECT_EQ(Answer(fd).substr(0, 12), GetParam().status);
  ::close(fd);
}

// 200000 short header lines, each ended properly, make about 1.6 MB of head.
std::string ManyHeaders() {
  std::string h = "GET /api/client.asmx/GetXML HTTP/1.1\r\n";
  for (int i = 0; i < 200000; ++i) h += "X-A: b\r\n";
  return h;
}

// A request line without an end is refused with 414, and a header line without an end or too many
// header lines with 431. An upload body without a token and a body sent to an unknown route are
// answered with 200 and 404, and the service must stop reading before 16 MiB of the 64 MiB
// offered.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefHeadTest,
    ::testing::Values(HeadCase{"RequestLineWithoutEnd", "GET /", 'a', "HTTP/1.1 414"},
                      HeadCase{"HeaderLineWithoutEnd", "GET / HTTP/1.1\r\nX-A: ", 'a', "HTTP/1.1 431"},
                      HeadCase{"ManyHeaderLines", ManyHeaders(), '\n', "HTTP/1.1 431"},
                      HeadCase{"ChunkedBodyWithoutToken",
                               "POST /api/upl.svc HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Type: multipart/related; "
                               "boundary=\"b\"\r\n\r\n100000\r\n--b\r\n\r\n<s:Envelope><h:CU>x</h:CU></s:Envelope>\r\n--b\r\n",
                               'z', "HTTP/1.1 200"},
                      HeadCase{"BodyToARouteWithoutOne", "POST /nowhere HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n",
                               'z', "HTTP/1.1 404"}),
    [](const auto& info) { return std::string(info.param.test); });

TEST_F(RefGateTest, AHeadThatTricklesInIsCutOff) {
  int fd = Connect();
  ASSERT_GT(::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 0);
  // Keeps adding a header line until send fails, which happens once the service has closed the
  // connection. The comma expression yields after each successful send and reports false.
  bool cut = WaitFor([&] { return ::send(fd, "X-A: b\r\n", 8, MSG_NOSIGNAL) < 0 || (std::this_thread::yield(), false); }, 10s);
  EXPECT_TRUE(cut);
  ::close(fd);
}

TEST_F(RefGateTest, IdlePeersDoNotHoldTheWorkers) {
  Login();  // answered through the same gate
  std::vector<int> idle;
  // 32 connections that send nothing.
  for (int i = 0; i < 32; ++i) idle.push_back(Connect());
  // A new client must still be answered within its 5-second timeout.
  httplib::Client c("127.0.0.1", service->Port());
  c.set_read_timeout(5, 0);
  auto res = c.Get("/api/client.asmx/GetXML");
  ASSERT_TRUE(res) << "answered while 32 peers say nothing";
  EXPECT_EQ(res->status, 200);
  for (int fd : idle) ::close(fd);
}

TEST_F(RefGateTest, DownloadsAnswerTheReasonPhrasesTheClientReads) {
  Login();
  // The exact reason phrases are compared, not just the codes; a name with a tab gets 400.
  for (const auto& [path, line] : {std::pair{"DEFAULT:\\missing.txt", "HTTP/1.1 404 Not found\r\n"},
                                   std::pair{"DEFAULT:\\a\tb", "HTTP/1.1 400 Bad TBCU_Path\r\n"}}) {
    int fd = Connect();
    // Connection: close lets Answer read through to the end.
    std::string req = "GET /dnl.aspx?token=" + token + "&tbcu=" + Cu({{"BSI", bsi}, {"Path", path}}) +
                      " HTTP/1.1\r\nConnection: close\r\n\r\n";
    ASSERT_GT(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), 0);
    EXPECT_EQ(Answer(fd).substr(0, std::string(line).size()), line);
    ::close(fd);
  }
}

// ---- admin hooks ----

struct HookCase {
  const char* test;
  std::string query;  // after /admin/
  int http;
  // Whether the hook did its work, given the storage's check before it.
  std::function<bool(RefTest&, std::map<std::string, std::string>&)> done;
};

class RefAdminTest : public RefTest, public ::testing::WithParamInterface<HookCase> {
 protected:
  // The admin hooks take this secret as a query parameter.
  void Configure(TRefConfig& c) override { c.adminSecret = "s3cret"; }
};

TEST_P(RefAdminTest, EveryHookAnswersItsRoute) {
  Login();
  auto before = Backup();
  auto res = Client()->Get("/admin/" + GetParam().query);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, GetParam().http);
  EXPECT_TRUE(GetParam().done(*this, before));
}

// Each hook's effect is checked through client calls: expiry, a new timestamp, an injected status.
// A wrong secret gets 403 and an unknown hook 404, and both leave the session working.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefAdminTest,
    ::testing::Values(
        HookCase{"ExpireTokens", "expire-tokens?secret=s3cret", 200,
                 [](RefTest& t, auto&) { return t.Backup()["Status"] == "Expired"; }},
        HookCase{"ResetTimeStamp", "reset-timestamp?secret=s3cret&email=user%40example.com", 200,
                 [](RefTest& t, auto& before) { return t.Backup()["BackupSet.TimeStamp"] != before["BackupSet.TimeStamp"]; }},
        HookCase{"Fault", "fault?secret=s3cret&kind=UploadDir&status=TemporarilyDown", 200,
                 [](RefTest& t, auto&) { return t.Status("UploadDir", {{"Path", "DEFAULT:\\x"}}) == "TemporarilyDown"; }},
        HookCase{"WrongSecret", "expire-tokens?secret=guess", 403,
                 [](RefTest& t, auto&) { return t.Backup()["Status"] == "OK"; }},
        HookCase{"UnknownHook", "nothing-here?secret=s3cret", 404, [](RefTest& t, auto&) { return t.Backup()["Status"] == "OK"; }}),
    [](const auto& info) { return std::string(info.param.test); });

// ---- the program ----

TEST(RefProgram, TakesSecretsFromFilesAndStandardInputNeverFromArguments) {
  TTempDir dir;
  WriteFile(dir / "password", "demo123\n");
  WriteFile(dir / "secret", "adm1n-secret\n");
  // Adds a user whose password is read from a file.
  TChild add(VARNEL_REFSERVICE, {"--data", dir / "data", "--add-user", "demo@example.com", "1000000", "--password-file", dir / "password"});
  int code = -1;
  ASSERT_TRUE(add.WaitExit(20s, code));
  EXPECT_EQ(code, 0);
  // Inside the shell, $0 is the service binary and $1 the data folder, and the password arrives on
  // standard input.
  TChild piped("/bin/sh", {"-c", "printf 'piped99\\n' | exec \"$0\" --data \"$1\" --add-user piped@example.com 1000000",
                           VARNEL_REFSERVICE, dir / "data"});
  ASSERT_TRUE(piped.WaitExit(20s, code));
  EXPECT_EQ(code, 0);
  // A port from 20000 to 39999, picked from the process id, so that parallel runs rarely collide.
  int port = 20000 + static_cast<int>(::getpid() % 20000);
  TChild server(VARNEL_REFSERVICE, {"--data", dir / "data", "--port", std::to_string(port), "--admin-secret-file", dir / "secret"},
                dir / "log");
  // The server is ready once the certificate exists and the start line is in the log.
  ASSERT_TRUE(WaitFor([&] { return Exists(dir / "data/cert.pem") && ReadFile(dir / "log").find("varnel-refservice on") != std::string::npos; }));
  // The admin secret must not show in the process's command line.
  EXPECT_EQ(ReadFile("/proc/" + std::to_string(server.pid()) + "/cmdline").find("adm1n"), std::string::npos);
  httplib::SSLClient c("127.0.0.1", port);
  c.set_ca_cert_path((dir / "data/cert.pem").c_str());
  c.enable_server_certificate_verification(true);
  for (const auto& [login, password] : {std::pair{"demo@example.com", "demo123"}, std::pair{"piped@example.com", "piped99"}}) {
    TVLCryptURL cu;
    cu.SetValue("L", login);
    cu.SetValue("P", password);
    std::string body;
    // Retries until the server answers.
    ASSERT_TRUE(WaitFor([&] {
      auto res = c.Get("/api/client.asmx/Auth?cu=" + cu.Encode());
      if (res) body = res->body;
      return static_cast<bool>(res);
    }));
    EXPECT_NE(body.find("Status=\"OK\""), std::string::npos) << login;
    // The encoded parameter set, which holds the password, must never reach the log.
    EXPECT_EQ(ReadFile(dir / "log").find(cu.Encode()), std::string::npos) << "no parameter sets in the log";
  }
  auto hook = c.Get("/admin/expire-tokens?secret=adm1n-secret");
  ASSERT_TRUE(hook);
  EXPECT_EQ(hook->status, 200);
}
