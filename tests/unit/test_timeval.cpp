#include "Base/timeval.h"

#include <gtest/gtest.h>

#include "zonescope.h"

#include <cstdlib>
#include <string>

namespace {


constexpr const char *utc = "UTC0";

time_t local(int year, int month, int day, int hour, int minute, int second) {
  struct tm f {};
  f.tm_year = year - 1900;
  f.tm_mon = month - 1;
  f.tm_mday = day;
  f.tm_hour = hour;
  f.tm_min = minute;
  f.tm_sec = second;
  f.tm_isdst = -1;
  return mktime(&f);
}

std::string show(time_t t) {
  struct tm f;
  localtime_r(&t, &f);
  char text[40];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &f);
  return text;
}

} // namespace

TEST(Calendar, BoundariesUnderUtcAndUnderDaylightSaving) {
  struct Case {
    const char *name;
    time_t (*function)(time_t);
    int from[6];
    const char *utcResult, *parisResult;
  } cases[] = {
      {"month end, leap February", getTimestampOfMonthEnd, {2024, 2, 10, 12, 0, 0},
       "2024-02-29 23:59:59 UTC", "2024-02-29 23:59:59 CET"},
      {"month end, December", getTimestampOfMonthEnd, {2023, 12, 31, 23, 0, 0},
       "2023-12-31 23:59:59 UTC", "2023-12-31 23:59:59 CET"},
      {"month end across the autumn change", getTimestampOfMonthEnd, {2024, 10, 2, 9, 0, 0},
       "2024-10-31 23:59:59 UTC", "2024-10-31 23:59:59 CET"},
      {"month begin", getTimestampOfMonthBegin, {2024, 4, 30, 1, 2, 3},
       "2024-04-01 00:00:00 UTC", "2024-04-01 00:00:00 CEST"},
      {"day end on the spring change", getTimestampOfDayEnd, {2024, 3, 31, 1, 0, 0},
       "2024-03-31 23:59:59 UTC", "2024-03-31 23:59:59 CEST"},
      {"next day from 31 December", getTimestampOfNextDay, {2023, 12, 31, 18, 30, 0},
       "2024-01-01 00:00:00 UTC", "2024-01-01 00:00:00 CET"},
      {"next day over the autumn change", getTimestampOfNextDay, {2024, 10, 27, 0, 30, 0},
       "2024-10-28 00:00:00 UTC", "2024-10-28 00:00:00 CET"},
      {"next hour at year end", getTimestampOfNextHour, {2023, 12, 31, 23, 59, 59},
       "2024-01-01 00:00:00 UTC", "2024-01-01 00:00:00 CET"},
      {"next hour over the spring gap", getTimestampOfNextHour, {2024, 3, 31, 1, 10, 0},
       "2024-03-31 02:00:00 UTC", "2024-03-31 03:00:00 CEST"},
      {"quarter hour from :15", getTimestampOfNextQuarterHour, {2024, 5, 1, 10, 15, 0},
       "2024-05-01 10:30:00 UTC", "2024-05-01 10:30:00 CEST"},
      {"quarter hour from :29", getTimestampOfNextQuarterHour, {2024, 5, 1, 10, 29, 59},
       "2024-05-01 10:30:00 UTC", "2024-05-01 10:30:00 CEST"},
      {"quarter hour from :45 at month end", getTimestampOfNextQuarterHour, {2024, 4, 30, 23, 45, 0},
       "2024-05-01 00:00:00 UTC", "2024-05-01 00:00:00 CEST"},
  };
  for (const char *zone : {utc, paris}) {
    ZoneScope scope(zone);
    for (const Case &c : cases) {
      time_t t = local(c.from[0], c.from[1], c.from[2], c.from[3], c.from[4], c.from[5]);
      EXPECT_EQ(show(c.function(t)), zone == utc ? c.utcResult : c.parisResult)
          << c.name << " in " << zone;
    }
  }
}

TEST(Calendar, RepeatedHourOfTheAutumnChangeStillMovesForward) {
  ZoneScope scope(paris);
  // 27 October 2024, 02:20 CEST (00:20 UTC), then the clock goes back at
  // 03:00 CEST to 02:00 CET.
  time_t first = 1729988400;
  ASSERT_EQ(show(first), "2024-10-27 02:20:00 CEST");
  EXPECT_EQ(show(getTimestampOfNextQuarterHour(first)), "2024-10-27 02:30:00 CEST");
  time_t next = getTimestampOfNextHour(first);
  EXPECT_EQ(next, first + 40 * 60);
  EXPECT_EQ(show(next), "2024-10-27 02:00:00 CET");
}

TEST(Calendar, DayBeginInAGivenZone) {
  time_t noonUtc = 1704110400; // 2024-01-01 12:00:00 UTC
  EXPECT_EQ(getTimestampOfDayBegin(noonUtc, 0), noonUtc - 12 * 3600);
  EXPECT_EQ(getTimestampOfDayBegin(noonUtc, 13 * 3600), noonUtc - 3600); // 01:00 on 2 January there
  EXPECT_EQ(getTimestampOfDayBegin(noonUtc, -13 * 3600), noonUtc - 23 * 3600); // still 31 December
}

TEST(Calendar, MakeTimestampChecksEveryField) {
  ZoneScope scope(paris);
  struct tm valid {};
  valid.tm_year = 124;
  valid.tm_mon = 6;
  valid.tm_mday = 14;
  valid.tm_hour = 12;
  valid.tm_isdst = -1;
  EXPECT_EQ(show(makeTimestamp(&valid)), "2024-07-14 12:00:00 CEST");
  struct Case {
    const char *what;
    void (*change)(struct tm &);
  } cases[] = {
      {"31 April", [](struct tm &f) { f.tm_mon = 3, f.tm_mday = 31; }},
      {"29 February 2023", [](struct tm &f) { f.tm_year = 123, f.tm_mon = 1, f.tm_mday = 29; }},
      {"29 February 1900", [](struct tm &f) { f.tm_year = 0, f.tm_mon = 1, f.tm_mday = 29; }},
      {"year 1899", [](struct tm &f) { f.tm_year = -1; }},
      {"month 12", [](struct tm &f) { f.tm_mon = 12; }},
      {"day 0", [](struct tm &f) { f.tm_mday = 0; }},
      {"hour 24", [](struct tm &f) { f.tm_hour = 24; }},
      {"minute 60", [](struct tm &f) { f.tm_min = 60; }},
      {"second -1", [](struct tm &f) { f.tm_sec = -1; }},
  };
  for (const Case &c : cases) {
    struct tm f = valid;
    c.change(f);
    EXPECT_EQ(makeTimestamp(&f), -1) << c.what;
  }
  struct tm leap = valid;
  leap.tm_year = 100, leap.tm_mon = 1, leap.tm_mday = 29;
  EXPECT_NE(makeTimestamp(&leap), -1); // 2000 is a leap year
  EXPECT_EQ(getDaysOfMonth(2, 2100), 28);
  EXPECT_EQ(getDaysOfMonth(13, 2024), 0);
}

TEST(TimeZones, OffsetsAndTheCityTable) {
  {
    ZoneScope scope("IST-5:30");
    EXPECT_EQ(getTimeZone(), 19800);
  }
  {
    ZoneScope scope("HST+10");
    EXPECT_EQ(getTimeZone(), -36000);
  }
  {
    ZoneScope scope("LINT-14"); // beyond twelve hours is kept, not folded into -10
    EXPECT_EQ(getTimeZone(), 50400);
  }
  {
    ZoneScope scope(paris);
    EXPECT_EQ(getTimeZoneAt(1704110400), 3600); // January
    EXPECT_EQ(getTimeZoneAt(1719835200), 7200); // July
  }

  ZoneScope scope(utc);
  setTimeZone("paris");
  EXPECT_STREQ(getenv("TZ"), "CET-1CEST,M3.5.0/2:00,M10.5.0/3:00");
  setTimeZone("Berlin");
  EXPECT_STREQ(getenv("TZ"), "CET-1CEST,M3.5.0/2:00,M10.5.0/3:00");
  setTimeZone("NEW YORK");
  EXPECT_EQ(getTimeZoneAt(1719835200), -4 * 3600); // July: daylight saving
  EXPECT_EQ(getTimeZoneAt(1710200000), -4 * 3600); // 11 March 2024: after the change of 10 March

  std::vector<std::string> cities;
  for (const char *c = getNextTimeZoneName(nullptr); c; c = getNextTimeZoneName(c)) {
    cities.push_back(c);
    ASSERT_LE(cities.size(), 16u);
  }
  ASSERT_EQ(cities.size(), 16u);
  EXPECT_EQ(cities.front(), "Hawaii");
  EXPECT_EQ(cities[7], "Paris");
  EXPECT_EQ(cities.back(), "Wellington");
  std::string copy = "Hawaii";
  EXPECT_EQ(getNextTimeZoneName(copy.c_str()), nullptr); // not the table's own text
  // Every setting is one the platform understands: its zone is not UTC.
  for (const std::string &city : cities) {
    if (city == "London")
      continue; // GMT in winter
    setTimeZone(city.c_str());
    EXPECT_TRUE(getTimeZoneAt(1704110400) != 0 || getTimeZoneAt(1719835200) != 0) << city;
  }
}

TEST(Clocks, WallClockAndSleep) {
  int64_t before = getCurrentMilliseconds();
  EXPECT_EQ(sleepMilliseconds(5), 0);
  int64_t after = getCurrentMilliseconds();
  EXPECT_GE(after, before);
  EXPECT_NEAR(static_cast<double>(before) / 1000, static_cast<double>(time(nullptr)), 2.0);
  uint64_t resolution = getTimeResolution();
  EXPECT_GT(resolution, 0u);
  EXPECT_LE(resolution, 4000000000u);
  EXPECT_GT(getProcessSwitchingTime(), 0u);
}
