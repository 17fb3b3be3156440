// A pass that would delete more than half of the synced files (and more than a floor, 100 by
// default and 10 here, so that a small tree shows it) holds those
// deletions until the user answers: confirmed, they go ahead; restored, the other side's copies
// come back. Two clients of one account; neither loses a file while a question waits.
#include <gtest/gtest.h>

#include "tests/e2e/E2EFixture.h"

using namespace varnel;
using namespace varnel::test;

namespace {

constexpr int kMany = 24;

class MassDeleteTest : public ::testing::Test, public TE2EFixture {
 public:
  void SetUp() override {
    a = std::make_unique<TE2EClient>(*this, "a");
    b = std::make_unique<TE2EClient>(*this, "b");
    ASSERT_TRUE(a->LogIn());
    ASSERT_TRUE(b->LogIn());
    for (int i = 0; i < kMany; ++i) a->Write("many/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
    a->Write("keep.txt", "kept");
    TSyncManager::TOptions options = FastSyncOptions();
    options.SyncCheck.MassDelete.MinFiles = 10;
    a->Start(options);
    b->Start(options);
    ASSERT_TRUE(Quiet(Clients()));
    ASSERT_EQ(Converged(Clients()), "");
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << LogTail(60);
    a.reset();
    b.reset();
  }
  std::vector<TE2EClient*> Clients() { return {a.get(), b.get()}; }
  // Waits for the question; -1: any number above 0 (deletions that arrive a few at a time
  // may start before the question is asked).
  ::testing::AssertionResult Waiting(TE2EClient& c, int local, int server) {
    TSyncStatus s;
    auto fits = [](int n, int want) { return want < 0 ? n > 0 : n == want; };
    if (dispatcher.ProcessUntil([&] {
          s = c.mgr->Status();
          return s.Overall == TSyncOverall::Waiting && fits(s.DeletesWaitingLocal, local) &&
                 fits(s.DeletesWaitingServer, server);
        },
        60000))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << SyncOverallName(s.Overall) << " local " << s.DeletesWaitingLocal
                                         << " server " << s.DeletesWaitingServer;
  }
  int ServerFiles() {
    int n = 0;
    for (const auto& [rel, content] : ServerTree()) n += content != kFolderMark;
    return n;
  }

  std::unique_ptr<TE2EClient> a, b;
};

TEST_F(MassDeleteTest, AFolderEmptiedHereWaitsThenComesBackOrGoes) {
  a->Remove("many");
  ASSERT_TRUE(Waiting(*a, 0, kMany));
  EXPECT_EQ(ServerFiles(), kMany + 1) << "nothing deleted on the server while it waits";
  EXPECT_EQ(b->Tree().size(), size_t(kMany + 2));

  // Restored: the server's copies come back here.
  ASSERT_TRUE(a->mgr->AnswerMassDelete(TMassDeleteAnswer::Restore));
  ASSERT_TRUE(Quiet(Clients()));
  EXPECT_EQ(Converged(Clients()), "");
  EXPECT_EQ(a->Content("many/f7.txt"), "file 7");
  EXPECT_EQ(ServerFiles(), kMany + 1);

  // Emptied again and confirmed: the deletions go ahead. The other client cannot tell a
  // mistake from a wish either, so it asks too before it follows.
  a->Remove("many");
  ASSERT_TRUE(Waiting(*a, 0, kMany));
  ASSERT_TRUE(a->mgr->AnswerMassDelete(TMassDeleteAnswer::Confirm));
  ASSERT_TRUE(Waiting(*b, -1, 0));
  ASSERT_TRUE(b->mgr->AnswerMassDelete(TMassDeleteAnswer::Confirm));
  ASSERT_TRUE(Quiet(Clients()));
  EXPECT_EQ(Converged(Clients()), "");
  EXPECT_EQ(ServerFiles(), 1);
  EXPECT_EQ(b->Content("many/f7.txt"), "<none>");
  EXPECT_EQ(Lost(Clients(), {"file 0", "file 7", "file 23"}), std::vector<std::string>{}) << "in the recycle bin";
  EXPECT_FALSE(a->mgr->AnswerMassDelete(TMassDeleteAnswer::Confirm)) << "nothing waits any more";
}

TEST_F(MassDeleteTest, ATreeDeletedOnTheServerWaitsAndARestoreUploadsItAgain) {
  TRemote remote(*this);
  ASSERT_TRUE(remote.LogIn());
  ASSERT_EQ(remote.DeleteFolder("many"), "OK");
  ASSERT_TRUE(Waiting(*a, -1, 0));
  EXPECT_EQ(a->Content("many/f7.txt"), "file 7") << "nothing deleted here while it waits";

  ASSERT_TRUE(a->mgr->AnswerMassDelete(TMassDeleteAnswer::Restore));
  ASSERT_TRUE(Quiet(Clients())) << "the other client settles once the files are back on the server";
  EXPECT_EQ(Converged(Clients()), "");
  EXPECT_EQ(ServerFiles(), kMany + 1);
  EXPECT_EQ(b->Content("many/f7.txt"), "file 7");
}

}  // namespace
