// Self-update: the signature check, the CAB layer over libmspack with cabinets made by gcab,
// the installation into a temporary program folder (refusals change no file; a file in use
// waits as ".new" for the complete-update start) and whole update runs started by the daily
// report against the reference service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>

#include "app/StartUnit.h"
#include "platform/Paths.h"
#include "service/ArchiveU.h"
#include "service/HitsUnit.h"
#include "service/SignatureU.h"
#include "tests/service/ServiceFixture.h"

using namespace varnel;
using namespace varnel::test;
using namespace std::chrono_literals;

namespace {

// The four files in every test package. The names "aaaa" (4 bytes) and "bbbbbb" (6 bytes) fit
// RenameCabEntry's same-length rule, so they can become "../x" (4), "..\\x" (4) or "/tmp/x" (6) in
// place.
const std::vector<std::pair<std::string, std::string>> kFiles = {{"varnel-storage", "new program"},
                                                                 {"readme.txt", "new readme"},
                                                                 {"aaaa", "payload"},
                                                                 {"bbbbbb", "more"}};

// Every file under a folder (except the update folder) with its content.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
  // Keys are paths relative to the folder, found by cutting off its length. This works because
  // programFolder() ends in "/", so "prog/readme.txt" gives "readme.txt".
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    std::string rel = e.path().string().substr(folder.size());
    // Skips every path starting with "Update", which covers the update folder and what Stage puts
    // there, so staging a package does not change a snapshot.
    if (rel.rfind("Update", 0) == 0) continue;
    // A folder is recorded as "<dir>", so a folder that appears or vanishes also changes the map.
    files[rel] = e.is_regular_file() ? ReadFile(e.path().string()) : "<dir>";
  }
  return files;
}

class UpdateTest : public TServiceTest {
 protected:
  void SetUp() override {
    TServiceTest::SetUp();
    // Each test starts from an old program and readme, so a refusal can be seen as these staying
    // unchanged.
    WriteFile(programFolder() + "varnel-storage", "old program");
    ::chmod((programFolder() + "varnel-storage").c_str(), 0755);
    WriteFile(programFolder() + "readme.txt", "old readme");
  }
  // Puts a package and its signature (none when empty) into the update folder.
  std::string Stage(const std::string& name, const std::string& package,
                    const std::string& signature) {
    // This is the same folder that Options() gives as updateFolder, so InstallPackage finds the
    // package where the test staged it.
    std::string folder = programFolder() + "Update/";
    ForceFolder(folder, false, true);
    WriteFile(folder + name, package);
    // With an empty signature no ".sig" file is written at all, which is how the unsigned cases
    // reach the installer.
    if (!signature.empty()) WriteFile(folder + name + ".sig", signature);
    return folder + name;
  }
  void ExpectInstalled() {
    EXPECT_EQ(ReadFile(programFolder() + "varnel-storage"), "new program");
    EXPECT_EQ(ModeOf(programFolder() + "varnel-storage") & 0777, 0755u)
        << "the program stays executable";
    EXPECT_EQ(ReadFile(programFolder() + "readme.txt"), "new readme");
    EXPECT_EQ(ReadFile(programFolder() + "aaaa"), "payload");
    // A ".old" copy left behind would mean the swap did not finish cleanly.
    EXPECT_FALSE(Exists(programFolder() + "varnel-storage.old"));
  }
};

// A recorder of the message boxes; answers questions with Yes.
class TRecordingUpdateUI : public THeadlessUpdateUI {
 public:
  bool Message(const std::string&, const std::string& text, TBox kind) override {
    // Text and kind are pushed together, so index i of both vectors describes the same box.
    messages.push_back(text);
    kinds.push_back(kind);
    // Returning true answers every question with Yes.
    return true;
  }
  std::vector<std::string> messages;
  std::vector<TBox> kinds;
};

}  // namespace

// ---- signatures ----

TEST(Signature, VerifiesOnlyTheSignedBytesUnderTheKey) {
  // Two fresh keys, so OtherKey is checked with a valid key that simply did not sign.
  TTestKey key, other;
  const std::string data = "package bytes";
  const std::string sig = key.Sign(data);
  std::string flipped = sig;
  // Flips one bit of a 64-byte signature while keeping its length, so only the content check can
  // catch it.
  flipped[10] ^= 1;
  struct Case {
    const char* name;
    std::string data, sig, key;
    bool ok;
  };
  for (const Case& c :
       {Case{"Good", data, sig, key.publicKey, true},
        Case{"DataChanged", data + "x", sig, key.publicKey, false},
        Case{"SignatureChanged", data, flipped, key.publicKey, false},
        Case{"SignatureShort", data, sig.substr(0, 63), key.publicKey, false},
        Case{"OtherKey", data, sig, other.publicKey, false}, Case{"NoKey", data, sig, "", false},
        Case{"BuiltInKey", data, sig, BuiltInUpdateKey(), false}}) {
    std::string why;
    // Success and an empty reason must agree. Each failure has to say why, and a pass must leave
    // why empty.
    EXPECT_EQ(VerifySignature(c.data, c.sig, c.key, &why), c.ok) << c.name;
    EXPECT_EQ(why.empty(), c.ok) << c.name << ": " << why;
  }
  EXPECT_EQ(BuiltInUpdateKey().size(), kUpdateKeySize);
}

// ---- the progress window's texts ----

TEST(ProgressTexts, TimeLeftRateAndEstimate) {
  // Without translations the texts come out in their untranslated form.
  ClearTranslations();
  struct Case {
    int64_t seconds;
    const char* text;
  };
  // Seconds are dropped once hours appear: 3725 s is 1 h 2 min 5 s but reads "1 h 2 min ". Hours
  // do not roll into days: 90000 s gives "25 h ".
  for (const Case& c :
       {Case{0, "0 sec"}, Case{5, "5 sec"}, Case{65, "1 min 5 sec"}, Case{120, "2 min 0 sec"},
        Case{3600, "1 h "}, Case{3725, "1 h 2 min "}, Case{90000, "25 h "}})
    EXPECT_EQ(UpdateTimeLeftText(c.seconds), c.text) << c.seconds;
  // The rate is in units of 1024 bytes: 1536 / 1024 = 1.5.
  EXPECT_EQ(UpdateRateText(1536), "1.5 kB/s");
  // A last argument of 0 gives "-". With 2, the text starts with the first argument's time as
  // UpdateTimeLeftText would write 5 seconds.
  EXPECT_EQ(UpdateEstimateText(5, 10, 20, 0), "-");
  EXPECT_EQ(UpdateEstimateText(5, 10, 20, 2).rfind("5 sec (", 0), 0u);
}

// ---- the archive layer ----

TEST(Archive, ListsAndExtractsACabinetMadeByGcab) {
  TTempDir dir;
  // 70000 bytes is more than two 32 KiB cabinet data blocks, so extraction must join several
  // blocks.
  WriteFile(dir / "p.CAB",
            MakeCab(dir, {{"one.txt", "first"}, {"two.bin", std::string(70000, 'z')}}));
  // An upper-case ".CAB" is still taken as a cabinet. In FailuresSayWhatWentWrong, ".zip" leaves
  // the archive without a type.
  TArchive archive(dir / "p.CAB");
  std::vector<std::string> names;
  ASSERT_TRUE(archive.LoadArchiveContents(&names)) << archive.Error();
  // Names come back in the order they were given to gcab.
  EXPECT_EQ(names, (std::vector<std::string>{"one.txt", "two.bin"}));
  WriteFile(dir / "out-one.txt", "");
  ForceFolder(dir / "out", false, true);
  WriteFile(dir / "out/one.txt", "stale");
  // The existing "stale" one.txt is overwritten when the second argument is true.
  ASSERT_TRUE(archive.DecompressToDir(dir / "out", true)) << archive.Error();
  EXPECT_EQ(ReadFile(dir / "out/one.txt"), "first");
  EXPECT_EQ(ReadFile(dir / "out/two.bin"), std::string(70000, 'z'));
}

TEST(Archive, FailuresSayWhatWentWrong) {
  TTempDir dir;
  WriteFile(dir / "junk.cab", "not a cabinet at all");
  const std::string prefix = "Internal error in module \"ArchivesClass\": \nFunction ";
  struct Case {
    const char* name;
    std::function<bool(TArchive&)> op;
    std::string file;
    std::string error;
  };
  // Each case uses a fresh TArchive, so one case's error text cannot leak into the next.
  for (const Case& c : {
           Case{"Missing",
                [](TArchive& a) {
                  std::vector<std::string> n;
                  return a.LoadArchiveContents(&n);
                },
                dir / "missing.cab",
                "\"LoadArchiveContents\" - File \"" + dir / "missing.cab" + "\" does not exist!"},
           Case{
               "NotACabinet",
               [](TArchive& a) {
                 std::vector<std::string> n;
                 return a.LoadArchiveContents(&n);
               },
               dir / "junk.cab",
               "\"LoadArchiveContents\" - Cannot initialize archive \"" + dir / "junk.cab" + "\"!"},
           Case{"NoList", [](TArchive& a) { return a.LoadArchiveContents(nullptr); },
                dir / "junk.cab",
                "\"LoadArchiveContents\" - parameter ResFileNames (TStrings) is nil!"},
           Case{"NoTarget", [](TArchive& a) { return a.DecompressToDir("", false); },
                dir / "junk.cab", "\"DecompressToDir\" - parameter TargetDit (string) is empty!"},
           Case{"UnknownFormat", [](TArchive& a) { return a.DecompressToDir("x", false); },
                dir / "p.zip",
                "\"DecompressToDir\" - Archives Class is not initialized to specific type!"},
           Case{"UnknownType", [](TArchive& a) { return a.SetArchiveType(77); }, dir / "p.zip",
                "\"SetArchiveType\" - unknown value in parameter AArchiveType!"},
       }) {
    TArchive archive(c.file);
    EXPECT_FALSE(c.op(archive)) << c.name;
    // The whole text is compared, prefix included, so any change to the wording fails here.
    EXPECT_EQ(archive.Error(), prefix + c.error) << c.name;
  }
}

// ---- installing a package ----

struct InstallCase {
  const char* name;
  // Turns the signed cabinet of kFiles into what the update folder holds: package, signature.
  std::function<std::pair<std::string, std::string>(const std::string& cab, const TTestKey& key)>
      make;
  bool installs;
};

class InstallPackageTest : public UpdateTest, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(InstallPackageTest, InstallsOnlyASignedCabinetWithPlainNames) {
  // MakeCab works in programDir's "cab-src/", a sibling of "prog/", so building the package leaves
  // the program folder's snapshot untouched.
  const std::string cab = MakeCab(programDir, kFiles);
  auto [package, signature] = GetParam().make(cab, key);
  // Taken before staging; Snapshot ignores the Update folder anyway.
  const auto before = Snapshot(programFolder());
  const std::string staged = Stage("p.cab", package, signature);
  EXPECT_EQ(InstallPackage(staged, Options()), GetParam().installs);
  if (GetParam().installs) {
    ExpectInstalled();
  } else {
    EXPECT_EQ(Snapshot(programFolder()), before);
    // "x" directly under programDir is where "../x" would land, one level above "prog/".
    EXPECT_FALSE(Exists(programDir.path() + "x"));
  }
  EXPECT_FALSE(Exists(staged)) << "the package is gone either way";
  EXPECT_FALSE(Exists(staged + ".sig"));
  // No rename is refused with the default options, so onPending is never called.
  EXPECT_EQ(pending, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Packages, InstallPackageTest,
    ::testing::Values(InstallCase{"Signed",
                                  [](const std::string& c, const TTestKey& k) {
                                    // The package is signed as it is, which is the only case
                                    // expected to install.
                                    return std::pair{c, k.Sign(c)};
                                  },
                                  true},
                      InstallCase{"Unsigned",
                                  [](const std::string& c, const TTestKey&) {
                                    return std::pair{c, std::string()};
                                  },
                                  false},
                      InstallCase{"SignedByAnotherKey",
                                  [](const std::string& c, const TTestKey&) {
                                    return std::pair{c, TTestKey().Sign(c)};
                                  },
                                  false},
                      InstallCase{"Truncated",
                                  [](const std::string& c, const TTestKey& k) {
                                    // The last 3 bytes are cut but the signature covers the whole
                                    // cabinet, so verification fails before the cabinet is read.
                                    return std::pair{c.substr(0, c.size() - 3), k.Sign(c)};
                                  },
                                  false},
                      InstallCase{"Tampered",
                                  [](const std::string& c, const TTestKey& k) {
                                    // The name changes case and the signature covers the original
                                    // bytes, so verification fails.
                                    std::string t = RenameCabEntry(c, "readme.txt", "README.txt");
                                    return std::pair{t, k.Sign(c)};
                                  },
                                  false},
                      // Signed as they are: the names alone must stop them.
                      InstallCase{"ParentName",
                                  [](const std::string& c, const TTestKey& k) {
                                    // These three are signed after renaming, so their signatures
                                    // verify and only the entry-name check can refuse them.
                                    std::string t = RenameCabEntry(c, "aaaa", "../x");
                                    return std::pair{t, k.Sign(t)};
                                  },
                                  false},
                      InstallCase{"AbsoluteName",
                                  [](const std::string& c, const TTestKey& k) {
                                    std::string t = RenameCabEntry(c, "bbbbbb", "/tmp/x");
                                    return std::pair{t, k.Sign(t)};
                                  },
                                  false},
                      InstallCase{"BackslashName",
                                  [](const std::string& c, const TTestKey& k) {
                                    std::string t = RenameCabEntry(c, "aaaa", "..\\x");
                                    return std::pair{t, k.Sign(t)};
                                  },
                                  false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateTest, AFileInUseWaitsAsNewAndTheCompleteUpdateSwapsItIn) {
  // The real program, so that its complete-update mode can run from the program folder.
  const std::string exe = programFolder() + "varnel-storage";
  // A copy of the real program is placed in the program folder so that the child process below
  // runs its complete-update mode there.
  ASSERT_TRUE(ForceCopyFile(VARNEL_PROGRAM, exe, false, true));
  const std::string running = ReadFile(exe);
  const std::string cab = MakeCab(programDir, kFiles);
  TUpdateOptions o = Options();
  // Renaming fails for "varnel-storage" and "aaaa" to act as files in use. Every other name is
  // renamed normally.
  o.renameFile = [](const std::string& from, const std::string& to) {
    if (ExtractFileName(from) == "varnel-storage" || ExtractFileName(from) == "aaaa")
      return false;  // busy
    return std::rename(from.c_str(), to.c_str()) == 0;
  };
  // "aaaa" exists before the install, so it too has an old file that cannot be moved aside.
  WriteFile(programFolder() + "aaaa", "old payload");
  ASSERT_TRUE(InstallPackage(Stage("p.cab", cab, key.Sign(cab)), o));
  // One onPending call for each of the two busy files.
  EXPECT_EQ(pending, 2);
  EXPECT_EQ(ReadFile(programFolder() + "aaaa.new"), "payload");
  // The running program is untouched until the complete-update start.
  EXPECT_EQ(ReadFile(exe), running);
  EXPECT_EQ(ReadFile(exe + ".new"), "new program");
  EXPECT_EQ(ReadFile(programFolder() + "readme.txt"), "new readme")
      << "files not in use are replaced at once";
  EXPECT_FALSE(Exists(programFolder() + "readme.old"));

  // The copied program is started with "/completeupdate" and must swap every waiting ".new" file
  // in and exit with 0 within 20 seconds.
  TChild complete(exe, {"/completeupdate"});
  int code = -1;
  ASSERT_TRUE(complete.WaitExit(20s, code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadFile(exe), "new program");
  EXPECT_EQ(ReadFile(programFolder() + "aaaa"), "payload")
      << "every waiting file, not only the program";
  EXPECT_FALSE(Exists(exe + ".new"));
  EXPECT_FALSE(Exists(exe + ".old"));
  EXPECT_FALSE(Exists(programFolder() + "aaaa.new"));
}

// ---- whole runs: the daily report's answer starts the update ----

struct RunCase {
  const char* name;
  std::function<void(UpdateTest&)> publish;
  bool installs;
  // When left out, done takes the value of installs. Only SecondPackageFails sets it apart,
  // because it installs but is not done.
  bool done = installs;  // ShowUpdatedBubble set
};

// The using-declarations make the fixture's protected members public. This lets the publish
// lambdas, which get an UpdateTest& and cast it to UpdateRunTest&, reach them; the cast is valid
// because each test object is an UpdateRunTest.
class UpdateRunTest : public UpdateTest, public ::testing::WithParamInterface<RunCase> {
 public:
  using UpdateTest::key;
  using UpdateTest::programDir;
  using UpdateTest::Publish;
  using UpdateTest::service;
  using UpdateTest::ui;
};

TEST_P(UpdateRunTest, TheDailyAnswerStartsTheUpdate) {
  // Taken before publishing, because Publish builds its cabinet in programDir's "cab-src/",
  // outside the program folder.
  const auto before = Snapshot(programFolder());
  GetParam().publish(*this);
  {
    TDailyReports reports(*settings, Options());
    // LASTUPDATE_DT was set 3 days back in the fixture, so an automatic run is not held back by
    // the one-day rule tested below.
    ASSERT_TRUE(reports.CheckDue());
    ASSERT_TRUE(reports.WaitIdle(60000));
  }
  ASSERT_EQ(ReportsOf("daily").size(), 1u);
  // The date moves to now whenever the version answer is read, even when the install is then
  // refused.
  EXPECT_EQ(settings->GetDate("LASTUPDATE_DT"), now) << "versions arrived";
  if (GetParam().installs)
    ExpectInstalled();
  else
    EXPECT_EQ(Snapshot(programFolder()), before);
  // ShowUpdatedBubble is 1 only when the whole run is done.
  EXPECT_EQ(settings->GetInt("ShowUpdatedBubble"), GetParam().done ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, UpdateRunTest,
    ::testing::Values(
        RunCase{"Signed",
                [](UpdateTest& t) { static_cast<UpdateRunTest&>(t).Publish("p.cab", kFiles); },
                true},
        RunCase{"AnnouncedSize",
                [](UpdateTest& t) {
                  auto& r = static_cast<UpdateRunTest&>(t);
                  std::string cab = MakeCab(r.programDir, kFiles);
                  // The announced size equals the cabinet's size exactly, so the download passes
                  // the size check.
                  r.service->PublishUpdate("v", "p.cab", cab, r.key.Sign(cab),
                                           static_cast<int64_t>(cab.size()));
                },
                true},
        RunCase{"DroppedIntoTheServiceFolder",
                [](UpdateTest& t) {
                  auto& r = static_cast<UpdateRunTest&>(t);
                  std::string cab = MakeCab(r.programDir, kFiles);
                  // The files are put straight into the service's data folder with a ".sig" beside
                  // them, instead of going through PublishUpdate.
                  std::string folder = r.service->Store().DataFolder() + "updates/";
                  ForceFolder(folder, false, true);
                  WriteFile(folder + "p.cab", cab);
                  WriteFile(folder + "p.cab.sig", r.key.Sign(cab));
                },
                true},
        RunCase{
            "Unsigned",
            [](UpdateTest& t) { static_cast<UpdateRunTest&>(t).Publish("p.cab", kFiles, false); },
            false},
        RunCase{"WronglySigned",
                [](UpdateTest& t) {
                  auto& r = static_cast<UpdateRunTest&>(t);
                  std::string cab = MakeCab(r.programDir, kFiles);
                  r.service->PublishUpdate("v", "p.cab", cab, TTestKey().Sign(cab));
                },
                false},
        RunCase{"Truncated",
                [](UpdateTest& t) {
                  auto& r = static_cast<UpdateRunTest&>(t);
                  r.Publish("p.cab", kFiles);
                  // A Drop fault on the "Update" requests damages the download of a correctly
                  // signed package.
                  r.service->AddFault("Update", ref::TFault::Drop(100));
                },
                false},
        RunCase{"LargerThanAnnounced",
                [](UpdateTest& t) {
                  auto& r = static_cast<UpdateRunTest&>(t);
                  std::string cab = MakeCab(r.programDir, kFiles);
                  // Announcing one byte less than the cabinet makes the download larger than
                  // announced, and it is refused.
                  r.service->PublishUpdate("v", "p.cab", cab, r.key.Sign(cab),
                                           static_cast<int64_t>(cab.size()) - 1);
                },
                false},
        RunCase{"NotFound",
                [](UpdateTest& t) {
                  auto& r = static_cast<UpdateRunTest&>(t);
                  r.Publish("p.cab", kFiles);
                  r.service->AddFault("Update", ref::TFault::Http(404));
                },
                false},
        RunCase{"Cancelled",
                [](UpdateTest& t) {
                  auto& r = static_cast<UpdateRunTest&>(t);
                  r.Publish("p.cab", kFiles);
                  r.ui.cancel = true;
                },
                false},
        // Each package stands alone: the first goes in, the run is not reported as done.
        RunCase{"SecondPackageFails",
                [](UpdateTest& t) {
                  auto& r = static_cast<UpdateRunTest&>(t);
                  r.Publish("p.cab", kFiles);
                  // The second package is unsigned, so it is refused while the first one stays
                  // installed.
                  r.Publish("q.cab", {{"other", "x"}}, false);
                },
                true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateTest, APackageAddressWithAQueryIsStoredUnderItsLastComponent) {
  Publish("p.cab", kFiles);
  TUpdater updater(*settings, Options());
  // A query after the file name must not end up in the stored file name. The -1 is the same value
  // as Publish's default for announced.
  ASSERT_TRUE(
      updater.Run(200, false, {{"v", service->BaseUrl() + "updates/p.cab?lang=en&v=2", -1}}));
  ExpectInstalled();
}

TEST_F(UpdateTest, WithUpdatesOffTheReportGoesButNoVersionIsRead) {
  // With updates off, the daily report is still sent once.
  settings->SetValue("AllowUpdates", "0");
  const auto before = Snapshot(programFolder());
  Publish("p.cab", kFiles);
  TDailyReports reports(*settings, Options());
  ASSERT_TRUE(reports.CheckDue());
  ASSERT_TRUE(reports.WaitIdle(60000));
  EXPECT_EQ(ReportsOf("daily").size(), 1u);
  EXPECT_EQ(Snapshot(programFolder()), before);
  // LASTUPDATE_DT keeps the fixture's now - 3, which shows the version answer was not read.
  EXPECT_EQ(settings->GetDate("LASTUPDATE_DT"), now - 3) << "the answer was not read";
}

TEST_F(UpdateTest, AnAutomaticRunWithinADayOfTheLastUpdateDoesNothing) {
  // Half a day after now, which still falls within a day of it.
  settings->SetDate("LASTUPDATE_DT", now + 0.5);  // either way counts
  const auto before = Snapshot(programFolder());
  Publish("p.cab", kFiles);
  TDailyReports reports(*settings, Options());
  ASSERT_TRUE(reports.CheckDue());
  ASSERT_TRUE(reports.WaitIdle(60000));
  EXPECT_EQ(Snapshot(programFolder()), before);
}

TEST_F(UpdateTest, ManualChecksSayWhatTheyFound) {
  struct Case {
    const char* name;
    bool reachable;
    std::string message;
  };
  // NoVersion runs first, so the unreachable address set for NoConnection cannot affect it.
  for (const Case& c : {Case{"NoVersion", true, "There is no new version available."},
                        Case{"NoConnection", false,
                             "A connection error has occured. Please check your Internet "
                             "connection and try again."}}) {
    SCOPED_TRACE(c.name);
    // Port 1 on loopback stands for a server that cannot be reached.
    if (!c.reachable) settings->SetValue("URLDAILYHIT", "http://127.0.0.1:1/SendLog?cr=%CU%");
    TSettings current(home.dataHome());  // addresses are read when settings are made
    TRecordingUpdateUI recorder;
    TUpdateOptions o = Options();
    o.ui = &recorder;
    // The true argument makes this a manual check, which must show exactly one message box with
    // the text expected for the case.
    TDailyHitThr manual(current, true, o);
    manual.Start();
    ASSERT_TRUE(manual.WaitDone(60000));
    ASSERT_EQ(recorder.messages.size(), 1u);
    EXPECT_EQ(recorder.messages[0], c.message);
  }
}
