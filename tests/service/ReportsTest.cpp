// Usage reports against the reference service: the once-a-day rule, the mutex that lets one
// report out at a time, the parameter sets the service decodes, the configuration values of the
// answer and the application event reports.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/NamedObjects.h"
#include "protocol/ReportU.h"
#include "service/HitsUnit.h"
#include "service/LogHitsUnit.h"
#include "tests/service/ServiceFixture.h"

using namespace varnel;
using namespace varnel::test;
using namespace std::chrono_literals;

namespace {

class ReportsTest : public TServiceTest {};

struct DueCase {
  const char* name;
  // The value is in days, the unit of the fixture's now, so 1.0 / 24 is an hour.
  double lastHitOffsetDays;  // LASTDAILYHIT_DT relative to now; NaN: never sent
  bool due;
};

class DailyDueTest : public TServiceTest, public ::testing::WithParamInterface<DueCase> {};

}  // namespace

// A report is due when the last one lies more than a day away in either direction, so a date in
// the future does not block reports for good. An hour either way is not due; 25 hours either way
// is.
TEST_P(DailyDueTest, OneDayEitherWay) {
  if (!std::isnan(GetParam().lastHitOffsetDays))
    settings->SetDate("LASTDAILYHIT_DT", now + GetParam().lastHitOffsetDays);
  {
    TDailyReports reports(*settings, Options());
    EXPECT_EQ(reports.CheckDue(), GetParam().due);
    // WaitIdle must come inside the scope, before reports is destroyed, so that a report sent on
    // another thread has been recorded.
    ASSERT_TRUE(reports.WaitIdle(20000));
  }
  EXPECT_EQ(ReportsOf("daily").size(), GetParam().due ? 1u : 0u);
  if (GetParam().due) {
    // After sending, the stored date is exactly the fixture's now, which the next due check
    // measures from.
    EXPECT_EQ(settings->GetDate("LASTDAILYHIT_DT"), now);
  }
}

INSTANTIATE_TEST_SUITE_P(Rule, DailyDueTest,
                         ::testing::Values(DueCase{"Never", std::nan(""), true},
                                           DueCase{"AnHourAgo", -1.0 / 24, false},
                                           DueCase{"AnHourAhead", 1.0 / 24, false},
                                           DueCase{"ADayAndAnHourAgo", -25.0 / 24, true},
                                           DueCase{"ADayAndAnHourAhead", 25.0 / 24, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReportsTest, DailyReportGoesOnceADayWithItsParameters) {
  TDailyReports reports(*settings, Options());
  ASSERT_TRUE(reports.CheckDue());
  ASSERT_TRUE(reports.WaitIdle(20000));
  // 23 hours after the first report is not due. Two more hours make 25 hours, which is.
  now += 23.0 / 24;
  EXPECT_FALSE(reports.CheckDue()) << "a second report the same day";
  now += 2.0 / 24;
  EXPECT_TRUE(reports.CheckDue());
  ASSERT_TRUE(reports.WaitIdle(20000));

  auto daily = ReportsOf("daily");
  ASSERT_EQ(daily.size(), 2u);
  const auto& r = daily[0];
  EXPECT_EQ(r.Param("CFG"), "1");
  EXPECT_EQ(r.Param("UID"), settings->GetUid());
  EXPECT_EQ(r.Param("LOG"), "user@example.com");
  EXPECT_EQ(r.Param("INS"), "10");
  EXPECT_EQ(r.Param("VER").rfind("APP=", 0), 0u);
  EXPECT_NE(r.Param("VER").find(",SQLITE3="), std::string::npos);
  // The random parameters sit between the named ones, in the agreed order.
  std::vector<std::string> order;
  for (const auto& [k, v] : r.params)
    order.push_back(k.substr(0, k.find('_') == std::string::npos ? k.size() : k.find('_') + 1));
  EXPECT_EQ(order, (std::vector<std::string>{"RAND0_", "CFG", "UID", "RAND1_", "LOG", "RAND2_",
                                             "INS", "RAND3_", "VER", "RANDOMIZER"}));
}

TEST_F(ReportsTest, ASecondReportWhileTheFirstHoldsTheMutexSendsNothing) {
  // The test itself holds the mutex with a zero-wait acquire, so the report thread finds it taken.
  TGlobalMutex held(kDailyHitMutexName);
  ASSERT_TRUE(held.Wait(0));
  TDailyHitThr second(*settings, false, Options());
  second.Start();
  ASSERT_TRUE(second.WaitDone(20000));
  EXPECT_FALSE(second.Sent());
  // After release, a new report thread gets the mutex and sends the report, with status 200.
  held.Release();
  EXPECT_TRUE(ReportsOf("daily").empty());

  TDailyHitThr third(*settings, false, Options());
  third.Start();
  ASSERT_TRUE(third.WaitDone(20000));
  EXPECT_TRUE(third.Sent());
  EXPECT_EQ(third.Status(), 200);
}

TEST_F(ReportsTest, ConfigurationValuesOfTheAnswerAreStored) {
  // Text before a colon in a key is dropped, and the key's spaces are trimmed while the value's
  // leading space is kept. A line without "=" stores nothing, and CAFile is refused.
  service->SetDailyConfig(
      "x:URLHOMEPAGE=http://example.invalid/home\r\n"
      ":=a colon alone names nothing\r\n"
      "  Greeting  = hello, world & 100%\r\n"
      "CAFile=/tmp/not-trusted.pem\r\n"
      "no equals sign here\r\n");
  const std::string caFile = settings->GetValue("CAFile", "");
  TDailyHitThr daily(*settings, false, Options());
  daily.Start();
  ASSERT_TRUE(daily.WaitDone(20000));
  EXPECT_EQ(settings->GetValue("URLHOMEPAGE", ""), "http://example.invalid/home");
  EXPECT_EQ(settings->GetValue("Greeting", ""), " hello, world & 100%");
  EXPECT_EQ(settings->GetValue("CAFile", ""), caFile)
      << "an answer must not change the trust anchor";
  EXPECT_EQ(settings->GetValue("no equals sign here", "unset"), "unset");
}

TEST(ConfigScramble, RotatesThePrintableRangeAndUndoesItself) {
  // Each byte from "!" to "~" moves 47 places and wraps: "!" (33) becomes "P" (80), and "~" (126)
  // becomes 173 - 94 = 79, "O". Space and CRLF stay as they are.
  EXPECT_EQ(ScrambleConfigText("!~ Aa\r\n"), "PO p2\r\n");
  const std::string all = [] {
    std::string s;
    for (int c = 0; c < 256; ++c) s += static_cast<char>(c);
    return s;
  }();
  // The round trip over all 256 byte values shows that bytes outside the rotated range pass
  // through unchanged.
  EXPECT_EQ(UnscrambleConfigText(ScrambleConfigText(all)), all);
}

struct InstallReportCase {
  const char* name;
  bool install;
  const char* action;
};

class InstallReportTest : public TServiceTest, public ::testing::WithParamInterface<InstallReportCase> {};

TEST_P(InstallReportTest, ReachesTheServiceWithItsParameters) {
  auto report = StartInstallReport(*settings, GetParam().install);
  ASSERT_TRUE(report->WaitDone(15000));
  auto got = ReportsOf("install");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].action, GetParam().action);
  EXPECT_EQ(got[0].Param("CFG"), "1");
  EXPECT_EQ(got[0].Param("UID"), settings->GetUid());
  // An install report carries no log-in, but an uninstall report carries the account's email.
  EXPECT_EQ(got[0].Param("LOG"), GetParam().install ? "" : "user@example.com");
  EXPECT_EQ(got[0].params.front().first.rfind("RNDX_", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, InstallReportTest,
                         ::testing::Values(InstallReportCase{"Install", true, "INQXR"},
                                           InstallReportCase{"Uninstall", false, "UNQXR"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReportsTest, EventReportsOnlyWhenSwitchedOn) {
  // Event reports stay off until LOG_HITS_APP is "1", and the call returns false while they are
  // off.
  EXPECT_FALSE(ReportAppEvent(*settings, 1, 41));
  settings->SetValue("LOG_HITS_APP", "1");
  ASSERT_TRUE(ReportAppEvent(*settings, 1, 41));
  ASSERT_TRUE(WaitFor([&] { return !ReportsOf("event").empty(); }, 20s));
  auto e = ReportsOf("event");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].action, "VL_APP");
  // The code is 10000 + 100 × the first argument + the second: 1 and 41 give 10141, and 2 and 0
  // give 10200.
  EXPECT_EQ(e[0].Param("Result_Code"), "10141");
  EXPECT_EQ(e[0].Param("TbId"), "1");
  EXPECT_EQ(e[0].Param("TUID"), settings->GetUid());
  EXPECT_EQ(e[0].Param("String_Code"), "");
  EXPECT_NE(AppEventUrl(*settings, 2, 0).find("Result_Code=10200&String_Code="), std::string::npos);
}
