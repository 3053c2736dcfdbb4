#include "Base/timeval.h"

#include "Base/logging.h"

#include <strings.h>
#include <sys/select.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

struct TimeZoneEntry {
  const char *city;
  const char *setting;
};

// Rules as the zones keep them today: the United States change in March and
// November, Sydney and Wellington end their summer in April, and Rio,
// Istanbul and Teheran keep no daylight saving any more.
constexpr TimeZoneEntry timeZones[] = {
    {"Hawaii", "TZ=HST+10"},
    {"Los Angeles", "TZ=PST+8PDT,M3.2.0/2:00,M11.1.0/2:00"},
    {"Denver", "TZ=MST+7MDT,M3.2.0/2:00,M11.1.0/2:00"},
    {"Chicago", "TZ=CST+6CDT,M3.2.0/2:00,M11.1.0/2:00"},
    {"New York", "TZ=EST+5EDT,M3.2.0/2:00,M11.1.0/2:00"},
    {"Rio de Janeiro", "TZ=BRT3"},
    {"London", "TZ=GMT0BST,M3.5.0/1:00,M10.5.0/2:00"},
    {"Paris", "TZ=CET-1CEST,M3.5.0/2:00,M10.5.0/3:00"},
    {"Johannesburg", "TZ=SAT-2"},
    {"Istanbul", "TZ=TRT-3"},
    {"Teheran", "TZ=IRST-3:30"},
    {"Bombay", "TZ=IST-5:30"},
    {"Hong Kong", "TZ=HKT-8"},
    {"Tokyo", "TZ=JST-9"},
    {"Sydney", "TZ=AST-10ASDT,M10.1.0/2:00,M4.1.0/3:00"},
    {"Wellington", "TZ=NZST-12NZDT,M9.5.0/2:00,M4.1.0/3:00"},
};

uint64_t monotonicNanoseconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

struct tm localFields(time_t t) {
  struct tm fields;
  localtime_r(&t, &fields);
  return fields;
}

// Local midnight (or another time of day) on a day given by possibly
// unnormalised fields; the platform decides daylight saving.
time_t localTime(struct tm fields, int hour, int minute, int second) {
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  fields.tm_isdst = -1;
  return mktime(&fields);
}

} // namespace

int64_t getCurrentMilliseconds() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return int64_t{tv.tv_sec} * 1000 + tv.tv_usec / 1000;
}

int sleepMilliseconds(uint64_t ms) {
  if (ms < 1000)
    return usleep(static_cast<useconds_t>(ms * 1000));
  // A signal ends the wait early, which the reset delay relies on.
  struct timeval limit;
  limit.tv_sec = static_cast<time_t>(ms / 1000);
  limit.tv_usec = static_cast<suseconds_t>(ms % 1000 * 1000);
  return select(0, nullptr, nullptr, nullptr, &limit);
}

uint64_t getTimeResolution() {
  uint64_t smallest = 4000000000ull, last = monotonicNanoseconds();
  for (int i = 0; i < 5000; ++i) {
    uint64_t now = monotonicNanoseconds();
    if (now > last && now - last < smallest)
      smallest = now - last;
    last = now;
  }
  return smallest;
}

uint64_t getProcessSwitchingTime() {
  uint64_t largest = 0, last = monotonicNanoseconds();
  for (int i = 0; i < 100; ++i) {
    usleep(1);
    uint64_t now = monotonicNanoseconds();
    if (now - last > largest)
      largest = now - last;
    last = now;
  }
  return largest;
}

int32_t getTimeZoneAt(time_t t) {
  // The platform's own offset is exact also for zones beyond ±12 hours,
  // which folding a clock difference into one day would get wrong.
  return static_cast<int32_t>(localFields(t).tm_gmtoff);
}

int32_t getTimeZone() { return getTimeZoneAt(time(nullptr)); }

void setTimeZone(const char *city) {
  for (const TimeZoneEntry &zone : timeZones)
    if (strcasecmp(city, zone.city) == 0) {
      setenv("TZ", zone.setting + 3, 1);
      tzset();
      return;
    }
}

const char *getNextTimeZoneName(const char *city) {
  if (!city)
    return timeZones[0].city;
  constexpr size_t n = sizeof timeZones / sizeof timeZones[0];
  for (size_t i = 0; i + 1 < n; ++i)
    if (city == timeZones[i].city)
      return timeZones[i + 1].city;
  return nullptr;
}

int getDaysOfMonth(int month, int year) {
  switch (month) {
  case 1: case 3: case 5: case 7: case 8: case 10: case 12:
    return 31;
  case 4: case 6: case 9: case 11:
    return 30;
  case 2:
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0) ? 29 : 28;
  default:
    logUNE();
    return 0;
  }
}

time_t makeTimestamp(const struct tm *local) {
  if (local->tm_year < 0 || local->tm_mon < 0 || local->tm_mon > 11 || local->tm_mday < 1 ||
      local->tm_mday > getDaysOfMonth(local->tm_mon + 1, local->tm_year + 1900) ||
      local->tm_hour < 0 || local->tm_hour > 23 || local->tm_min < 0 || local->tm_min > 59 ||
      local->tm_sec < 0 || local->tm_sec > 59)
    return -1;
  struct tm fields = *local;
  return mktime(&fields);
}

time_t getTimestampOfDayBegin(time_t t, int32_t zone) {
  struct tm utc;
  time_t shifted = t + zone;
  gmtime_r(&shifted, &utc);
  return t - (utc.tm_hour * 3600 + utc.tm_min * 60 + utc.tm_sec);
}

time_t getTimestampOfDayEnd(time_t t) { return localTime(localFields(t), 23, 59, 59); }

time_t getTimestampOfMonthBegin(time_t t) {
  struct tm fields = localFields(t);
  fields.tm_mday = 1;
  return localTime(fields, 0, 0, 0);
}

time_t getTimestampOfMonthEnd(time_t t) {
  struct tm fields = localFields(t);
  fields.tm_mday = 1;
  if (++fields.tm_mon > 11) {
    fields.tm_mon = 0;
    ++fields.tm_year;
  }
  return localTime(fields, 0, 0, 0) - 1;
}

// The next quarter hour and hour are steps of the local clock, taken on the
// instant itself: zone offsets are whole quarter hours, and a daylight-saving
// change within the step then cannot give a time at or before t.
time_t getTimestampOfNextQuarterHour(time_t t) {
  struct tm fields = localFields(t);
  return t - fields.tm_sec - (fields.tm_min % 15) * 60 + 900;
}

time_t getTimestampOfNextHour(time_t t) {
  struct tm fields = localFields(t);
  return t - fields.tm_sec - fields.tm_min * 60 + 3600;
}

time_t getTimestampOfNextDay(time_t t) {
  struct tm fields = localFields(t);
  ++fields.tm_mday; // mktime carries into the month and year
  return localTime(fields, 0, 0, 0);
}
