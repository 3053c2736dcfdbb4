// Runs a test under a given TZ and restores the one before.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

struct ZoneScope {
  bool had;
  std::string old;
  explicit ZoneScope(const char *tz) {
    const char *o = getenv("TZ");
    had = o != nullptr;
    if (o)
      old = o;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneScope() {
    if (had)
      setenv("TZ", old.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
};

// Central Europe: +1, summer +2 from the last Sunday of March 2:00 to the
// last Sunday of October 3:00.
constexpr const char *paris = "CET-1CEST,M3.5.0/2:00,M10.5.0/3:00";
