#include "Base/valuetext.h"

#include "Base/timeval.h"

#include <strings.h>

#include <cctype>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

char *tempText(size_t n) { return newTempString(n); }

const char *skipSpace(const char *p) {
  while (isspace(static_cast<unsigned char>(*p)))
    ++p;
  return p;
}

// Decimal digits without a sign, at most UINT32_MAX; p moves past them.
bool readDigits(const char *&p, uint64_t *value) {
  if (!isdigit(static_cast<unsigned char>(*p)))
    return false;
  uint64_t v = 0;
  for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
    v = v * 10 + static_cast<unsigned>(*p - '0');
    if (v > UINT32_MAX)
      return false;
  }
  *value = v;
  return true;
}

// Digits after a decimal point as milliseconds: ".5" is 500, ".005" is 5;
// digits beyond the third are dropped.
uint64_t parseMilliFraction(const char *&p) {
  uint64_t ms = 0, scale = 100;
  for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
    ms += static_cast<unsigned>(*p - '0') * scale;
    scale /= 10;
  }
  return ms;
}

// A decimal number without sign or exponent ("12", "1.5", ".5").
bool parseNumber(const char *&p, double *value) {
  const char *q = p;
  while (isdigit(static_cast<unsigned char>(*q)))
    ++q;
  bool whole = q != p;
  if (*q == '.') {
    ++q;
    const char *fraction = q;
    while (isdigit(static_cast<unsigned char>(*q)))
      ++q;
    if (!whole && q == fraction)
      return false;
  } else if (!whole) {
    return false;
  }
  *value = strtod(std::string(p, q).c_str(), nullptr);
  p = q;
  return true;
}

// The word after a number: what follows up to whitespace, at most 99
// characters; empty when only whitespace follows.
std::string unitWord(const char *p) {
  p = skipSpace(p);
  const char *end = p;
  while (*end && !isspace(static_cast<unsigned char>(*end)) && end - p < 99)
    ++end;
  return std::string(p, end);
}

struct UnitFactor {
  const char *word;
  double factor;
};

const UnitFactor *findUnit(const UnitFactor *units, size_t n, const std::string &word) {
  for (size_t i = 0; i < n; ++i)
    if (strcasecmp(word.c_str(), units[i].word) == 0)
      return &units[i];
  return nullptr;
}

// Rounded to the nearest whole unit, an exact half rounding down; worked
// out without adding the half first, which would wrap near the top.
uint64_t roundHalfDown(uint64_t value, uint64_t unit) {
  return value / unit + (value % unit > unit / 2 ? 1 : 0);
}

} // namespace

const char *formatMilliseconds(uint64_t ms) {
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
        snprintf(text, 40, u.format, static_cast<unsigned long long>(roundHalfDown(ms, u.size)));
        return text;
      }
    snprintf(text, 40, "%llu years", static_cast<unsigned long long>(roundHalfDown(ms, 31536000000ull)));
  }
  return text;
}

const char *formatSeconds(int32_t s) {
  thread_local char text[50];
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

int parseMilliseconds(const char *text, uint64_t *ms) {
  const char *p = skipSpace(text);
  // "h:m:s", "m:s" and a bare number of seconds, each with an optional
  // decimal fraction of a second. No sign is taken: a wrapped "-5" would be
  // a wait of 136 years.
  uint64_t n[3];
  const char *q = p;
  int k = 0;
  if (readDigits(q, &n[0])) {
    k = 1;
    while (k < 3 && *q == ':' && isdigit(static_cast<unsigned char>(q[1]))) {
      ++q;
      if (!readDigits(q, &n[k++]))
        return 0;
    }
  }
  const char *wholeEnd = q;
  uint64_t fraction = 0;
  if (k >= 2) {
    if (*q == '.')
      fraction = parseMilliFraction(++q);
    uint64_t seconds = k == 3 ? (n[0] * 60 + n[1]) * 60 + n[2] : n[0] * 60 + n[1];
    *ms = seconds * 1000 + fraction;
    return 1;
  }
  double number;
  q = p;
  if (!parseNumber(q, &number))
    return 0;
  std::string word = unitWord(q);
  if (!word.empty()) {
    static const UnitFactor units[] = {
        {"ms", 1},          {"seconds", 1e3},      {"second", 1e3},    {"sec.", 1e3},
        {"sec", 1e3},       {"s", 1e3},            {"minutes", 6e4},   {"minute", 6e4},
        {"min.", 6e4},      {"min", 6e4},          {"m", 6e4},         {"hours", 3.6e6},
        {"hour", 3.6e6},    {"h", 3.6e6},          {"days", 8.64e7},   {"day", 8.64e7},
        {"d", 8.64e7},      {"weeks", 6.048e8},    {"week", 6.048e8},  {"months", 2.592e9},
        {"month", 2.592e9}, {"years", 3.1536e10},  {"year", 3.1536e10},
    };
    const UnitFactor *unit = findUnit(units, sizeof units / sizeof units[0], word);
    // Double precision: in single precision 2 years would come out 2,048 ms long.
    double product = unit ? number * unit->factor : -1;
    if (product < 0 || product >= 18446744073709551616.0)
      return 0;
    *ms = static_cast<uint64_t>(product);
    return 1;
  }
  if (k != 1)
    return 0;
  q = wholeEnd;
  if (*q == '.')
    fraction = parseMilliFraction(++q);
  *ms = n[0] * 1000 + fraction;
  return 1;
}

const char *formatNanoseconds(int64_t ns) {
  constexpr size_t size = 64;
  char *text = tempText(size);
  double v = static_cast<double>(ns);
  if (ns < 1000)
    snprintf(text, size, "%" PRId64 " nanoseconds", ns);
  else if (ns < 1000000)
    snprintf(text, size, "%.3f microseconds", v / 1e3);
  else if (ns < 1000000000)
    snprintf(text, size, "%.3f milliseconds", v / 1e6);
  else if (ns < 60000000000)
    snprintf(text, size, "%.3f seconds", v / 1e9);
  else if (ns < 3600000000000)
    snprintf(text, size, "%.3f minutes", v / 6e10);
  else
    snprintf(text, size, "%.3f hours", v / 3.6e12);
  return text;
}

const char *formatTimeInterval(int64_t seconds) {
  constexpr size_t size = 40;
  char *text = tempText(size);
  // A negative interval keeps its sign instead of wrapping as unsigned.
  const char *sign = seconds < 0 ? "-" : "";
  uint64_t s = seconds < 0 ? 0 - static_cast<uint64_t>(seconds) : static_cast<uint64_t>(seconds);
  if (s < 60)
    snprintf(text, size, "%s%" PRIu64, sign, s);
  else if (s < 3600)
    snprintf(text, size, "%s%" PRIu64 ":%.2" PRIu64, sign, s / 60, s % 60);
  else
    snprintf(text, size, "%s%" PRIu64 ":%.2" PRIu64 ":%.2" PRIu64, sign, s / 3600, s / 60 % 60,
             s % 60);
  return text;
}

int parseSeconds(const char *text, int32_t *seconds) {
  double h, m, s, value;
  if (sscanf(text, "%lf:%lf:%lf", &h, &m, &s) == 3) {
    value = std::fabs(h) * 3600 + m * 60 + s;
    if (std::signbit(h))
      value = -value;
  } else {
    int used = 0;
    if (sscanf(text, "%lf%n", &value, &used) != 1)
      return 0;
    std::string word = unitWord(text + used);
    if (!word.empty()) {
      static const UnitFactor units[] = {
          {"seconds", 1},  {"second", 1},  {"sec.", 1},   {"sec", 1},       {"s", 1},
          {"minutes", 60}, {"minute", 60}, {"min.", 60},  {"min", 60},      {"m", 60},
          {"hours", 3600}, {"hour", 3600}, {"h", 3600},   {"days", 86400},  {"day", 86400},
          {"d", 86400},
      };
      const UnitFactor *unit = findUnit(units, sizeof units / sizeof units[0], word);
      if (!unit)
        return 0;
      value *= unit->factor;
    }
  }
  value = std::trunc(value);
  if (!std::isfinite(value) || value < INT32_MIN || value > INT32_MAX)
    return 0;
  *seconds = static_cast<int32_t>(value);
  return 1;
}

const char *formatTimestampAs(time_t t, const char *format) {
  constexpr size_t size = 60;
  char *text = tempText(size);
  struct tm fields;
  localtime_r(&t, &fields);
  if (strftime(text, size, format, &fields) == 0)
    text[0] = 0;
  return text;
}

const char *formatTimeAs(time_t t, const char *format) { return formatTimestampAs(t, format); }

const char *formatTimestampISO(time_t t) {
  constexpr size_t size = 40;
  char *text = tempText(size);
  struct tm fields;
  localtime_r(&t, &fields);
  size_t n = strftime(text, size, "%Y-%m-%d %H:%M:%S", &fields);
  // The offset of that moment, not of now: a stamp from the other side of
  // a daylight-saving change would otherwise name the wrong instant.
  int32_t zone = getTimeZoneAt(t);
  unsigned magnitude = static_cast<unsigned>(zone < 0 ? -zone : zone);
  snprintf(text + n, size - n, " %c%02u:%02u", zone < 0 ? '-' : '+', magnitude / 3600,
           magnitude / 60 % 60);
  return text;
}

namespace {

struct DateFields {
  int year, month, day, hour, minute, second;
};

bool inRange(const DateFields &f) {
  return f.year >= 1970 && f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= 31 &&
         f.hour >= 0 && f.hour <= 23 && f.minute >= 0 && f.minute <= 59 && f.second >= 0 &&
         f.second <= 59;
}

struct tm toFields(const DateFields &f) {
  struct tm fields {};
  fields.tm_year = f.year - 1900;
  fields.tm_mon = f.month - 1;
  fields.tm_mday = f.day;
  fields.tm_hour = f.hour;
  fields.tm_min = f.minute;
  fields.tm_sec = f.second;
  fields.tm_isdst = -1;
  return fields;
}

time_t localInstant(const DateFields &f) {
  struct tm fields = toFields(f);
  return mktime(&fields);
}

// "+h:m", "-h:m" or "Z" as seconds east of UTC.
bool parseZone(const char *zone, int32_t *offset) {
  if (strcmp(zone, "Z") == 0) {
    *offset = 0;
    return true;
  }
  if ((zone[0] != '+' && zone[0] != '-') || !isdigit(static_cast<unsigned char>(zone[1])))
    return false;
  const char *p = zone + 1;
  uint64_t h, m;
  if (!readDigits(p, &h) || *p++ != ':' || !readDigits(p, &m) || *p || h > 23 || m > 59)
    return false;
  *offset = static_cast<int32_t>(h * 3600 + m * 60) * (zone[0] == '-' ? -1 : 1);
  return true;
}

} // namespace

int parseTime(const char *text, time_t *t) {
  DateFields f{};
  char word[64];
  int n;
  auto date = [&](int code) {
    if (!inRange(f))
      return 0;
    *t = localInstant(f);
    return code;
  };
  auto clear = [&] { f = DateFields{}; };

  clear();
  if (sscanf(text, "%d-%d-%d %d:%d:%d%63s", &f.year, &f.month, &f.day, &f.hour, &f.minute,
             &f.second, word) == 7) {
    int32_t offset;
    if (inRange(f) && parseZone(word, &offset)) {
      // The fields name a clock reading in the given zone.
      struct tm fields = toFields(f);
      *t = timegm(&fields) - offset;
      return 3;
    }
  }
  clear();
  if (sscanf(text, "%d-%d-%d %d:%d:%d", &f.year, &f.month, &f.day, &f.hour, &f.minute,
             &f.second) == 6 && date(3))
    return 3;
  clear();
  if (sscanf(text, "%d-%d-%d %d:%d", &f.year, &f.month, &f.day, &f.hour, &f.minute) == 5 &&
      date(3))
    return 3;
  clear();
  if (sscanf(text, "%d-%d-%d", &f.year, &f.month, &f.day) == 3 && date(3))
    return 3;

  int h, m, s = 0;
  auto timeOfDay = [&] {
    if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59)
      return 0;
    *t = h * 3600 + m * 60 + s;
    return 4;
  };
  if (sscanf(text, "%d:%d:%d", &h, &m, &s) == 3 && timeOfDay())
    return 4;
  s = 0;
  if (sscanf(text, "%d:%d", &h, &m) == 2 && timeOfDay())
    return 4;

  clear();
  if (sscanf(text, "%d/%d/%d %d:%d:%d", &f.month, &f.day, &f.year, &f.hour, &f.minute,
             &f.second) == 6 && date(5))
    return 5;
  clear();
  n = sscanf(text, "%d/%d/%d %d:%d %3s", &f.month, &f.day, &f.year, &f.hour, &f.minute, word);
  if (n == 6) {
    bool am = strcmp(word, "AM") == 0 || strcmp(word, "am") == 0;
    bool pm = strcmp(word, "PM") == 0 || strcmp(word, "pm") == 0;
    if (am || pm) {
      // 12 AM is midnight, 12 PM noon.
      if (am && f.hour == 12)
        f.hour = 0;
      else if (pm && f.hour >= 1 && f.hour <= 11)
        f.hour += 12;
      if (date(5))
        return 5;
    }
  }
  clear();
  if (sscanf(text, "%d/%d/%d %d:%d", &f.month, &f.day, &f.year, &f.hour, &f.minute) == 5 &&
      date(5))
    return 5;
  clear();
  if (sscanf(text, "%d/%d/%d", &f.month, &f.day, &f.year) == 3 && date(5))
    return 5;

  clear();
  if (sscanf(text, "%d.%d.%d %d:%d:%d", &f.day, &f.month, &f.year, &f.hour, &f.minute,
             &f.second) == 6 && date(6))
    return 6;
  clear();
  if (sscanf(text, "%d.%d.%d %d:%d", &f.day, &f.month, &f.year, &f.hour, &f.minute) == 5 &&
      date(6))
    return 6;
  clear();
  if (sscanf(text, "%d.%d.%d", &f.day, &f.month, &f.year) == 3 && date(6))
    return 6;
  return 0;
}

const char *formatTimeLimit(time_t start, time_t end) {
  thread_local char text[64];
  struct tm fields;
  localtime_r(&start, &fields);
  size_t n = strftime(text, sizeof text, "%d%b%Y-", &fields);
  text[n] = 0;
  if (end == 1) {
    snprintf(text + n, sizeof text - n, "DDMMMYYYY");
  } else if (end != 0) {
    localtime_r(&end, &fields);
    size_t m = strftime(text + n, sizeof text - n, "%d%b%Y", &fields);
    text[n + m] = 0;
  }
  return text;
}

const char *formatBytes(uint64_t bytes) {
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

const char *describeErrno(int error) {
  char *text = tempText(160);
  const char *description = strerrordesc_np(error);
  snprintf(text, 160, "%s (errno %d)", description ? description : "unknown error", error);
  return text;
}

int parseBytes(const char *text, uint64_t *bytes) {
  const char *p = skipSpace(text);
  double number;
  if (!parseNumber(p, &number))
    return 0;
  std::string word = unitWord(p);
  double value = number;
  if (!word.empty()) {
    static const UnitFactor units[] = {
        {"Bytes", 1},         {"Byte", 1},          {"B", 1},
        {"KiB", 1024.0},      {"KB", 1024.0},       {"K", 1024.0},
        {"MiB", 1048576.0},   {"MB", 1048576.0},    {"M", 1048576.0},
        {"GiB", 1073741824.0}, {"GB", 1073741824.0}, {"G", 1073741824.0},
        {"TiB", 0},           {"TB", 0},            {"T", 0},
        {"Bit", 0.125},       {"Bits", 0.125},
    };
    const UnitFactor *unit = findUnit(units, sizeof units / sizeof units[0], word);
    if (!unit)
      return 0;
    // Terabytes take only the whole number.
    value = unit->factor ? number * unit->factor : std::trunc(number) * 1099511627776.0;
  }
  if (value >= 18446744073709551616.0)
    return 0;
  *bytes = static_cast<uint64_t>(value);
  return 1;
}

const char *formatMillimeter(double mm) {
  thread_local char text[120];
  int n;
  if (mm >= 1000000)
    n = snprintf(text, sizeof text, "%.2f km", mm / 1000000);
  else if (mm >= 1000)
    n = snprintf(text, sizeof text, "%.2f m", mm / 1000);
  else if (mm >= 10)
    n = snprintf(text, sizeof text, "%.2f cm", mm / 10);
  else
    n = snprintf(text, sizeof text, "%.2f mm", mm);
  constexpr double inch = 25.4, foot = inch * 12, yard = foot * 3, mile = yard * 1760;
  size_t at = n < 0 ? 0 : static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
  if (mm / mile >= 0.996)
    snprintf(text + at, sizeof text - at, " (%.2f mi)", mm / mile);
  else if (mm / yard >= 0.996)
    snprintf(text + at, sizeof text - at, " (%.2f yd)", mm / yard);
  else if (mm / foot >= 0.996)
    snprintf(text + at, sizeof text - at, " (%.2f ft)", mm / foot);
  else
    snprintf(text + at, sizeof text - at, " (%.2f in)", mm / inch);
  return text;
}

const char *describeData(const void *bytes, size_t count) {
  constexpr size_t largest = 1023;
  size_t n = count < largest ? count : largest;
  char *text = tempText(2 * n + 1);
  const auto *p = static_cast<const uint8_t *>(bytes);
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    text[2 * i] = digits[p[i] >> 4];
    text[2 * i + 1] = digits[p[i] & 15];
  }
  text[2 * n] = 0;
  return text;
}

const uint8_t *parseData(const char *text, size_t *count) {
  thread_local uint8_t block[1024];
  *count = 0;
  size_t length = strlen(text);
  if (length > 2 * sizeof block)
    return nullptr;
  // A character that is no hexadecimal digit is refused rather than read
  // as 0: these texts can carry keys.
  for (size_t i = 0; i < length; ++i)
    if (!isxdigit(static_cast<unsigned char>(text[i])))
      return nullptr;
  auto digit = [](char c) {
    return static_cast<uint8_t>(isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                        : tolower(c) - 'a' + 10);
  };
  // Pairs are taken from the end; a single leading digit is a byte alone.
  size_t n = (length + 1) / 2;
  for (size_t b = n, end = length; b-- > 0; end -= 2) {
    uint8_t low = digit(text[end - 1]);
    uint8_t high = end >= 2 ? digit(text[end - 2]) : 0;
    block[b] = static_cast<uint8_t>(high << 4 | low);
    if (end < 2)
      break;
  }
  *count = n;
  return block;
}

const char *formatMemory(const void *bytes, size_t count) {
  thread_local char *last;
  free(last);
  last = nullptr;
  constexpr size_t lineSize = 10 + 16 * 3 + 1 + 1 + 16 + 1;
  size_t lines = (count + 15) / 16;
  char *text = static_cast<char *>(malloc(lines * lineSize + 1));
  if (!text)
    return "NO MEM";
  const auto *p = static_cast<const uint8_t *>(bytes);
  char *o = text;
  for (size_t line = 0; line < lines; ++line) {
    size_t at = line * 16;
    o += snprintf(o, 11, "%08zx  ", at);
    for (size_t i = 0; i < 16; ++i) {
      if (at + i < count)
        o += snprintf(o, 4, "%02hhx ", p[at + i]);
      else
        o += snprintf(o, 4, "   ");
      if (i == 7)
        *o++ = ' ';
    }
    *o++ = ' ';
    for (size_t i = 0; i < 16 && at + i < count; ++i)
      *o++ = p[at + i] < 32 || p[at + i] >= 128 ? '.' : static_cast<char>(p[at + i]);
    *o++ = '\n';
  }
  *o = 0;
  last = text;
  return text;
}

const char *formatCard64(uint64_t value) {
  char *text = tempText(24);
  snprintf(text, 24, "%" PRIu64, value);
  return text;
}

uint64_t parseULongLong(const char *text) {
  const char *p = skipSpace(text);
  uint64_t v = 0;
  for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
    unsigned d = static_cast<unsigned>(*p - '0');
    if (v > (UINT64_MAX - d) / 10)
      return UINT64_MAX;
    v = v * 10 + d;
  }
  return v;
}

int64_t parseInteger(const char *text) { return strtoll(text, nullptr, 0); }

uint32_t parseUnsigned(const char *text) {
  // No sign is taken: "-1" would wrap to the largest value.
  auto digits = [](const char *p, unsigned base) {
    uint64_t v = 0;
    for (;; ++p) {
      int c = tolower(static_cast<unsigned char>(*p));
      unsigned d = isdigit(c) ? static_cast<unsigned>(c - '0')
                   : c >= 'a' && c <= 'f' ? static_cast<unsigned>(c - 'a' + 10)
                                          : 16;
      if (d >= base)
        break;
      v = v * base + d;
      if (v > UINT32_MAX)
        return uint32_t{UINT32_MAX};
    }
    return static_cast<uint32_t>(v);
  };
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    return digits(text + 2, 16);
  if (text[0] == '0')
    return digits(text + 1, 8);
  return digits(skipSpace(text), 10);
}

int parseBool(const char *text) {
  return text && (strcasecmp(text, "on") == 0 || strcasecmp(text, "true") == 0);
}

const char *formatDouble(double value, int leastDecimals) {
  constexpr size_t size = 400; // room for the largest double with 15 decimals
  char *text = tempText(size);
  int n = snprintf(text, size, "%.15f", value);
  if (n < 0 || static_cast<size_t>(n) >= size)
    return text;
  const char *point = strchr(text, '.');
  if (!point)
    return text;
  size_t least = static_cast<size_t>(leastDecimals < 0 ? 0 : leastDecimals > 15 ? 15 : leastDecimals);
  size_t end = static_cast<size_t>(n), keep = static_cast<size_t>(point - text) + 1 + least;
  while (end > keep && text[end - 1] == '0')
    --end;
  if (text[end - 1] == '.')
    --end;
  text[end] = 0;
  return text;
}

const char *describePointer(const void *address) {
  char *text = tempText(24);
  snprintf(text, 24, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(address));
  return text;
}

const char *formatVersion(uint16_t code) {
  char *text = tempText(16);
  snprintf(text, 16, "%u.%u", code / 64u, code % 64u);
  return text;
}

const char *describeValueMask(uint32_t mask, ...) {
  if (!mask)
    return "none";
  std::string names;
  va_list args;
  va_start(args, mask);
  for (unsigned bit = 0; bit < 32; ++bit) {
    const char *name = va_arg(args, const char *);
    if (!name)
      break;
    if (mask & (1u << bit)) {
      if (!names.empty())
        names += ' ';
      names += name;
    }
  }
  va_end(args);
  constexpr size_t largest = 4095;
  if (names.size() > largest)
    names.resize(largest);
  char *text = tempText(names.size() + 1);
  memcpy(text, names.c_str(), names.size() + 1);
  return text;
}

const char *describeFilename(const char *name, size_t largest) {
  thread_local char text[1024];
  if (largest < 3)
    largest = 3;
  if (largest > sizeof text - 1)
    largest = sizeof text - 1;
  size_t length = strlen(name);
  if (length <= largest)
    return name;
  memcpy(text, "...", 3);
  memcpy(text + 3, name + length - (largest - 3), largest - 3);
  text[largest] = 0;
  return text;
}

const char *describeWelcome(const char *name, time_t t) {
  const char *format = "Welcome %s";
  if (t != 0) {
    struct tm fields;
    localtime_r(&t, &fields);
    int hour = fields.tm_hour;
    if (hour >= 5 && hour <= 11)
      format = "Good Morning %s";
    else if (hour >= 12 && hour <= 17)
      format = "Good Afternoon %s";
    else if (hour >= 18 && hour <= 22)
      format = "Good Evening %s";
  }
  size_t size = strlen(name) + 20;
  char *text = tempText(size);
  snprintf(text, size, format, name);
  return text;
}

const char *describeGoodbye(const char *name) {
  size_t size = strlen(name) + 10;
  char *text = tempText(size);
  snprintf(text, size, "Good bye %s", name);
  return text;
}

const char *describeLanguageName(const char *code) {
  static const char *const names[][2] = {
      {"en", "English"}, {"de", "German"}, {"fr", "French"}, {"es", "Spanish"}};
  for (const auto &entry : names)
    if (code && strcmp(code, entry[0]) == 0)
      return entry[1];
  return "Unknown";
}

const char *formatCurrency(const char *code) {
  static const char *const codes[] = {"USD", "EUR", "CAD", "CHF", "GBP", "JPY", "RUB", "DKK",
                                      "SEK", "ISK", "NOK", "BGN", "CPY", "EEK", "HUF", "LTL",
                                      "LVL", "MTL", "PLN", "ROL", "SIT", "SKK", "TRL", "AUD",
                                      "HKD", "NZD", "SGD", "KRW", "ZAR"};
  for (const char *c : codes)
    if (strcasecmp(code, c) == 0)
      return c;
  return code;
}

namespace {

struct UnitItem {
  int64_t count;
  std::string name;
  bool lineFeedAfter;
};

bool sameName(const std::string &a, const std::string &b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

bool isNameStart(char c) { return isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isNameChar(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

Error parseUnits(const char *text, std::vector<UnitItem> &items) {
  auto invalid = [](const char *near) {
    return newError("Invalid unit string near '%.40s'", near);
  };
  const char *p = skipSpace(text);
  while (*p) {
    const char *itemStart = p;
    bool negative = *p == '-';
    if (*p == '+' || *p == '-')
      ++p;
    if (!isdigit(static_cast<unsigned char>(*p)))
      return invalid(itemStart);
    int64_t count = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
      count = count * 10 + (*p - '0');
      if (count > INT32_MAX)
        return invalid(itemStart);
    }
    p = skipSpace(p);
    if (!isNameStart(*p))
      return invalid(p);
    const char *name = p;
    while (isNameChar(*p))
      ++p;
    size_t length = static_cast<size_t>(p - name);
    if (length > unitNameLength)
      return newError("Unit name exceeds %u characters", static_cast<unsigned>(unitNameLength));
    if (*p && !isspace(static_cast<unsigned char>(*p)))
      return invalid(name);
    const char *separator = p;
    p = skipSpace(p);
    items.push_back(UnitItem{negative ? -count : count, std::string(name, length),
                             memchr(separator, '\n', static_cast<size_t>(p - separator)) != nullptr});
  }
  return nullptr;
}

const UnitItem *findItem(const std::vector<UnitItem> &items, const std::string &name) {
  for (const UnitItem &item : items)
    if (sameName(item.name, name))
      return &item;
  return nullptr;
}

std::string itemText(int64_t count, const std::string &name) {
  return std::to_string(count) + " " + name;
}

// 1 when some item of A qualifies against its namesake in B, or (with no
// namesake) against a count of 0 as judged by `missing`.
template <typename Compare, typename Missing>
int anyUnit(const char *a, const char *b, Compare compare, Missing missing) {
  std::vector<UnitItem> itemsA, itemsB;
  if (parseUnits(a, itemsA) || parseUnits(b, itemsB))
    return 0;
  for (const UnitItem &item : itemsA) {
    const UnitItem *other = findItem(itemsB, item.name);
    if (other ? compare(item.count, other->count) : missing(item.count))
      return 1;
  }
  return 0;
}

Error combineUnits(const char *a, const char *b, char *out, size_t size, int sign) {
  std::vector<UnitItem> itemsA, itemsB;
  if (Error e = parseUnits(a, itemsA))
    return e;
  if (Error e = parseUnits(b, itemsB))
    return e;
  std::string text;
  for (const UnitItem &item : itemsA) {
    const UnitItem *other = findItem(itemsB, item.name);
    text += itemText(item.count + (other ? sign * other->count : 0), item.name);
    text += item.lineFeedAfter ? '\n' : ' ';
  }
  for (const UnitItem &item : itemsB)
    if (!findItem(itemsA, item.name))
      text += itemText(sign * item.count, item.name) + ' ';
  if (!text.empty())
    text.pop_back();
  if (size == 0 || text.size() > size - 1)
    return newError("Unit string bigger than %d characters", static_cast<int>(size ? size - 1 : 0));
  memcpy(out, text.c_str(), text.size() + 1);
  return nullptr;
}

} // namespace

Error formatUnits(const char *units, char *out, size_t size) {
  std::vector<UnitItem> items;
  if (Error e = parseUnits(units, items))
    return e;
  std::string text;
  const UnitItem *previous = nullptr;
  for (const UnitItem &item : items) {
    if (!previous) {
      text += itemText(item.count, item.name);
    } else {
      size_t shared = 0;
      while (shared < item.name.size() && shared < previous->name.size() &&
             item.name[shared] == previous->name[shared])
        ++shared;
      std::string rest = item.name.substr(shared);
      text += ", ";
      text += item.count != previous->count ? itemText(item.count, rest) : rest;
    }
    previous = &item;
    if (item.lineFeedAfter) {
      text += '\n';
      previous = nullptr;
    }
  }
  for (char &c : text)
    if (c == '_')
      c = ' ';
  if (size == 0 || text.size() > size - 1)
    return newError("Unit string exceed %u characters", static_cast<unsigned>(size));
  memcpy(out, text.c_str(), text.size() + 1);
  return nullptr;
}

int isOneUnitEqual(const char *a, const char *b) {
  return anyUnit(a, b, [](int64_t x, int64_t y) { return x == y; }, [](int64_t x) { return x == 0; });
}

int isOneUnitSmaller(const char *a, const char *b) {
  return anyUnit(a, b, [](int64_t x, int64_t y) { return x < y; }, [](int64_t x) { return x < 0; });
}

int isOneUnitSmallerOrEqual(const char *a, const char *b) {
  return anyUnit(a, b, [](int64_t x, int64_t y) { return x <= y; }, [](int64_t x) { return x < 1; });
}

Error addUnits(const char *a, const char *b, char *out, size_t size) {
  return combineUnits(a, b, out, size, 1);
}

Error subtractUnits(const char *a, const char *b, char *out, size_t size) {
  return combineUnits(a, b, out, size, -1);
}
