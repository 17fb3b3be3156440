#pragma once
// A client against the reference service on loopback HTTPS: isolated settings pointing at the
// service (its certificate as CA file), a main-thread dispatcher pumped by the test thread, a
// user account and the server object.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/ErrHandlingUnit.h"
#include "settings/SettingsUnit.h"
#include "core/TranslatorExU.h"
#include "platform/Dispatcher.h"
#include "refservice/RefService.h"
#include "refservice/RefStore.h"
#include "server/ServerUnit.h"
#include "server/UserInterfaceU.h"
#include "tests/Md5.h"
#include "tests/TestSupport.h"

namespace varnel::test {

// Records what the server object shows; answers like a user who declines.
class TRecordingUI : public THeadlessUserInterface {
 public:
  int outOfSpace80 = 0, outOfSpaceFull = 0, beeps = 0, messages = 0, loginWindows = 0;
  bool mainWindow = false;
  int messageAnswer = -1;  // the button a message is answered with (-1: closed)
  std::vector<std::string> opened;
  void ShowOutOfSpace(TOutOfSpaceKind k) override { (k == TOutOfSpaceKind::Warning80 ? outOfSpace80 : outOfSpaceFull)++; }
  void Beep() override { ++beeps; }
  int ShowMessage(const std::string&, const std::string&, const std::string&, const std::string&) override {
    ++messages;
    return messageAnswer;
  }
  bool OpenDocument(const std::string& url) override {
    opened.push_back(url);
    return true;
  }
  TPromptResult ShowLoginWindow(const std::string&) override {
    ++loginWindows;
    return TPromptResult::Cancelled;
  }
  bool MainWindowExists() override { return mainWindow; }
};

// The service's item at a record path ("a\\b") of a storage, if any.
inline std::optional<ref::TItem> RefItemAt(ref::TRefStore& store, int64_t storage, const std::string& rel) {
  int64_t parent = store.RootOf(storage);
  std::optional<ref::TItem> item;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('\\', start);
    if (end == std::string::npos) end = rel.size();
    item = store.Child(parent, rel.substr(start, end - start));
    if (!item) return std::nullopt;
    parent = item->id;
    start = end + 1;
  }
  return item;
}

class TServiceFixture {
 public:
  TServiceFixture() {
    ClearTranslations();
    LoadLanguage("en", "", "TRANSLATE");
    AddMacro("BRAND=Varnel Storage");
    AddMacro("NEWLINE=\r\n");
    ref::TRefConfig c;
    c.dataFolder = home.root() + "service";
    service = std::make_unique<ref::TRefService>(c);
    if (!service->Start()) throw std::runtime_error("service did not start");
    service->Store().AddUser(email, password, 1LL << 30);
    {
      TSettings first(home.dataHome());
      first.SetValue("URLGLOBAL", service->BaseUrl());
      first.SetValue("CAFile", service->CertFile());
      first.SetDate("INSTALL_DT", 45000);
    }
    settings = std::make_unique<TSettings>(home.dataHome());
    SetMainDispatcher(&dispatcher);
    SetUserInterface(&ui);
    server = std::make_unique<TVLServer>(*settings);
  }
  ~TServiceFixture() {
    server.reset();
    SetUserInterface(nullptr);
    SetMainDispatcher(nullptr);
    service->Stop();
  }
  // Logs in and reads the storage; true when logged in.
  bool LogIn() {
    auto a = server->Auth(email, password, true, true, false, false);
    TVLServer::WaitFor(*a);
    if (!IsStatus(a->Status, "OK")) return false;
    auto g = server->GetBackupSet(TVLServer::HardwareInfo(), "test-pc", true, "tester");
    TVLServer::WaitFor(*g);
    return server->IsLoggedIn();
  }

  // Runs fn on a thread of its own while this thread serves the main-thread work; answers
  // whether fn ended within timeoutMs. Stalled answers of the service are released afterwards
  // either way, so that fn ends and the test goes on.
  bool EndsWithin(int timeoutMs, const std::function<void()>& fn) {
    std::atomic<bool> ended{false};
    std::thread runner([&] {
      fn();
      ended = true;
    });
    bool inTime = dispatcher.ProcessUntil([&] { return ended.load(); }, timeoutMs);
    service->ReleaseStalls();
    dispatcher.ProcessUntil([&] { return ended.load(); }, 60000);
    runner.join();
    return inTime;
  }

  // ---- the service's side, as the test's storage ("test-pc") holds it ----
  ref::TRefStore& Ref() { return service->Store(); }
  int64_t Storage() { return Ref().StorageFor(Ref().UserByEmail(email), "test-pc", false); }
  // The service's item at a record path ("a\\b"), if any.
  std::optional<ref::TItem> ServerAt(const std::string& rel) { return RefItemAt(Ref(), Storage(), rel); }
  bool LiveOnServer(const std::string& rel) {
    auto item = ServerAt(rel);
    return item && !item->Deleted();
  }
  bool DeletedOnServer(const std::string& rel) {
    auto item = ServerAt(rel);
    return item && item->Deleted();
  }
  std::string ServerContent(const std::string& rel) {
    auto item = ServerAt(rel);
    return item && !item->isFolder ? ReadFile(Ref().ContentPath(item->content)) : std::string("<none>");
  }
  // Puts an item on the service as another computer would; its parent must be there.
  int64_t PutOnServer(const std::string& rel, bool folder, const std::string& content, bool deleted) {
    std::lock_guard guard(Ref().Lock());
    const auto slash = rel.rfind('\\');
    const std::string parentRel = slash == std::string::npos ? "" : rel.substr(0, slash);
    ref::TItem item;
    item.storageId = Storage();
    item.parentId = parentRel.empty() ? Ref().RootOf(Storage()) : ServerAt(parentRel)->id;
    item.isFolder = folder;
    item.name = rel.substr(slash == std::string::npos ? 0 : slash + 1);
    item.attrs = static_cast<TVLAttrs>((folder ? 0 : attrArchive) | (deleted ? attrDeleted : 0));
    item.created = 45000.25;
    item.modified = 45001.5;
    item.serverTime = NowUtc();
    if (!folder) {
      item.size = static_cast<int64_t>(content.size());
      item.md5 = Md5(content);
      item.content = Ref().NewContentName();
      WriteFile(Ref().ContentPath(item.content), content);
    }
    return Ref().Save(item);
  }

  TIsolatedHome home;
  const std::string email = "user@example.com", password = "Pa55&<word>";
  std::unique_ptr<ref::TRefService> service;
  std::unique_ptr<TSettings> settings;
  TQueueDispatcher dispatcher;
  TRecordingUI ui;
  std::unique_ptr<TVLServer> server;
};

}  // namespace varnel::test
