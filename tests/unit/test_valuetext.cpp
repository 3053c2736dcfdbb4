#include "Base/valuetext.h"

#include <gtest/gtest.h>

#include "zonescope.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace {



} // namespace

TEST(ValueTexts, Durations) {
  struct {
    uint64_t ms;
    const char *text;
  } ms[] = {
      {0, "0 ms"},
      {1999, "1999 ms"},
      {2000, "2 sec"},
      {2500, "2.500 sec"},
      {90000, "90 sec"}, // seconds up to two minutes
      {119999, "119.999 sec"},
      {120000, "2 min"},
      {150000, "2 min"}, // a half rounds down
      {150001, "3 min"},
      {7199999, "120 min"},
      {7200000, "2 h"},
      {259200000, "3 days"},
      {1814400000, "3 weeks"},
      {7776000000, "3 months"},
      {94608000000, "3 years"},
      {UINT64_MAX, "584942417 years"},
  };
  for (auto c : ms)
    EXPECT_STREQ(formatMilliseconds(c.ms), c.text) << c.ms;
  struct {
    int32_t s;
    const char *text;
  } seconds[] = {
      {-5, "0 sec."},        {179, "179 sec."},    {180, "3 min."},      {209, "3 min."},
      {210, "3 min."},       {211, "4 min."},       {7200, "2 hours"},    {259200, "3 days"},   {2678400, "31 days"},
      {2678401, "4 weeks"},  {5184000, "2 months"}, {63072000, "2 years"}, {INT32_MAX, "68 years"},
  };
  for (auto c : seconds)
    EXPECT_STREQ(formatSeconds(c.s), c.text) << c.s;
  EXPECT_STREQ(formatNanoseconds(999), "999 nanoseconds");
  EXPECT_STREQ(formatNanoseconds(1500), "1.500 microseconds");
  EXPECT_STREQ(formatNanoseconds(2500000000), "2.500 seconds");
  EXPECT_STREQ(formatNanoseconds(90000000000), "1.500 minutes");
  EXPECT_STREQ(formatNanoseconds(7200000000000), "2.000 hours");
  EXPECT_STREQ(formatTimeInterval(59), "59");
  EXPECT_STREQ(formatTimeInterval(61), "1:01");
  EXPECT_STREQ(formatTimeInterval(3725), "1:02:05");
  EXPECT_STREQ(formatTimeInterval(-61), "-1:01");
}

TEST(ValueTexts, ReadingDurationsBack) {
  struct Case {
    const char *text;
    int understood;
    uint64_t ms;
  } cases[] = {
      {"1:02:03", 1, 3723000},
      {"1:02:03.5", 1, 3723500},
      {"1:30", 1, 90000},
      {"1:30.25", 1, 90250},
      {"1.5 h", 1, 5400000},
      {"1.5h", 1, 5400000},
      {"250 ms", 1, 250},
      {"2 MIN", 1, 120000},
      {"3 sec.", 1, 3000},
      {"2 weeks", 1, 1209600000},
      {"1 month", 1, 2592000000},
      {"2 years", 1, 63072000000}, // exact, not single precision
      {"90", 1, 90000},
      {"1.5", 1, 1500}, // a fraction of a second, not 5 ms
      {"1.005", 1, 1005},
      {" 7", 1, 7000},
      {"10 parsecs", 0, 0},
      {"-5", 0, 0}, // no wrap-around to 136 years
      {"-1 min", 0, 0},
      {"abc", 0, 0},
      {"", 0, 0},
      {"99999999999999999999 years", 0, 0},
  };
  for (const Case &c : cases) {
    uint64_t ms = 12345;
    EXPECT_EQ(parseMilliseconds(c.text, &ms), c.understood) << c.text;
    if (c.understood) {
      EXPECT_EQ(ms, c.ms) << c.text;
    }
  }
  // What formatMilliseconds shows reads back as the same amount.
  for (uint64_t v : {1999ull, 2500ull, 119999ull, 120000ull, 7200000ull, 259200000ull}) {
    uint64_t back = 0;
    ASSERT_EQ(parseMilliseconds(formatMilliseconds(v), &back), 1) << v;
    EXPECT_EQ(back, v);
  }

  struct SecondsCase {
    const char *text;
    int understood;
    int32_t seconds;
  } seconds[] = {
      {"1:30:00", 1, 5400},  {"-1:30:00", 1, -5400}, {"-0:30:00", 1, -1800}, {"90", 1, 90},
      {"2 min", 1, 120},     {"1.5 hours", 1, 5400},   {"2 Days", 1, 172800}, {"1.9 s", 1, 1},
      {"3 fortnights", 0, 0}, {"1e20", 0, 0},          {"nan", 0, 0},
  };
  for (const SecondsCase &c : seconds) {
    int32_t s = 777;
    EXPECT_EQ(parseSeconds(c.text, &s), c.understood) << c.text;
    if (c.understood) {
      EXPECT_EQ(s, c.seconds) << c.text;
    }
  }
}

TEST(ValueTexts, TimestampsInTwoZones) {
  time_t winter = 1704110400, summer = 1719835200; // 1 January and 1 July 2024, 12:00 UTC
  {
    ZoneScope scope("UTC0");
    EXPECT_STREQ(formatTimestampISO(winter), "2024-01-01 12:00:00 +00:00");
    EXPECT_STREQ(formatTimestampAs(winter, "%d.%m.%Y %H:%M"), "01.01.2024 12:00");
    EXPECT_STREQ(formatTimeLimit(winter, 1), "01Jan2024-DDMMMYYYY");
    EXPECT_STREQ(formatTimeLimit(winter, summer), "01Jan2024-01Jul2024");
    EXPECT_STREQ(formatTimeLimit(winter, 0), "01Jan2024-");
  }
  ZoneScope scope(paris);
  EXPECT_STREQ(formatTimestampISO(winter), "2024-01-01 13:00:00 +01:00");
  // The offset of the stamp's own moment, whatever the season now.
  EXPECT_STREQ(formatTimestampISO(summer), "2024-07-01 14:00:00 +02:00");
  std::string longFormat(100, 'x');
  EXPECT_STREQ(formatTimeAs(winter, longFormat.c_str()), ""); // longer than 59 characters
}

TEST(ValueTexts, ReadingTimesBack) {
  time_t noon = 1577880000; // 2020-01-01 12:00:00 UTC
  for (const char *zone : {"UTC0", paris, "EST+5EDT,M3.2.0/2:00,M11.1.0/2:00"}) {
    ZoneScope scope(zone);
    struct Case {
      const char *text;
      int code;
      time_t t;
    } cases[] = {
        {"2020-01-01 12:00:00Z", 3, noon},
        {"2020-01-01 13:30:00 +01:30", 3, noon},
        {"2020-01-01 07:00:00-05:00", 3, noon},
        {"2020-07-01 12:00:00Z", 3, 1593604800}, // summer, whatever the season now
        {"13:30:15", 4, 13 * 3600 + 30 * 60 + 15},
        {"13:30", 4, 13 * 3600 + 30 * 60},
        {"13/01/2020", 0, 0}, // month 13
        {"2020-13-01", 0, 0},
        {"1969-12-31", 0, 0},
        {"24:00", 0, 0},
        {"nonsense", 0, 0},
    };
    for (const Case &c : cases) {
      time_t t = -7;
      EXPECT_EQ(parseTime(c.text, &t), c.code) << c.text << " in " << zone;
      if (c.code) {
        EXPECT_EQ(t, c.t) << c.text << " in " << zone;
      }
    }
    // Local readings: compare with the platform's own conversion.
    auto local = [](int y, int mo, int d, int h, int mi, int s) {
      struct tm f {};
      f.tm_year = y - 1900, f.tm_mon = mo - 1, f.tm_mday = d, f.tm_hour = h, f.tm_min = mi,
      f.tm_sec = s, f.tm_isdst = -1;
      return mktime(&f);
    };
    struct LocalCase {
      const char *text;
      int code;
      int fields[6];
    } locals[] = {
        {"2020-07-04 10:20:30", 3, {2020, 7, 4, 10, 20, 30}},
        {"2020-07-04 10:20", 3, {2020, 7, 4, 10, 20, 0}},
        {"2020-07-04", 3, {2020, 7, 4, 0, 0, 0}},
        {"7/4/2020 10:20:30", 5, {2020, 7, 4, 10, 20, 30}},
        {"7/4/2020 10:20 PM", 5, {2020, 7, 4, 22, 20, 0}},
        {"7/4/2020 12:20 pm", 5, {2020, 7, 4, 12, 20, 0}},
        {"7/4/2020 12:20 AM", 5, {2020, 7, 4, 0, 20, 0}},
        {"7/4/2020 10:20", 5, {2020, 7, 4, 10, 20, 0}},
        {"7/4/2020", 5, {2020, 7, 4, 0, 0, 0}},
        {"4.7.2020 10:20:30", 6, {2020, 7, 4, 10, 20, 30}},
        {"4.7.2020 10:20", 6, {2020, 7, 4, 10, 20, 0}},
        {"4.7.2020", 6, {2020, 7, 4, 0, 0, 0}},
    };
    for (const LocalCase &c : locals) {
      time_t t = -7;
      const int *f = c.fields;
      EXPECT_EQ(parseTime(c.text, &t), c.code) << c.text << " in " << zone;
      EXPECT_EQ(t, local(f[0], f[1], f[2], f[3], f[4], f[5])) << c.text << " in " << zone;
    }
  }
}

TEST(ValueTexts, SizesAndLengths) {
  struct {
    uint64_t bytes;
    const char *text;
  } sizes[] = {
      {0, "0 bytes"},          {1, "1 byte"},         {1023, "1023 bytes"},
      {1024, "1.0 KB"},        {1536, "1.5 KB"},      {1048576, "1.0 MB"},
      {1073741824, "1.0 GB"},  {1099511627776ull * 3 / 2, "1.5 TB"},
      {UINT64_MAX, "16777216.0 TB"},
  };
  for (auto c : sizes)
    EXPECT_STREQ(formatBytes(c.bytes), c.text) << c.bytes;
  struct {
    const char *text;
    int understood;
    uint64_t bytes;
  } reads[] = {
      {"512", 1, 512},         {"1.5 KB", 1, 1536},       {"2k", 1, 2048},
      {"1 MiB", 1, 1048576},   {"3 g", 1, 3221225472ull}, {"1.5 TB", 1, 1099511627776ull},
      {"16 bits", 1, 2},       {"1 byte", 1, 1},          {"7 apples", 0, 0},
      {"-1 K", 0, 0},          {"1e3", 0, 0},             {"99999999999 T", 0, 0},
  };
  for (auto c : reads) {
    uint64_t b = 99;
    EXPECT_EQ(parseBytes(c.text, &b), c.understood) << c.text;
    if (c.understood) {
      EXPECT_EQ(b, c.bytes) << c.text;
    }
  }
  EXPECT_STREQ(formatMillimeter(5), "5.00 mm (0.20 in)");
  EXPECT_STREQ(formatMillimeter(304), "30.40 cm (1.00 ft)"); // 0.997 ft counts as a foot
  EXPECT_STREQ(formatMillimeter(300), "30.00 cm (11.81 in)");
  EXPECT_STREQ(formatMillimeter(1000), "1.00 m (1.09 yd)");
  EXPECT_STREQ(formatMillimeter(2000000), "2.00 km (1.24 mi)");
}

TEST(ValueTexts, DataAndMemoryDumps) {
  std::vector<uint8_t> bytes(2000);
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<uint8_t>(i);
  std::string hex = describeData(bytes.data(), bytes.size());
  EXPECT_EQ(hex.size(), 2046u);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(2044), "fe"); // byte 1022

  struct {
    const char *text;
    std::vector<uint8_t> bytes;
    bool refused;
  } reads[] = {
      {"", {}, false},
      {"0aFf", {0x0a, 0xff}, false},
      {"abc", {0x0a, 0xbc}, false}, // a single leading digit is a byte of its own
      {"12zz", {}, true},
      {"12 34", {}, true},
  };
  for (auto &c : reads) {
    size_t count = 99;
    const uint8_t *block = parseData(c.text, &count);
    if (c.refused) {
      EXPECT_EQ(block, nullptr) << c.text;
      EXPECT_EQ(count, 0u) << c.text;
    } else {
      ASSERT_NE(block, nullptr) << c.text;
      EXPECT_EQ(std::vector<uint8_t>(block, block + count), c.bytes) << c.text;
    }
  }
  std::string maxText(2048, 'f'), overText(2049, 'f');
  size_t count;
  EXPECT_NE(parseData(maxText.c_str(), &count), nullptr);
  EXPECT_EQ(count, 1024u);
  EXPECT_EQ(parseData(overText.c_str(), &count), nullptr);
  EXPECT_EQ(count, 0u);

  const char *data = "ABCDEFGHIJKLMNOPqr\n";
  std::string dump = formatMemory(data, strlen(data));
  EXPECT_EQ(dump,
            "00000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP\n"
            "00000010  71 72 0a                                          qr.\n");
  EXPECT_STREQ(formatMemory(data, 0), "");
}

TEST(ValueTexts, NumbersFlagsAndNames) {
  EXPECT_STREQ(formatCard64(UINT64_MAX), "18446744073709551615");
  EXPECT_EQ(parseULongLong("  18446744073709551615x"), UINT64_MAX);
  EXPECT_EQ(parseULongLong("99999999999999999999"), UINT64_MAX);
  EXPECT_EQ(parseULongLong("-3"), 0u);
  EXPECT_EQ(parseInteger("0x1f"), 31);
  EXPECT_EQ(parseInteger("017"), 15);
  EXPECT_EQ(parseInteger("-12abc"), -12);
  EXPECT_EQ(parseInteger("none"), 0);
  EXPECT_EQ(parseUnsigned("0xFF"), 255u);
  EXPECT_EQ(parseUnsigned("010"), 8u);
  EXPECT_EQ(parseUnsigned("42"), 42u);
  EXPECT_EQ(parseUnsigned("-1"), 0u);
  EXPECT_EQ(parseUnsigned("0x1ffffffff"), UINT32_MAX);
  EXPECT_EQ(parseBool("ON"), 1);
  EXPECT_EQ(parseBool("True"), 1);
  EXPECT_EQ(parseBool("yes"), 0);

  EXPECT_STREQ(formatDouble(2.5, 0), "2.5");
  EXPECT_STREQ(formatDouble(2.0, 0), "2");
  EXPECT_STREQ(formatDouble(2.0, 2), "2.00");
  EXPECT_STREQ(formatDouble(-0.125, 1), "-0.125");
  EXPECT_STREQ(formatDouble(1e20, 0), ("1" + std::string(20, '0')).c_str());
  EXPECT_GT(strlen(formatDouble(-1.7e308, 3)), 300u); // the largest values fit

  EXPECT_STREQ(describePointer(reinterpret_cast<void *>(uintptr_t{0x7f0012345678})), "0x7f0012345678");
  EXPECT_STREQ(formatVersion(65), "1.1");
  EXPECT_STREQ(formatVersion(130), "2.2");
  std::string eacces = describeErrno(EACCES);
  EXPECT_EQ(eacces, "Permission denied (errno 13)");
  EXPECT_STREQ(describeErrno(99999), "unknown error (errno 99999)");
  EXPECT_STREQ(describeValueMask(0, "a", "b", nullptr), "none");
  EXPECT_STREQ(describeValueMask(0b101, "a", "b", "c", nullptr), "a c");
  EXPECT_STREQ(describeValueMask(0b1000, "a", "b", nullptr), ""); // no name for that bit

  const char *shortName = "/etc/x.conf";
  EXPECT_EQ(describeFilename(shortName, 20), shortName);
  EXPECT_STREQ(describeFilename("/very/long/path/name.conf", 12), "...name.conf");
  std::string huge(3000, 'p');
  EXPECT_EQ(strlen(describeFilename(huge.c_str(), 5000)), 1023u);

  ZoneScope scope("UTC0");
  EXPECT_STREQ(describeWelcome("Ann", 1704110400 - 7 * 3600), "Good Morning Ann"); // 05:00
  EXPECT_STREQ(describeWelcome("Ann", 1704110400), "Good Afternoon Ann");
  EXPECT_STREQ(describeWelcome("Ann", 1704110400 + 6 * 3600), "Good Evening Ann");
  EXPECT_STREQ(describeWelcome("Ann", 1704110400 + 11 * 3600), "Welcome Ann"); // 23:00
  EXPECT_STREQ(describeWelcome("Ann", 0), "Welcome Ann");
  EXPECT_STREQ(describeGoodbye("Ann"), "Good bye Ann");
  EXPECT_STREQ(describeLanguageName("de"), "German");
  EXPECT_STREQ(describeLanguageName("it"), "Unknown");
  EXPECT_STREQ(formatCurrency("eur"), "EUR");
  const char *other = "xyz";
  EXPECT_EQ(formatCurrency(other), other);
}

TEST(UnitStrings, DisplayText) {
  char out[unitStringSize];
  struct {
    const char *units, *text;
  } cases[] = {
      {"2 cpu", "2 cpu"},
      {"2 cpu_fast 2 cpu_slow 1 disk", "2 cpu fast, slow, 1 disk"},
      {"1 tape 3 tapes", "1 tape, 3 s"},
      {"2 cpu\n4 disk 4 drum", "2 cpu\n4 disk, rum"},
      {"-1 x +2 y", "-1 x, 2 y"},
      {"", ""},
  };
  for (auto c : cases) {
    EXPECT_EQ(formatUnits(c.units, out, sizeof out), nullptr) << c.units;
    EXPECT_STREQ(out, c.text) << c.units;
  }
  EXPECT_STREQ(formatUnits("2 cpu 3", out, sizeof out), "Invalid unit string near ''");
  EXPECT_STREQ(formatUnits("cpu", out, sizeof out), "Invalid unit string near 'cpu'");
  EXPECT_STREQ(formatUnits("2 9cpu", out, sizeof out), "Invalid unit string near '9cpu'");
  EXPECT_STREQ(formatUnits("2 cp$u", out, sizeof out), "Invalid unit string near 'cp$u'");
  std::string longName = "1 " + std::string(512, 'n');
  EXPECT_STREQ(formatUnits(longName.c_str(), out, sizeof out), "Unit name exceeds 511 characters");
  std::string many;
  for (int i = 0; i < 500; ++i)
    many += std::to_string(i) + " unit" + std::to_string(i) + "\n";
  EXPECT_STREQ(formatUnits(many.c_str(), out, sizeof out), "Unit string exceed 4096 characters");
}

TEST(UnitStrings, ComparisonsAndArithmetic) {
  struct {
    const char *a, *b;
    int equal, smaller, smallerOrEqual;
  } cases[] = {
      {"2 cpu", "2 CPU", 1, 0, 1},
      {"1 cpu", "2 cpu", 0, 1, 1},
      {"3 cpu", "2 cpu", 0, 0, 0},
      {"0 tape", "2 cpu", 1, 0, 1},  // missing in B counts as 0
      {"-1 tape", "2 cpu", 0, 1, 1},
      {"1 tape", "2 cpu", 0, 0, 0},
      {"3 cpu 1 disk", "2 cpu 1 disk", 1, 0, 1}, // one item is enough
      {"2 cpu x", "2 cpu", 0, 0, 0},             // a parse error
  };
  for (auto c : cases) {
    EXPECT_EQ(isOneUnitEqual(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(isOneUnitSmaller(c.a, c.b), c.smaller) << c.a << " / " << c.b;
    EXPECT_EQ(isOneUnitSmallerOrEqual(c.a, c.b), c.smallerOrEqual) << c.a << " / " << c.b;
  }

  char out[unitStringSize];
  ASSERT_EQ(addUnits("2 cpu 1 disk", "3 cpu 4 tape", out, sizeof out), nullptr);
  EXPECT_STREQ(out, "5 cpu 1 disk 4 tape");
  ASSERT_EQ(subtractUnits("2 cpu\n1 disk", "3 cpu 4 tape", out, sizeof out), nullptr);
  EXPECT_STREQ(out, "-1 cpu\n1 disk -4 tape");
  ASSERT_EQ(addUnits("1 a\t\t2 b\n", "", out, sizeof out), nullptr);
  EXPECT_STREQ(out, "1 a 2 b");
  ASSERT_EQ(addUnits("2147483647 a", "2147483647 a", out, sizeof out), nullptr);
  EXPECT_STREQ(out, "4294967294 a");
  EXPECT_STREQ(addUnits("1 a", "b", out, sizeof out), "Invalid unit string near 'b'");
  char small[8];
  EXPECT_STREQ(addUnits("1 abcdef", "", small, sizeof small), "Unit string bigger than 7 characters");
  ASSERT_EQ(addUnits("1 abcd", "", small, sizeof small), nullptr);
  EXPECT_STREQ(small, "1 abcd");
}
