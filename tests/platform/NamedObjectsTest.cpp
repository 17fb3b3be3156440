/*
 * Tests the named mutexes and events. The thread-level mutex nests for the thread that holds it.
 * The global mutex is seen across processes, and the kernel releases it when its holder dies. The
 * manual-reset events are made by a creator and only found by an opener. Each test runs under a
 * TIsolatedHome, so the names map to files in a private runtime folder, and cross-process cases
 * fork a child through InChild and read back its exit code.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/NamedObjects.h"
#include "tests/TestSupport.h"

using namespace varnel;
using namespace varnel::test;

namespace {

// Runs fn in a forked child and answers its exit code; the child must not use gtest.
int InChild(const std::function<int()>& fn) {
  // The child runs fn and leaves through _exit, so gtest state inherited from the parent never
  // runs its exit handlers or static destructors in the child; fn's answer becomes the exit code.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that did not exit normally, for example one killed by a signal, answers -1, which no
  // case expects.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(NamedMutex, ExcludesOtherObjectsAndThreadsButNestsForTheHolder) {
  TIsolatedHome home;
  TMutex a("Test.Mutex"), b("Test.Mutex");
  ASSERT_TRUE(a.HasHandle());
  ASSERT_TRUE(a.Wait(0));
  EXPECT_TRUE(a.Held());
  EXPECT_TRUE(a.Wait(0)) << "the holding thread may wait again";
  EXPECT_FALSE(b.Wait(0)) << "another object on the same name is excluded";

  // Starts true, so the expectation can pass only when the thread's Wait(20) really returned
  // false.
  std::atomic<bool> otherThreadGot{true};
  std::thread([&] { otherThreadGot = a.Wait(20); }).join();
  EXPECT_FALSE(otherThreadGot) << "another thread on the same object is excluded";

  // Two successful Wait calls on the holder need two Release calls before the name is free for b.
  a.Release();
  EXPECT_FALSE(b.Probe()) << "one nested release keeps it held";
  a.Release();
  EXPECT_TRUE(b.Probe());
  EXPECT_TRUE(a.Probe()) << "Probe releases again";
}

TEST(NamedMutex, WaitTimesOutThenSucceedsWhenReleased) {
  TIsolatedHome home;
  TMutex holder("Test.Timeout");
  ASSERT_TRUE(holder.Wait(0));
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    TMutex other("Test.Timeout");
    got = other.Wait(10000);
    if (got) other.Release();
  });
  // After 50 ms the waiter's 10 s wait must still be blocked; only the Release below lets it
  // through, well before its timeout.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got);
  holder.Release();
  waiter.join();
  EXPECT_TRUE(got);
}

TEST(NamedMutex, KernelReleasesTheMutexOfADeadHolder) {
  TIsolatedHome home;
  // The child takes the mutex and exits with code 0 without releasing it; code 1 means it could
  // not take it at all.
  EXPECT_EQ(InChild([] {
              TGlobalMutex m("Test.Dead");
              if (!m.Wait(0)) return 1;
              ::_exit(0);  // dies holding it
            }),
            0);
  EXPECT_FALSE(IsMutexHeld("Test.Dead"));
  TGlobalMutex again("Test.Dead");
  EXPECT_TRUE(again.Wait(0));
}

TEST(NamedMutex, HeldAcrossProcesses) {
  TIsolatedHome home;
  TGlobalMutex mine("Test.Cross");
  ASSERT_TRUE(mine.Wait(0));
  // Exit code 0 from both children means the child process saw the parent's hold, and then saw it
  // gone after Release.
  EXPECT_EQ(InChild([] { return IsMutexHeld("Test.Cross") ? 0 : 1; }), 0);
  mine.Release();
  EXPECT_EQ(InChild([] { return IsMutexHeld("Test.Cross") ? 1 : 0; }), 0);
}

TEST(NamedEvent, ManualResetSignalAndWait) {
  TIsolatedHome home;
  TEvent creator("Test.Event", false);
  ASSERT_TRUE(creator.HasHandle());
  EXPECT_FALSE(creator.Wait(0)) << "created non-signalled";
  // With true the object only opens an event that already exists; the later test shows it gets no
  // handle when none does.
  TEvent opener("Test.Event", true);
  ASSERT_TRUE(opener.HasHandle());
  opener.Signal();
  EXPECT_TRUE(creator.Wait(0));
  EXPECT_TRUE(creator.Wait(0)) << "manual reset: stays signalled";
  creator.Reset();
  EXPECT_FALSE(opener.Wait(0));

  std::thread t([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // A different name is signalled first, before this thread opens Test.Event and signals it.
    SignalGlobalEvent("Ignored");
    TEvent e("Test.Event", true);
    e.Signal();
  });
  EXPECT_TRUE(creator.Wait(5000));
  t.join();
}

TEST(NamedEvent, NotPresentAfterItsCreatorDied) {
  TIsolatedHome home;
  TEvent missing("Test.Never", true);
  EXPECT_FALSE(missing.HasHandle());

  EXPECT_EQ(InChild([] {
              TGlobalEvent e("Test.Stale", false);
              e.Signal();
              return e.HasHandle() ? 0 : 1;
            }),
            0);
  // The child made and signalled the event, then exited; opening afterwards must find nothing, and
  // creating it anew must start non-signalled.
  TGlobalEvent stale("Test.Stale", true);
  EXPECT_FALSE(stale.HasHandle()) << "a dead creator's event must not look present";
  TGlobalEvent fresh("Test.Stale", false);
  EXPECT_FALSE(fresh.Wait(0)) << "a new event starts non-signalled whatever was left";
}

TEST(NamedObjects, RuntimeFolderIsPrivate) {
  TIsolatedHome home;
  TMutex m("Test.Private");
  ASSERT_TRUE(m.HasHandle());
  // The runtime folder is owner-only (0700) and the mutex's file is owner read-write only (0600).
  EXPECT_EQ(ModeOf(home.runtimeDir() + "varnel-storage"), 0700u);
  EXPECT_EQ(ModeOf(NamedObjectPath("Test.Private", ".mutex")), 0600u);
}
