// Wall clock, sleeping, clock measurements, calendar arithmetic on local
// time and a small table of time zones by city.
//
// Ownership: plain values. setTimeZone changes the process environment and
// so belongs to the main thread while no other thread reads local time.
#pragma once

#include "Base/base.h"

#include <ctime>

int64_t getCurrentMilliseconds();
int sleepMilliseconds(uint64_t ms);
uint64_t getTimeResolution();
uint64_t getProcessSwitchingTime();

// Seconds east of UTC, now (getTimeZone) or at a given time.
int32_t getTimeZone();
int32_t getTimeZoneAt(time_t t);
void setTimeZone(const char *city);
const char *getNextTimeZoneName(const char *city);

// Days of month 1 to 12 of the year; 0 (and a logged problem) otherwise.
int getDaysOfMonth(int month, int year);
time_t makeTimestamp(const struct tm *local);
time_t getTimestampOfDayBegin(time_t t, int32_t zone);
time_t getTimestampOfDayEnd(time_t t);
time_t getTimestampOfMonthBegin(time_t t);
time_t getTimestampOfMonthEnd(time_t t);
time_t getTimestampOfNextQuarterHour(time_t t);
time_t getTimestampOfNextHour(time_t t);
time_t getTimestampOfNextDay(time_t t);
