// gtest first: the X headers define macros (None, Bool) that clash with it.
#include <gtest/gtest.h>

#include "XToolkit/colornames.h"
#include "XToolkit/xtarget.h"
#include "xserver_fixture.h"

#include <X11/Xlib.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

struct Rgb {
  unsigned red, green, blue;
  bool operator==(const Rgb &) const = default;
};

std::string upper(std::string s) {
  for (char &c : s)
    c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

Rgb lookup(const std::string &name, bool *found) {
  unsigned short r = 1, g = 2, b = 3;
  *found = OsLookupColor(0, name.data(), static_cast<unsigned>(name.size()), &r, &g, &b);
  return {r, g, b};
}

// Debian's database, which holds one name of its own beside the classic ones.
std::map<std::string, Rgb> readDebianDatabase() {
  std::map<std::string, Rgb> names;
  std::ifstream in("/usr/share/X11/rgb.txt");
  std::regex line(R"(^\s*(\d+)\s+(\d+)\s+(\d+)\s+(.*\S)\s*$)");
  std::string text;
  std::smatch m;
  while (std::getline(in, text))
    if (text.rfind("!", 0) != 0 && std::regex_match(text, m, line))
      names[m[4]] = {unsigned(std::stoul(m[1])), unsigned(std::stoul(m[2])),
                     unsigned(std::stoul(m[3]))};
  return names;
}

TEST(ColorNames, TableShape) {
  for (int i = 1; i < colorNameCount; ++i) {
    const char *before = colorNameOf(colorNameTable[i - 1]);
    const char *after = colorNameOf(colorNameTable[i]);
    // The search's own order: the earlier name comes first, in both directions.
    EXPECT_LT(compareColorName(before, after, strlen(after)), 0) << before << " / " << after;
    EXPECT_GT(compareColorName(after, before, strlen(before)), 0) << before << " / " << after;
  }
  EXPECT_STREQ(colorNameOf(colorNameTable[0]), "alice blue");
  EXPECT_STREQ(colorNameOf(colorNameTable[colorNameCount - 1]), "YellowGreen");
  struct Case {
    const char *name;
    Rgb rgb;
  } samples[] = {
      {"alice blue", {240, 248, 255}}, {"YellowGreen", {154, 205, 50}},
      {"gray", {190, 190, 190}},       {"maroon", {176, 48, 96}},
      {"purple", {160, 32, 240}},      {"navy", {0, 0, 128}},
      {"light grey", {211, 211, 211}}, {"LightGrey", {211, 211, 211}},
      {"grey100", {255, 255, 255}},    {"gray0", {0, 0, 0}},
  };
  for (const Case &c : samples) {
    bool found;
    Rgb got = lookup(c.name, &found);
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(got, (Rgb{c.rgb.red * 257, c.rgb.green * 257, c.rgb.blue * 257})) << c.name;
  }
  for (int n = 0; n <= 100; ++n)
    for (const char *stem : {"gray", "grey"}) {
      bool found;
      lookup(stem + std::to_string(n), &found);
      EXPECT_TRUE(found) << stem << n;
    }
}

// Every name of Debian's database but its own DebianRed, by every spelling
// of case, and nothing else.
TEST(ColorNames, EqualsTheDebianDatabase) {
  std::map<std::string, Rgb> debian = readDebianDatabase();
  ASSERT_EQ(debian.size(), 753u) << "is /usr/share/X11/rgb.txt (x11-common) installed?";
  ASSERT_EQ(debian.erase("DebianRed"), 1u);
  ASSERT_EQ(debian.size(), size_t(colorNameCount));
  for (int i = 0; i < colorNameCount; ++i) {
    const ColorNameEntry &e = colorNameTable[i];
    auto it = debian.find(colorNameOf(e));
    ASSERT_NE(it, debian.end()) << colorNameOf(e);
    EXPECT_EQ((Rgb{e.red, e.green, e.blue}), it->second) << it->first;
  }
  for (const auto &[name, rgb] : debian) {
    Rgb wide{rgb.red * 257, rgb.green * 257, rgb.blue * 257};
    std::string lower = name;
    for (char &c : lower)
      c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    for (const std::string &spelling : {name, upper(name), lower}) {
      bool found;
      Rgb got = lookup(spelling, &found);
      EXPECT_TRUE(found) << spelling;
      EXPECT_EQ(got, wide) << spelling;
    }
  }
}

TEST(ColorNames, LookupByLength) {
  struct Case {
    const char *text;
    unsigned length;
    bool found;
    Rgb rgb;
  } cases[] = {
      {"NAVY BLUE", 9, true, {0, 0, 32896}},
      {"navy", 4, true, {0, 0, 32896}},
      {"nav", 3, false, {}},
      {"redder", 3, true, {65535, 0, 0}},
      {"navy blue ", 10, false, {}}, // blanks count as they stand
      {"navy  blue", 10, false, {}},
      {"navyblue", 8, true, {0, 0, 32896}},
      {"", 0, false, {}},
      {"#ff0000", 7, false, {}}, // numeric forms are the client library's, not the table's
      {"rgb:ff/00/00", 12, false, {}},
      {"crimson", 7, false, {}}, // CSS-only names are not in the classic database
      {"indigo", 6, false, {}},
      {"rebeccapurple", 13, false, {}},
      {"DebianRed", 9, false, {}},
      {"zzzz", 4, false, {}},
      {"\xff\xfe", 2, false, {}},
      {"red\0blue", 8, false, {}},
      {"whit", 4, false, {}},
      {"whitesmoke", 10, true, {62965, 62965, 62965}},
      {"AAA", 3, false, {}},
  };
  for (const Case &c : cases) {
    unsigned short r = 1, g = 2, b = 3;
    int found = OsLookupColor(7, c.text, c.length, &r, &g, &b);
    EXPECT_EQ(found, c.found) << c.text;
    Rgb expected = c.found ? c.rgb : Rgb{1, 2, 3}; // a miss leaves the outputs alone
    EXPECT_EQ((Rgb{r, g, b}), expected) << c.text;
  }
  unsigned short r, g, b;
  EXPECT_EQ(OsLookupColor(0, nullptr, 3, &r, &g, &b), 0);
}

TEST(ColorNames, NameOfValue) {
  struct Case {
    unsigned short red, green, blue;
    const char *name;
  } cases[] = {
      {65535, 65535, 65535, "white"}, {65535, 64250, 64250, "snow"},
      {771, 771, 771, "grey1"},       {61680, 63736, 65535, "alice blue"},
      {65535, 65534, 65535, nullptr}, // 254 green
      {256, 256, 256, "black"},       // below 257 is 0 in 8 bits
      {0, 0, 32896, "navy"},          {65535, 0, 0, "red"},
  };
  for (const Case &c : cases) {
    const char *name = lookupXColorName(c.red, c.green, c.blue);
    if (c.name)
      EXPECT_STREQ(name, c.name) << c.red << " " << c.green << " " << c.blue;
    else
      EXPECT_EQ(name, nullptr) << c.red << " " << c.green << " " << c.blue;
  }
  // For every colour of the table: among its names, the first by the table's
  // order that does not end in a digit, or the last one when all do.
  for (int i = 0; i < colorNameCount; ++i) {
    const ColorNameEntry &e = colorNameTable[i];
    std::vector<std::string> plain, numbered;
    for (int j = 0; j < colorNameCount; ++j) {
      const ColorNameEntry &o = colorNameTable[j];
      if (o.red == e.red && o.green == e.green && o.blue == e.blue) {
        std::string n = colorNameOf(o);
        (isdigit(static_cast<unsigned char>(n.back())) ? numbered : plain).push_back(n);
      }
    }
    std::string expected = plain.empty() ? numbered.back() : plain.front();
    // Any 16-bit value that divides down to the 8-bit one finds it.
    auto widen = [](unsigned v) {
      return static_cast<unsigned short>(v * 257 + (v < 255 ? 256 : 0));
    };
    const char *got = lookupXColorName(widen(e.red), widen(e.green), widen(e.blue));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got, expected) << colorNameOf(e);
  }
}

// The real server answers LookupColor from the same database: the exact
// values of every name, in every case, are the server's.
class ColorNamesOnServer : public XvfbSuite {};

TEST_F(ColorNamesOnServer, ExactValuesEqualTheServers) {
  XDisplayTarget t;
  initXDisplayTarget(&t);
  t.displayName = xvfb->name.c_str();
  t.connectTimeout = 5000;
  Display *d = nullptr;
  ASSERT_EQ(XfsOpenDisplay(&t, nullptr, &d), nullptr);
  Colormap map = DefaultColormap(d, 0);
  int compared = 0;
  for (int i = 0; i < colorNameCount; ++i) {
    const ColorNameEntry &e = colorNameTable[i];
    for (const std::string &name : {std::string(colorNameOf(e)), upper(colorNameOf(e))}) {
      XColor exact{}, screen{};
      ASSERT_TRUE(XLookupColor(d, map, name.c_str(), &exact, &screen)) << name;
      bool found;
      Rgb ours = lookup(name, &found);
      ASSERT_TRUE(found) << name;
      EXPECT_EQ(ours, (Rgb{exact.red, exact.green, exact.blue})) << name;
      ++compared;
    }
  }
  EXPECT_EQ(compared, 2 * colorNameCount);
  // Names the server does not know are not ours either.
  for (const char *name : {"nav", "navy  blue", "DebianRed", "no such colour"}) {
    XColor exact{}, screen{};
    EXPECT_FALSE(XLookupColor(d, map, name, &exact, &screen)) << name;
    bool found;
    lookup(name, &found);
    EXPECT_FALSE(found) << name;
  }
  XfsCloseDisplay(d);
}

} // namespace
