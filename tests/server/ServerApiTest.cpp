/*
 * Drives the client's server object against the test service supplied by TServiceFixture: log-in
 * and sign-up, storage selection, plain folder and file calls, the retry after a token expires,
 * how transport failures map to statuses, and the readers that parse XML answers built by hand.
 * Each server call returns a request object; its Status, ErrorText and other results are read only
 * after Wait has blocked on it. The fixture's service can be given a fault per call name, and its
 * ui and settings record what the server object showed or stored. The free functions for token
 * replacement, base address checks and log masking are checked against parameter tables.
 */
#include <gtest/gtest.h>
#include <optional>
#include <httplib.h>

#include "core/LogUnit.h"
#include "core/TranslatorExU.h"
#include "platform/StreamBase.h"
#include "server/UploadUnit.h"
#include "tests/server/ServerFixture.h"

using namespace varnel;
using namespace varnel::test;

namespace {

// Joins a gtest fixture with the service fixture, so every test here gets its own server, service,
// settings and ui.
class ServerApiTest : public ::testing::Test, public TServiceFixture {
 protected:
  // Blocks through TVLServer::WaitFor until the request finishes, then returns a reference so that
  // an assertion can read a field in the same expression. Ownership stays with the unique_ptr:
  // with a temporary, as in Wait(server->CheckBackupSet()), the reference is good only until the
  // end of that full expression.
  template <typename T>
  static T& Wait(const std::unique_ptr<T>& t) {
    TVLServer::WaitFor(*t);
    return *t;
  }
};

// A reader fed by hand: an answer that the service might give.
template <typename T, typename... Extra>
std::unique_ptr<T> Answered(TVLServer& server, long code, const std::string& body, Extra... extra) {
  // ResponseCode and Response are set directly, so the server's Read...Result methods can be run
  // without any network. Extra constructor arguments, such as the expected root element name, are
  // passed through unchanged.
  auto t = std::make_unique<T>(server, false, true, "http://unused/", extra...);
  t->ResponseCode = code;
  t->Response = body;
  return t;
}

}  // namespace

TEST_F(ServerApiTest, LogInSignUpAndStorage) {
  // A wrong password must give LoginFailed and the translated AuthFailed text, and must not leave
  // the client logged in.
  auto bad = server->Auth(email, "wrong", true, true, false, false);
  EXPECT_EQ(Wait(bad).Status, "LoginFailed");
  EXPECT_EQ(bad->ErrorText, Translate("AuthFailed", ""));
  EXPECT_FALSE(server->IsLoggedIn());

  auto ok = server->Auth(email, password, true, true, false, false);
  EXPECT_TRUE(IsStatus(Wait(ok).Status, "ok"));
  EXPECT_FALSE(server->Token().empty());
  EXPECT_EQ(server->BaseURL(), service->BaseUrl());
  // 1LL << 30 is 1073741824, the limit that the test service reports for this account.
  EXPECT_EQ(server->Limit(), 1LL << 30);
  EXPECT_EQ(settings->GetStr("UserName"), email) << "stored for the re-login";
  EXPECT_EQ(settings->GetProtected("UserPass"), password);
  // A successful Auth alone only yields a token; IsLoggedIn turns true only once GetBackupSet has
  // chosen a storage.
  EXPECT_FALSE(server->IsLoggedIn()) << "a storage must be read first";
  auto set = server->GetBackupSet(TVLServer::HardwareInfo(), "test-pc", true, "tester");
  EXPECT_TRUE(IsStatus(Wait(set).Status, "OK"));
  EXPECT_TRUE(server->IsLoggedIn());
  EXPECT_FALSE(set->TimeStamp.empty());
  // The fault makes CheckBackupSet answer with this status, and the client keeps its log-in state.
  service->AddFault("CheckBackupSet", ref::TFault::Status("TemporarilyDown"));
  EXPECT_EQ(Wait(server->CheckBackupSet()).Status, "TemporarilyDown");
  EXPECT_TRUE(server->IsLoggedIn()) << "an error answer names no storage, yet it does not log out";

  // With NoAutoStorage set, the service creates no storage for an unknown computer, so the client
  // ends up logged out and its storage id becomes the tab string checked below.
  service->NoAutoStorage = true;
  auto none = server->GetBackupSet("", "another-pc", true, "tester");
  Wait(none);
  EXPECT_FALSE(server->IsLoggedIn()) << "no storage for this computer";
  EXPECT_EQ(server->BackupSetId(), "\t");

  // With the last two flags set, Auth registers a new account, so a second identical call must
  // fail with DuplicateEmail and the translated sign-up text.
  auto signUp = server->Auth("new@example.com", "secret9", true, true, true, true);
  EXPECT_TRUE(IsStatus(Wait(signUp).Status, "OK"));
  auto dup = server->Auth("new@example.com", "secret9", true, true, true, true);
  EXPECT_EQ(Wait(dup).Status, "DuplicateEmail");
  EXPECT_EQ(dup->ErrorText, Translate("SignUpDuplicateEmail", ""));
  // An empty login is refused with NoLogin before any request goes out.
  auto noLogin = server->Auth("", "x", true, true, false, false);
  EXPECT_EQ(Wait(noLogin).Status, "NoLogin") << "no request without a login";
}

TEST_F(ServerApiTest, SimpleCallsAndTheirStatuses) {
  ASSERT_TRUE(LogIn());
  // The trailing date arguments are TDateTime day values; the expected statuses differ in case
  // from call to call, so they are compared through IsStatus.
  auto dir = server->UploadDir("DEFAULT:\\Docs", attrArchive, false, false, 45000.5);
  EXPECT_TRUE(IsStatus(Wait(dir).Status, "OK"));
  // A folder whose parent does not exist yields FolderNotFound and the English text checked below.
  auto missing = server->UploadDir("DEFAULT:\\No\\Sub", 0, false, false, 45000.5);
  EXPECT_EQ(Wait(missing).Status, "FolderNotFound");
  EXPECT_EQ(missing->ErrorText, "Folder was not found on the server.");
  // Sending the same folder again, with the fourth flag set and a different attribute, must still
  // succeed.
  auto update = server->UploadDir("DEFAULT:\\Docs", attrHidden, false, true, 45000.5);
  EXPECT_TRUE(IsStatus(Wait(update).Status, "OK"));
  auto web = server->GetFldWebId("DEFAULT:\\Docs");
  EXPECT_TRUE(IsStatus(Wait(web).Status, "Ok"));
  EXPECT_FALSE(web->FldWebId.empty());
  auto noFile = server->UpdateFile("DEFAULT:\\Docs\\x.txt", "AA", 0, 45000, 45000, 3);
  EXPECT_EQ(Wait(noFile).Status, "FileNotFound");
  // The request object keeps the size that was passed in, even when the call fails.
  EXPECT_EQ(noFile->Size, 3);
  auto del = server->DeleteDir("DEFAULT:\\Nope");
  EXPECT_EQ(Wait(del).Status, "FolderNotFound");
  // Copying a source that is not on the service gives SrcFileNotFound and its own English text,
  // not a generic error.
  auto copy = server->CopyFile("DEFAULT:\\Docs\\none.txt", "AA", 0, 45000, 45000, false, 1, "AA", "DEFAULT:\\c.txt", 1);
  EXPECT_EQ(Wait(copy).Status, "SrcFileNotFound");
  EXPECT_EQ(copy->ErrorText, "Source file was not found on the server.");
  auto delFile = server->DeleteFile("DEFAULT:\\Docs\\none.txt", "AA", 1);
  EXPECT_EQ(Wait(delFile).Status, "FileNotFound");
}

struct ExpiryCase {
  const char* name;
  bool real;  // the service expired every token, else it only answered "Expired" once
  std::optional<ref::TFault> storageCallFault;  // of the re-login's first storage call
  // Printing only the name keeps gtest's failure output readable instead of dumping the struct's
  // bytes.
  friend void PrintTo(const ExpiryCase& c, std::ostream* os) { *os << c.name; }
};

class ExpiryTest : public ServerApiTest, public ::testing::WithParamInterface<ExpiryCase> {};

// Whichever way the expiry happens, the call must end OK, which is only possible if the client
// logged in again and resent the call with the new token.
TEST_P(ExpiryTest, TheCallIsRetriedAfterANewLogInWithTheNewToken) {
  ASSERT_TRUE(LogIn());
  std::string old = server->Token();
  if (GetParam().real) service->ExpireTokens();
  else service->AddFault("UploadDir", ref::TFault::Status("Expired"));
  // When set, the fault hits the GetBackupSet that belongs to the new log-in, testing that a
  // failed storage call is retried.
  if (GetParam().storageCallFault) service->AddFault("GetBackupSet", *GetParam().storageCallFault);
  auto t = server->UploadDir("DEFAULT:\\AfterRelogin", 0, false, false, 45000.5);
  EXPECT_TRUE(IsStatus(Wait(t).Status, "OK")) << t->Status;
  // The call may have gone through before the storage call: nothing but the re-login thread
  // logs the client in again.
  EXPECT_TRUE(MainDispatcher().ProcessUntil([&] { return server->IsLoggedIn(); }, 20000))
      << "logged in again by the re-login thread";
  // A changed, non-empty token shows that a real new log-in took place rather than a resend with
  // the old token.
  EXPECT_NE(server->Token(), old);
  EXPECT_FALSE(server->Token().empty());
}

// The generator turns each case's name into the test name, so every name must be unique and a
// valid identifier.
INSTANTIATE_TEST_SUITE_P(Expiries, ExpiryTest,
                         ::testing::Values(ExpiryCase{"InjectedStatus", false, std::nullopt},
                                           ExpiryCase{"RealExpiry", true, std::nullopt},
                                           // The new log-in's storage call fails once: tried again
                                           // soon, not at the next re-login minutes later.
                                           ExpiryCase{"StorageCallFailsOnce", true, ref::TFault::Http(500)},
                                           ExpiryCase{"StorageCallDropped", true, ref::TFault::Drop(0)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServerUrls, TheTokenParameterIsReplaced) {
  // Only a parameter named exactly token is replaced, wherever it sits in the query; a name that
  // merely ends in token is left alone, and a URL without the parameter comes back unchanged with
  // nothing added.
  EXPECT_EQ(WithToken("https://h/a?token=old&cu=X", "new"), "https://h/a?token=new&cu=X");
  EXPECT_EQ(WithToken("https://h/dnl.aspx?tbcu=X&token=old", "new"), "https://h/dnl.aspx?tbcu=X&token=new");
  EXPECT_EQ(WithToken("https://h/a?mytoken=1&cu=X", "new"), "https://h/a?mytoken=1&cu=X") << "no token parameter";
  EXPECT_EQ(WithToken("https://h/Auth?cu=X", "new"), "https://h/Auth?cu=X");
}

TEST_F(ServerApiTest, TransportFailuresLeaveTheServerObjectAlone) {
  ASSERT_TRUE(LogIn());
  std::string token = server->Token();
  // An HTTP 400 maps to NOINET, while the 500 below maps to ERROR with the BackupSetCommon text;
  // neither of them changes the token or logs out.
  service->AddFault("UploadDir", ref::TFault::Http(400));
  auto t400 = server->UploadDir("DEFAULT:\\A", 0, false, false, 45000);
  EXPECT_EQ(Wait(t400).Status, "NOINET");
  service->AddFault("UploadDir", ref::TFault::Http(500));
  auto t500 = server->UploadDir("DEFAULT:\\A", 0, false, false, 45000);
  EXPECT_EQ(Wait(t500).Status, "ERROR");
  EXPECT_EQ(t500->ErrorText, Translate("BackupSetCommon", ""));
  EXPECT_EQ(server->Token(), token);
  EXPECT_TRUE(server->IsLoggedIn());
  // Port 1 on loopback normally refuses connections, so the call fails before any HTTP answer and
  // reports NOINET.
  server->SetBaseURL("https://127.0.0.1:1/");
  auto refused = server->UploadDir("DEFAULT:\\A", 0, false, false, 45000);
  EXPECT_EQ(Wait(refused).Status, "NOINET") << "no connection to the service";
}

TEST_F(ServerApiTest, ReadersOfHandMadeAnswers) {
  server->SetBaseURL("https://old/");
  // An auth answer without UrlBase sets the token but keeps the base URL already in place.
  auto a = Answered<TVLServerAuthThread>(*server, 200, "<AuthResult Status=\"ok\" Token=\"T1\" Limit=\"100\"/>");
  server->ReadAuthResult(*a);
  EXPECT_EQ(a->Status, "ok");
  EXPECT_EQ(server->BaseURL(), "https://old/") << "no UrlBase keeps the old one";
  EXPECT_EQ(server->Token(), "T1");

  auto same = Answered<TVLServerGetBackupSetThread>(*server, 200, "<BackupSetResult Status=\"OK\" Limit=\"100\"><BackupSet Id=\"5\"/></BackupSetResult>");
  // ReloginRequests stays the same while the reported limit equals the one already known (100),
  // and rises by one when a different limit (200) arrives; Used is taken from its attribute.
  const int32_t requests = server->ReloginRequests;
  server->ReadBackupSetResult(*same);
  EXPECT_EQ(server->ReloginRequests, requests) << "the same limit";
  auto changed = Answered<TVLServerGetBackupSetThread>(*server, 200, "<BackupSetResult Status=\"OK\" Limit=\"200\" Used=\"90\"><BackupSet Id=\"5\"/></BackupSetResult>");
  server->ReadBackupSetResult(*changed);
  EXPECT_EQ(server->ReloginRequests, requests + 1) << "a new limit asks for a new log-in";
  EXPECT_EQ(server->Used(), 90);

  // ApiMsg's Type is read from an attribute, a child element, or a b:-prefixed child element; a
  // value that is not a number gives -1.
  struct Case { const char* name; const char* body; int type; };
  for (const Case& c : {Case{"attribute", "<R Status=\"OK\"><ApiMsg Type=\"1\" UsedPerc=\"81\"/></R>", 1},
                        Case{"child", "<R Status=\"OK\"><ApiMsg><Type>2</Type><Price>4.95</Price></ApiMsg></R>", 2},
                        Case{"b: child", "<R Status=\"OK\"><ApiMsg><b:Type>3</b:Type></ApiMsg></R>", 3},
                        Case{"not a number", "<R Status=\"OK\"><ApiMsg Type=\"x\"/></R>", -1}}) {
    auto t = Answered<TVLServerSimpleThread>(*server, 200, c.body, std::string("R"));
    server->ReadSimpleResult(*t, "R");
    EXPECT_EQ(server->Message().MessageType, c.type) << c.name;
  }
  // The last case carries no price, so the 4.95 from the second case is gone: each read replaces
  // the whole message.
  EXPECT_DOUBLE_EQ(server->Message().MessagePrice, 0.0);

  // Code 0, an HTTP error code and -1, each with an empty body, are all reported as NOINET.
  for (long code : {0L, 400L, -1L}) {
    auto t = Answered<TVLServerSimpleThread>(*server, code, "", std::string("R"));
    server->ReadSimpleResult(*t, "R");
    EXPECT_EQ(t->Status, "NOINET") << code;
  }
  // A 200 answer whose root is not the expected element R counts as ERROR.
  auto noElement = Answered<TVLServerSimpleThread>(*server, 200, "<Other Status=\"OK\"/>", std::string("R"));
  server->ReadSimpleResult(*noElement, "R");
  EXPECT_EQ(noElement->Status, "ERROR");
}

TEST_F(ServerApiTest, ALogInAnswerWithAPlainBaseAddressIsRefused) {
  server->SetBaseURL("https://old/");
  server->SetToken("T0");
  auto a = Answered<TVLServerAuthThread>(*server, 200,
                                         "<AuthResult Status=\"OK\" Token=\"T1\" UrlBase=\"http://evil.example/\"/>");
  // The whole answer is refused because of a plain-http UrlBase on a non-loopback host: the status
  // becomes ERROR, and neither the token nor the base URL is taken.
  server->ReadAuthResult(*a);
  EXPECT_EQ(a->Status, "ERROR");
  EXPECT_EQ(server->Token(), "T0") << "the token is not taken";
  EXPECT_EQ(server->BaseURL(), "https://old/");
}

struct BaseCase {
  const char* name;
  std::string base, configured;
  bool accepted;
  friend void PrintTo(const BaseCase& c, std::ostream* os) { *os << c.name; }
};

class BaseURLTest : public ::testing::TestWithParam<BaseCase> {};

TEST_P(BaseURLTest, OnlyHttpsOrThePlainLoopbackService) {
  EXPECT_EQ(AcceptableBaseURL(GetParam().base, GetParam().configured), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Bases, BaseURLTest,
    ::testing::Values(BaseCase{"Https", "https://api.example/", "https://login.example/", true},
                      BaseCase{"HttpsAnyCase", "HTTPS://api.example/", "https://login.example/", true},
                      BaseCase{"PlainElsewhere", "http://api.example/", "https://login.example/", false},
                      BaseCase{"PlainLoopbackButSecureService", "http://127.0.0.1:8080/", "https://127.0.0.1:8443/", false},
                      BaseCase{"PlainFromPlainLoopbackService", "http://127.0.0.1:8080/", "http://127.0.0.1:8080/", true},
                      BaseCase{"PlainLoopbackIPv6", "http://[::1]:8080/", "http://localhost:8080/", true},
                      BaseCase{"PlainAwayFromPlainLoopbackService", "http://api.example/", "http://127.0.0.1:8080/", false},
                      BaseCase{"LoopbackLookAlike", "http://127.0.0.1.evil.example/", "http://127.0.0.1:8080/", false},
                      BaseCase{"Credentials", "http://127.0.0.1@evil.example/", "http://127.0.0.1:8080/", false},
                      BaseCase{"OtherScheme", "ftp://api.example/", "https://login.example/", false},
                      BaseCase{"NoScheme", "api.example/", "https://login.example/", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct MessageUrlCase {
  const char* name;
  std::string url;
  bool opened;
  friend void PrintTo(const MessageUrlCase& c, std::ostream* os) { *os << c.name; }
};

class MessageUrlTest : public ServerApiTest, public ::testing::WithParamInterface<MessageUrlCase> {};

TEST_P(MessageUrlTest, OnlyHttpsAddressesAreOpened) {
  ui.messageAnswer = 0;  // the user presses OK
  TServerMessage m;
  // Message type 0 is always shown once; the test varies only the URL to check which ones are
  // opened after the user presses OK.
  m.MessageType = 0;
  m.MessageText = "Read this";
  m.MessageURL = GetParam().url;
  server->SetMessage(m);
  server->ShowServerMessage();
  EXPECT_EQ(ui.messages, 1);
  // Only an https URL, in any letter case, is opened; http, file, javascript and a bare program
  // path are never opened.
  EXPECT_EQ(ui.opened.size(), GetParam().opened ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, MessageUrlTest,
    ::testing::Values(MessageUrlCase{"Https", "https://portal.example/pay", true},
                      MessageUrlCase{"HttpsAnyCase", "HTTPS://portal.example/pay", true},
                      MessageUrlCase{"Http", "http://portal.example/pay", false},
                      MessageUrlCase{"File", "file:///etc/passwd", false},
                      MessageUrlCase{"Script", "javascript:alert(1)", false},
                      MessageUrlCase{"Program", "/usr/bin/xterm", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct NameCase {
  const char* name;
  std::string file, renamed;
  friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }
};

class NameRoundTrip : public ServerApiTest, public ::testing::WithParamInterface<NameCase> {};

// A copy onto a live file of the same name gets a free name from the service, which comes
// back in the answer's attribute NewName: the name must arrive as it is.
TEST_P(NameRoundTrip, ANameComesBackFromTheServiceExactly) {
  ASSERT_TRUE(LogIn());
  auto dir = server->UploadDir("DEFAULT:\\Sub", 0, false, false, 45000.5);
  ASSERT_TRUE(IsStatus(Wait(dir).Status, "OK"));
  // The same file is uploaded both to the root and to Sub, so copying Sub's copy to the root lands
  // on a live file of the same name.
  for (const std::string folder : {"DEFAULT:\\", "DEFAULT:\\Sub\\"}) {
    TMemoryStream s;
    s.Write("data", 4);
    auto up = server->UploadFile(folder + GetParam().file, 4, Md5("data"), -1, "", 45000.5, 45001.5, attrArchive, s,
                                 0, "", nullptr, nullptr);
    ASSERT_TRUE(IsStatus(Wait(up).Status, "OK")) << up->Status;
  }
  auto copy = server->CopyFile("DEFAULT:\\Sub\\" + GetParam().file, Md5("data"), attrArchive, 45000, 45000, false, 0,
                               "", "DEFAULT:\\" + GetParam().file, 4);
  // The service must rename with OkWithRename and put " (1)" before the extension. Entity-like
  // text in the name has to stay literal, so &amp; comes back as &amp; and is not decoded to &.
  ASSERT_TRUE(IsStatus(Wait(copy).Status, "OkWithRename")) << copy->Status;
  EXPECT_EQ(copy->NewName, GetParam().renamed);
}

INSTANTIATE_TEST_SUITE_P(
    Names, NameRoundTrip,
    ::testing::Values(NameCase{"EscapedAmpersand", "x&amp;y.txt", "x&amp;y (1).txt"},
                      NameCase{"CharacterReference", "&#92;.txt", "&#92; (1).txt"},
                      NameCase{"HexReference", "&#x41;b.txt", "&#x41;b (1).txt"},
                      NameCase{"EscapedBrackets", "&lt;b&gt;.txt", "&lt;b&gt; (1).txt"},
                      NameCase{"DoublyEscaped", "&amp;amp;.txt", "&amp;amp; (1).txt"},
                      NameCase{"PlainAmpersandAndQuote", "a & b's.txt", "a & b's (1).txt"}),
    [](const auto& info) { return std::string(info.param.name); });

struct DialogCase {
  const char* name;
  bool ending;  // the program is ending: the server object is being stopped
  int windows;
  friend void PrintTo(const DialogCase& c, std::ostream* os) { *os << c.name; }
};

class LoginDialogTest : public ServerApiTest, public ::testing::WithParamInterface<DialogCase> {};

// The wrong password with the two leading flags off stands for an automatic log-in; its failure
// opens one log-in window while running and none once Terminate has been called.
TEST_P(LoginDialogTest, AFailedAutomaticLogInOpensTheWindowOnlyWhileTheProgramRuns) {
  settings->Hidden = false;  // the main window is shown
  if (GetParam().ending) server->Terminate();
  auto a = server->Auth(email, "wrong", false, false, false, false);
  EXPECT_EQ(Wait(a).Status, "LoginFailed");
  EXPECT_EQ(ui.loginWindows, GetParam().windows);
}

INSTANTIATE_TEST_SUITE_P(States, LoginDialogTest,
                         ::testing::Values(DialogCase{"Running", false, 1}, DialogCase{"Ending", true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerApiTest, ServiceMessageRulesFollowTheClock) {
  TDateTime now = 46000.0;
  // The clock is replaced so that the once-a-day rule can be stepped through: TDateTime counts
  // days, so 0.5 is twelve hours and 10.0 / 1440.0 is ten minutes.
  server->Now = [&] { return now; };
  TServerMessage m;
  m.MessageType = 1;
  server->SetMessage(m);
  // Message type 1 opens the 80 percent out-of-space notice.
  server->ShowServerMessage();
  EXPECT_EQ(ui.outOfSpace80, 1);
  server->SetMessage(m);  // the next listing brings the message again
  now += 0.5;
  server->ShowServerMessage();
  EXPECT_EQ(ui.outOfSpace80, 1) << "once a day";
  now += 10.0 / 1440.0;
  // ResetMessageTimes clears the once-a-day memory, so the same message is shown again only ten
  // minutes later.
  server->ResetMessageTimes();
  server->SetMessage(m);
  server->ShowServerMessage();
  EXPECT_EQ(ui.outOfSpace80, 2) << "again after the user started adding files";
  // Reporting the full limit twice shows the full notice and beeps only once.
  server->ShowLimitReached();
  server->ShowLimitReached();
  EXPECT_EQ(ui.outOfSpaceFull, 1);
  EXPECT_EQ(ui.beeps, 1);
  m.MessageType = 3;
  server->SetMessage(m);
  server->ShowServerMessage();
  // Message type 3 marks the account as restricted in the settings.
  EXPECT_TRUE(settings->AccountRestricted);
}

TEST_F(ServerApiTest, UploadSizeAndPaymentDates) {
  ASSERT_TRUE(LogIn());
  server->SetLimit(100);
  server->SetUsed(90);
  std::string message;
  // With limit 100 and 90 used, 10 fits exactly (90 + 10 = 100) while 11 exceeds it and fills in
  // the FileTooLargeError text.
  EXPECT_TRUE(server->CheckUploadSize(10, message));
  EXPECT_FALSE(server->CheckUploadSize(11, message));
  EXPECT_EQ(message, Translate("FileTooLargeError", ""));
  TDateTime paid = 0;
  EncodeDateTime(2024, 3, 15, 0, 0, 0, 0, paid);
  server->PaidUntil = paid;
  // The text must name the paid-until day as the cancellation day and a day thirty days later in
  // its "servers on" phrase.
  std::string text = server->FailedPaymentText();
  EXPECT_NE(text.find("canceled on 2024-03-15"), std::string::npos) << text;
  EXPECT_NE(text.find("servers on 2024-04-14"), std::string::npos) << text;
}

struct MaskCase {
  const char* name;
  std::string text, masked;
  bool url;
  friend void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }
};

class MaskTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskTest, SecretsAreMaskedInOnePass) {
  const MaskCase& c = GetParam();
  // In URLs the token, cu and tbcu parameters are masked in any letter case, but names that only
  // end in them are not. In bodies, any attribute or element whose name contains Token is masked,
  // as are values cut off at the end of the text and 1 MiB values; other names and plain text are
  // left alone.
  EXPECT_EQ(c.url ? MaskUrlForLog(c.text) : MaskBodyForLog(c.text), c.masked);
}

const std::string kLong(1 << 20, 'x');  // longer than a recursive matcher's stack allows

INSTANTIATE_TEST_SUITE_P(
    Texts, MaskTest,
    ::testing::Values(
        MaskCase{"UrlParameters", "https://h/a?token=abc&cu=XYZ&x=1&tbcu=Q", "https://h/a?token=***&cu=***&x=1&tbcu=***", true},
        MaskCase{"UrlAnyCase", "https://h/a?TOKEN=abc&Cu=XYZ", "https://h/a?TOKEN=***&Cu=***", true},
        MaskCase{"UrlLookAlikes", "https://h/a?mycu=1&xtoken=2", "https://h/a?mycu=1&xtoken=2", true},
        MaskCase{"UrlLongValue", "https://h/a?cu=" + kLong + "&x=1", "https://h/a?cu=***&x=1", true},
        MaskCase{"AttributeAndElement", "<R Token=\"abc\"><Token>def</Token></R>", "<R Token=\"***\"><Token>***</Token></R>", false},
        MaskCase{"PrefixedElementAnyCase", "<b:TOKEN x=\"1\">def</b:TOKEN>", "<b:TOKEN x=\"1\">***</b:TOKEN>", false},
        MaskCase{"SpacedAttribute", "<R token = \"abc\"/>", "<R token = \"***\"/>", false},
        MaskCase{"OtherTokenNames", "<Tokens>a</Tokens><R SessionToken=\"b\"/>", "<Tokens>***</Tokens><R SessionToken=\"***\"/>", false},
        MaskCase{"OtherNames", "<R Status=\"OK\" Name=\"tok\"><Msg>token</Msg></R>", "<R Status=\"OK\" Name=\"tok\"><Msg>token</Msg></R>", false},
        MaskCase{"CutOffElement", "<R><Token>abcdef", "<R><Token>***", false},
        MaskCase{"CutOffAttribute", "<R Token=\"abcdef", "<R Token=\"***", false},
        MaskCase{"LongValue", "<Token>" + kLong + "</Token>", "<Token>***</Token>", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerApiTest, AnEndlessAnswerEndsTheCallAtItsBound) {
  // A peer whose answer never ends (here: 64 MiB, so that the test itself ends).
  httplib::Server peer;
  std::atomic<int64_t> sent{0};
  // The handler streams 64 KiB blocks of '<' and stops at 64 MiB (64u << 20 = 67108864 bytes), so
  // the test ends even if the client keeps reading.
  peer.Get(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/xml", [&](size_t offset, httplib::DataSink& sink) {
      if (offset >= (64u << 20)) {
        sink.done();
        return true;
      }
      std::string block(64 << 10, '<');
      // Counts the bytes handed to the sink, which includes bytes still buffered in sockets, so
      // the bound below is loose on purpose.
      sent += static_cast<int64_t>(block.size());
      return sink.write(block.data(), block.size());
    });
  });
  // bind_to_any_port picks a free loopback port, and listening runs on its own thread until stop
  // and join at the end.
  int port = peer.bind_to_any_port("127.0.0.1");
  std::thread serve([&] { peer.listen_after_bind(); });
  ASSERT_TRUE(LogIn());
  server->SetBaseURL("http://127.0.0.1:" + std::to_string(port) + "/");
  auto t = server->UploadDir("DEFAULT:\\A", 0, false, false, 45000);
  Wait(t);
  // The client has to stop at kMaxXmlAnswer, keep no more than that, and report the oversized
  // answer as NOINET; sending less than 32 MiB proves it stopped reading long before the peer's 64
  // MiB.
  EXPECT_EQ(t->Status, "NOINET") << "a broken answer";
  EXPECT_LE(static_cast<int64_t>(t->Response.size()), kMaxXmlAnswer);
  EXPECT_LT(sent.load(), int64_t{32} << 20) << "the client stopped reading";
  peer.stop();
  serve.join();
}

TEST_F(ServerApiTest, NoLogLineOfALogInHoldsThePasswordOrTheToken) {
  // Logging is shut down first, so GetLogLines returns the lines written during this log-in.
  ShutdownLogging();
  ASSERT_TRUE(LogIn());
  std::string token = server->Token();
  ASSERT_FALSE(token.empty());
  bool sawUrl = false;
  for (const auto& line : GetLogLines(true)) {
    EXPECT_EQ(line.find(password), std::string::npos) << line;
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    // The auth URL has to appear with its cu parameter masked, which proves the log was actually
    // written and not just empty.
    if (line.find("Auth?cu=***") != std::string::npos) sawUrl = true;
  }
  EXPECT_TRUE(sawUrl) << "the URL is logged, masked";
}
