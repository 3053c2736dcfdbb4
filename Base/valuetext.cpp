#include "Base/valuetext.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

namespace {

char *tempText(size_t n) { return newTempString(n); }

} // namespace

const char *translateMilliseconds(uint64_t ms) {
  char *text = tempText(40);
  struct Unit {
    uint64_t below, size;
    const char *format;
  } units[] = {
      {7200000, 60000, "%llu min"},           {259200000, 3600000, "%llu h"},
      {1814400000, 86400000, "%llu days"},    {7776000000, 604800000, "%llu weeks"},
      {94608000000, 2592000000, "%llu months"},
  };
  if (ms < 2000) {
    snprintf(text, 40, "%u ms", static_cast<unsigned>(ms));
  } else if (ms < 120000) {
    if (ms % 1000)
      snprintf(text, 40, "%d.%03d sec", static_cast<int>(ms / 1000), static_cast<int>(ms % 1000));
    else
      snprintf(text, 40, "%d sec", static_cast<int>(ms / 1000));
  } else {
    for (const Unit &u : units)
      if (ms < u.below) {
        // Rounded to the nearest whole unit, an exact half rounding down.
        snprintf(text, 40, u.format,
                 static_cast<unsigned long long>((ms + u.size / 2 - 1) / u.size));
        return text;
      }
    snprintf(text, 40, "%llu years",
             static_cast<unsigned long long>((ms + 15767999999ull) / 31536000000ull));
  }
  return text;
}

const char *translateSeconds(int32_t s) {
  static char text[50];
  struct Unit {
    int64_t below, size;
    const char *format;
  } units[] = {
      {7200, 60, "%lld min."},         {259200, 3600, "%lld hours"},
      {2678401, 86400, "%lld days"},   {5184000, 604800, "%lld weeks"},
      {63072000, 2592000, "%lld months"},
  };
  if (s < 180) {
    snprintf(text, sizeof text, "%d sec.", s < 0 ? 0 : s);
    return text;
  }
  for (const Unit &u : units)
    if (s < u.below) {
      snprintf(text, sizeof text, u.format, static_cast<long long>((s + u.size / 2 - 1) / u.size));
      return text;
    }
  snprintf(text, sizeof text, "%lld years", static_cast<long long>((s + 15767999ll) / 31536000ll));
  return text;
}

int retranslateMilliseconds(const char *text, uint64_t *ms) {
  unsigned a, b, c, d;
  char rest;
  if (sscanf(text, "%u:%u:%u.%u", &a, &b, &c, &d) == 4) {
    *ms = ((a * 60ull + b) * 60 + c) * 1000 + d;
    return 1;
  }
  if (sscanf(text, "%u:%u:%u", &a, &b, &c) == 3) {
    *ms = ((a * 60ull + b) * 60 + c) * 1000;
    return 1;
  }
  if (sscanf(text, "%u:%u.%u", &a, &b, &c) == 3) {
    *ms = (a * 60ull + b) * 1000 + c;
    return 1;
  }
  if (sscanf(text, "%u:%u", &a, &b) == 2) {
    *ms = (a * 60ull + b) * 1000;
    return 1;
  }
  float number;
  char unit[100];
  if (sscanf(text, "%f %99s", &number, unit) == 2) {
    static const struct {
      const char *word;
      float factor;
    } units[] = {
        {"ms", 1},           {"seconds", 1e3f},     {"second", 1e3f},     {"sec.", 1e3f},
        {"sec", 1e3f},       {"s", 1e3f},           {"minutes", 6e4f},    {"minute", 6e4f},
        {"min.", 6e4f},      {"min", 6e4f},         {"m", 6e4f},          {"hours", 3.6e6f},
        {"hour", 3.6e6f},    {"h", 3.6e6f},         {"days", 8.64e7f},    {"day", 8.64e7f},
        {"d", 8.64e7f},      {"weeks", 6.048e8f},   {"week", 6.048e8f},   {"months", 2.592e9f},
        {"month", 2.592e9f}, {"years", 3.1536e10f}, {"year", 3.1536e10f},
    };
    for (auto &u : units)
      if (strcasecmp(unit, u.word) == 0) {
        float product = number * u.factor;
        *ms = product > 0 ? static_cast<uint64_t>(product) : 0;
        return 1;
      }
    return 0;
  }
  if (sscanf(text, "%u.%u", &a, &b) == 2) {
    *ms = a * 1000ull + b;
    return 1;
  }
  if (sscanf(text, "%u%c", &a, &rest) >= 1) {
    *ms = a * 1000ull;
    return 1;
  }
  return 0;
}

const char *translateBytes(uint64_t bytes) {
  char *text = tempText(40);
  if (bytes == 1)
    snprintf(text, 40, "%d byte", 1);
  else if (bytes < 1024)
    snprintf(text, 40, "%d bytes", static_cast<int>(bytes));
  else if (bytes < (1ull << 20))
    snprintf(text, 40, "%.1f KB", static_cast<double>(bytes) / 1024);
  else if (bytes < (1ull << 30))
    snprintf(text, 40, "%.1f MB", static_cast<double>(bytes) / (1 << 20));
  else if (bytes < (1ull << 40))
    snprintf(text, 40, "%.1f GB", static_cast<double>(bytes) / (1 << 30));
  else
    snprintf(text, 40, "%.1f TB", static_cast<double>(bytes) / (1ull << 40));
  return text;
}

const char *translateErrno(int error) {
  char *text = tempText(160);
  const char *description = strerrordesc_np(error);
  snprintf(text, 160, "%s (errno %d)", description ? description : "unknown error", error);
  return text;
}
