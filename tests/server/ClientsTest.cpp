// Clients as the program builds them, without process globals: a log-in under an event loop that
// is not the headless queue, and two complete clients in one process against one service.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>

#include "core/ErrHandlingUnit.h"
#include "platform/StreamBase.h"
#include "server/ServerContentUnit.h"
#include "server/UploadUnit.h"
#include "store/DBManagerUnit.h"
#include "store/SQLiteStateDBUnit.h"
#include "tests/server/ServerFixture.h"

using namespace varnel;
using namespace varnel::test;
using namespace std::chrono_literals;

namespace {

// An event loop of the test's own, built as another toolkit would: none of the engine's types.
// ProcessUntil never waits longer than a minute, so a wait that cannot end fails the test
// instead of hanging it.
class TOtherLoop : public IMainThreadDispatcher {
 public:
  // Runs fn on the loop's main thread and blocks the caller until it has run. Called on that
  // thread itself, fn runs inline, since queuing it there would wait on the very thread that must
  // empty the queue.
  bool sync(std::function<void()> fn) override {
    if (IsMainThread()) {
      fn();
      return true;
    }
    // This local ran is a completion flag for this one call, not the counter member of the same
    // name. The queued wrapper sets it under mutex_ and the wait below reads it under the same
    // lock; the wait returns only once it is true, so the captured locals outlive the wrapper's
    // use of them.
    bool ran = false;
    std::unique_lock lock(mutex_);
    work_.push_back([&] {
      fn();
      std::lock_guard inner(mutex_);
      ran = true;
      changed_.notify_all();
    });
    // Wakes a thread sleeping in ProcessUntil so the work runs at once instead of at the end of
    // its 5 ms wait.
    changed_.notify_all();
    changed_.wait(lock, [&] { return ran; });
    return true;
  }
  void post(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(fn));
    changed_.notify_all();
  }
  bool IsMainThread() const override { return std::this_thread::get_id() == main_; }
  // Polls done, running the queued work first when called on the main thread; from any other
  // thread it only waits. A negative timeout means 60 s; with 250, the limit is 250 ms after the
  // call. done is checked before the deadline in each round, so a predicate that is true at the
  // limit still returns true.
  bool ProcessUntil(const std::function<bool()>& done, int timeoutMs) override {
    auto limit = std::chrono::steady_clock::now() + (timeoutMs < 0 ? 60s : timeoutMs * 1ms);
    for (;;) {
      if (IsMainThread()) RunQueued();
      if (done()) return true;
      std::unique_lock lock(mutex_);
      if (std::chrono::steady_clock::now() >= limit) return false;
      changed_.wait_for(lock, 5ms);
    }
  }
  void Wake() override { changed_.notify_all(); }
  // Counts the callables RunQueued has run; LogInUnderAnotherEventLoop reads it to see that the
  // answers went through this loop.
  int ran = 0;

 private:
  // Takes the whole queue under the lock and runs it with the lock released: the wrapper that sync
  // queues takes mutex_ itself, and work posted while these run waits for the next round.
  void RunQueued() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lock(mutex_);
      now.swap(work_);
    }
    for (auto& fn : now) {
      fn();
      ++ran;
    }
  }
  // The main thread is whichever thread constructs the loop, so the loop must be built on the
  // thread that later calls ProcessUntil.
  std::thread::id main_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> work_;  // guarded by mutex_
};

class ClientsTest : public ::testing::Test, public TServiceFixture {};

// One more client of the same account: its own settings, server object, error list, state
// database, database manager and listing thread.
struct TSecondClient {
  TSecondClient(const std::string& dataHome, const std::string& storage, ref::TRefService& service) {
    {
      TSettings first(dataHome);
      first.SetValue("URLGLOBAL", service.BaseUrl());
      first.SetValue("CAFile", service.CertFile());
    }
    std::filesystem::create_directories(storage);
    settings = std::make_unique<TSettings>(dataHome);
    server = std::make_unique<TVLServer>(*settings);
    db = TVLDatabaseSQLite::Open(settings->StateDatabaseFile());
    // The manager keeps references to db and errors, and content to mgr, server and db; the fields
    // are declared so that destruction, in reverse order, removes content first and the objects it
    // uses after it.
    mgr = std::make_unique<TVLDBManager>(std::this_thread::get_id(), 0, 1, storage, *db, errors);
    content = std::make_unique<TVLServerContentThread>(*mgr, *server, storage, *db);
  }
  // Logs in, then fetches the backup set, waiting for each answer in turn; the result is whether
  // the server object reports a log-in afterwards.
  bool LogIn(const std::string& email, const std::string& password) {
    auto a = server->Auth(email, password, true, true, false, false);
    TVLServer::WaitFor(*a);
    auto g = server->GetBackupSet(TVLServer::HardwareInfo(), "test-pc", true, "tester");
    TVLServer::WaitFor(*g);
    return server->IsLoggedIn();
  }
  std::unique_ptr<TSettings> settings;
  std::unique_ptr<TVLServer> server;
  TVLErrorList errors;
  std::unique_ptr<TVLDatabaseSQLite> db;
  std::unique_ptr<TVLDBManager> mgr;
  std::unique_ptr<TVLServerContentThread> content;
};

}  // namespace

TEST_F(ClientsTest, LogInUnderAnotherEventLoop) {
  TOtherLoop loop;
  // The loop replaces the fixture's dispatcher for the two calls and is put back before any
  // assertion, so a failed ASSERT cannot return with the local loop, about to be destroyed, still
  // installed.
  SetMainDispatcher(&loop);
  auto a = server->Auth(email, password, true, true, false, false);
  TVLServer::WaitFor(*a);
  // Done is read before the dispatcher is restored; false means WaitFor gave up before the answer
  // was read.
  bool done = a->Done;
  auto g = server->GetBackupSet(TVLServer::HardwareInfo(), "test-pc", true, "tester");
  TVLServer::WaitFor(*g);
  SetMainDispatcher(&dispatcher);
  ASSERT_TRUE(done) << "the wait gave up: the answer's reader never ran on the main thread";
  EXPECT_TRUE(IsStatus(a->Status, "OK")) << a->Status;
  EXPECT_TRUE(server->IsLoggedIn());
  EXPECT_GE(loop.ran, 2) << "both readers ran through the test's own loop";
}

TEST_F(ClientsTest, TwoClientsInOneProcessListTheSameStorage) {
  TSecondClient second(home.root() + "second/", home.root() + "second/Storage", *service);
  // Each client has its own data home, so the checks below compare two separate database files.
  ASSERT_NE(second.settings->StateDatabaseFile(), settings->StateDatabaseFile());
  ASSERT_TRUE(LogIn());
  ASSERT_TRUE(second.LogIn(email, password));
  EXPECT_NE(second.server->Token(), server->Token()) << "each client holds its own log-in";

  auto dir = server->UploadDir("DEFAULT:\\Docs", 0, true, false, 45000.5);
  TVLServer::WaitFor(*dir);
  ASSERT_TRUE(IsStatus(dir->Status, "OK")) << dir->Status;
  TMemoryStream s;
  s.Write("shared", 6);
  auto up = server->UploadFile("DEFAULT:\\Docs\\a.txt", 6, Md5("shared"), 0, "", 45000.5, 45001.5,
                               attrArchive, s, 0, "", nullptr, nullptr);
  TVLServer::WaitFor(*up);
  ASSERT_TRUE(IsStatus(up->Status, "OK")) << up->Status;

  // The first client's database, manager and listing thread are built here the way TSecondClient
  // builds them, on the fixture's settings and the Storage folder of the home.
  TVLErrorList errors;
  auto db = TVLDatabaseSQLite::Open(settings->StateDatabaseFile());
  std::filesystem::create_directories(home.root() + "Storage");
  TVLDBManager mgr(std::this_thread::get_id(), 0, 1, home.root() + "Storage", *db, errors);
  TVLServerContentThread content(mgr, *server, home.root() + "Storage", *db);
  ASSERT_TRUE(content.FetchAndMerge("", true));
  ASSERT_TRUE(second.content->FetchAndMerge("", true));

  // Both databases, each filled by its own listing, must hold the same row for the uploaded 6-byte
  // file.
  for (TVLDatabase* d : {static_cast<TVLDatabase*>(db.get()), static_cast<TVLDatabase*>(second.db.get())}) {
    TVLFile f;
    ASSERT_GE(d->FindFile(0, "Docs\\a.txt", f), 0);
    EXPECT_TRUE(f.actual.Exists);
    EXPECT_EQ(f.actual.Md5, Md5("shared"));
    EXPECT_EQ(f.actual.Size, 6);
  }
  // Errors stay with the client that had them.
  TVLFile f;
  ASSERT_GE(db->FindFile(0, "Docs\\a.txt", f), 0);
  {
    // The report is made inside a batch, which ends at the brace before either error list is read.
    TDBBatch batch(mgr, *db);
    ASSERT_TRUE(batch);
    mgr.ReportFileError(*db, f, false, "only here", 1, ecAction);
  }
  EXPECT_TRUE(errors.GetError(f.id, false, 1).has_value());
  // f.id comes from the first database; the second client's list must have nothing under that id.
  EXPECT_FALSE(second.errors.GetError(f.id, false, 1).has_value());
}
