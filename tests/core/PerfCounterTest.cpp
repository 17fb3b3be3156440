/*
 * Checks TVLPerformanceCounter: Start fills a TPerformanceData with the step, text and amount,
 * Stop adds it into the totals for that step even under concurrent use, and GetData returns the
 * totals, which FormatPerformanceLine and FormatPerformanceRate turn into text.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/PerfCounterUnit.h"

using namespace varnel;

TEST(PerfCounter, NeverMeasuredStepShowsNotAvailable) {
  TVLPerformanceCounter c;
  TPerformanceData d = c.GetData(piCleanUp);
  EXPECT_EQ(d.Id, piUnknown);
  EXPECT_EQ(d.Count, 0);
  // A step that was never measured shows N/A for both times with a count of 0, and it has no rate.
  EXPECT_EQ(FormatPerformanceLine(d), "N/A ms N/A ms  (0) ");
  EXPECT_EQ(FormatPerformanceRate(d), "");
}

TEST(PerfCounter, StopAccumulatesCountsAmountsAndTimes) {
  TVLPerformanceCounter c;
  TPerformanceData a, b;
  c.Start(piDownloadFileCall, "first", 1000, a);
  c.Stop(a);
  c.Start(piDownloadFileCall, "second", 3000, b);
  b.CpuTime = -1;  // a thread whose processor time cannot be read
  c.Stop(b);
  TPerformanceData d = c.GetData(piDownloadFileCall);
  EXPECT_EQ(d.Count, 2);
  EXPECT_EQ(d.Amount, 4000);
  // Text keeps the last measurement's text, while counts and amounts add up: 1000 + 3000 = 4000.
  EXPECT_EQ(d.Text, "second");
  EXPECT_GE(d.TotalTime, d.Elapsed);
  EXPECT_EQ(FormatPerformanceLine(d).rfind("N/A ms ", 0), 0u);

  // TotalTime is in days, so 2/86400 is two seconds, and 4000 over 2 s gives 2000/s.
  d.TotalTime = 2.0 / 86400.0;
  EXPECT_EQ(FormatPerformanceRate(d), "2000/s");
}

TEST(PerfCounter, ConcurrentStopsLoseNothing) {
  TVLPerformanceCounter c;
  std::vector<std::thread> pool;
  for (int t = 0; t < 4; ++t)
    pool.emplace_back([&c] {
      for (int i = 0; i < 500; ++i) {
        TPerformanceData d;
        c.Start(piMD5Calculation, "f", 2, d);
        c.Stop(d);
      }
    });
  for (auto& t : pool) t.join();
  // 4 threads × 500 stops = 2000 stops, each adding 2 to the amount.
  EXPECT_EQ(c.GetData(piMD5Calculation).Count, 2000);
  EXPECT_EQ(c.GetData(piMD5Calculation).Amount, 4000);
}
