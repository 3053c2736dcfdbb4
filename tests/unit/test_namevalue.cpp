#include "Base/namevalue.h"

#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Reading {
  Pairs pairs;
  std::vector<uint32_t> lines;
  size_t stopAfter = 0; // the callback refuses the pair after this many
};

Error collect(const char *name, const char *value, uint32_t line, Word data) {
  Reading *r = fromWord<Reading>(data);
  if (r->stopAfter && r->pairs.size() == r->stopAfter)
    return "stop here";
  r->pairs.emplace_back(name, value);
  r->lines.push_back(line);
  return nullptr;
}

TEST(NameValue, FilesReadAsTheFormatSays) {
  struct Case {
    const char *what;
    std::string text;
    Pairs pairs;
    const char *error; // a prefix, or null
  };
  std::string longLine = "a=" + std::string(4094, 'x');
  std::string longValue(4000, 'y');
  const Case cases[] = {
      {"several pairs, quoted blanks, a lone name", "a=1 b=\"x y\" c\n", {{"a", "1"}, {"b", "x y"}, {"c", ""}}, nullptr},
      {"blanks around the equals sign", "a = 1\n", {{"a", "1"}}, nullptr},
      {"a name alone, then a pair", "a b=2", {{"a", ""}, {"b", "2"}}, nullptr},
      {"continuation drops the next line's indentation", "a=\"one\\\n      two\"\n", {{"a", "one two"}}, nullptr},
      {"continuation between pairs", "a=1 \\\n\tb=2\n", {{"a", "1"}, {"b", "2"}}, nullptr},
      {"two final backslashes do not continue", "a=x\\\\\nb=2\n", {{"a", "x\\"}, {"b", "2"}}, nullptr},
      {"three final backslashes continue", "a=\"x\\\\\\\n y\"\n", {{"a", "x\\ y"}}, nullptr},
      {"a file ending in a continuation", "a=1\nb=2\\", {{"a", "1"}}, "Unexpected end of file"},
      {"backslash-quote inside quotes", "a=\"say \\\"hi\\\" now\" b=1\n", {{"a", "say \"hi\" now"}, {"b", "1"}}, nullptr},
      {"an unclosed quote runs to the end of the line", "a=\"x y\n", {{"a", "x y"}}, nullptr},
      {"comment lines, also ending in a backslash", "# c=1 \\\nb=2\n", {{"b", "2"}}, nullptr},
      {"an indented '#' is a name", "  #x=1\n", {{"#x", "1"}}, nullptr},
      {"'#' elsewhere is text and \\# stays two characters", "a=x#y b=\\#\n", {{"a", "x#y"}, {"b", "\\#"}}, nullptr},
      {"a pair with an empty name is dropped", "=1 a=2\n", {{"a", "2"}}, nullptr},
      {"an unpaired backslash stays", "a=x\\y\n", {{"a", "x\\y"}}, nullptr},
      {"a line of 4,095 characters", longLine.substr(0, 4095) + "\n", {{"a", std::string(4093, 'x')}}, nullptr},
      {"a longer physical line is refused, not split", longLine + "y\n", {}, "Line 1 of "},
      {"a longer joined line is refused, not cut", "a=\"" + longValue + "\\\n" + longValue + "\"\n", {}, "Line 2 of "},
      {"an empty file", "", {}, nullptr},
  };
  ScratchDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir.write("pairs", c.text);
    Reading r;
    Error e = readConfigurationFile(path.c_str(), collect, toWord(&r));
    EXPECT_EQ(r.pairs, c.pairs);
    if (c.error) {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(std::string(e).rfind(c.error, 0), 0u) << e;
    } else {
      EXPECT_EQ(e, nullptr) << e;
    }
  }
}

TEST(NameValue, LineNumbersAndStops) {
  ScratchDir dir;
  std::string path = dir.write("pairs", "# comment\na=1 b=2\nc=\"x\\\n y\"\nd=4\n");
  Reading r;
  EXPECT_EQ(readConfigurationFile(path.c_str(), collect, toWord(&r)), nullptr);
  EXPECT_EQ(r.lines, (std::vector<uint32_t>{2, 2, 4, 5}));

  // The callback's error stops the reading, comes back unchanged, and the
  // file is closed (no descriptor stays behind).
  int before = dup(0);
  close(before);
  Reading stopped;
  stopped.stopAfter = 2;
  Error e = readConfigurationFile(path.c_str(), collect, toWord(&stopped));
  EXPECT_STREQ(e, "stop here");
  EXPECT_EQ(stopped.pairs.size(), 2u);
  int after = dup(0);
  close(after);
  EXPECT_EQ(before, after);

  Reading none;
  e = readConfigurationFile(dir.file("missing").c_str(), collect, toWord(&none));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e).rfind("Can't open file '" + dir.file("missing") + "': ", 0), 0u) << e;
  std::string overlong(1024, 'p');
  e = readConfigurationFile(overlong.c_str(), collect, toWord(&none));
  ASSERT_NE(e, nullptr);
  EXPECT_NE(std::string(e).find("Can't open file"), std::string::npos);
}

TEST(NameValue, ParsingFromMemoryMovesTheCursor) {
  const char *text = "  a = \"x y\"   b  c=3";
  const char *cursor = text;
  Pairs got;
  while (*cursor) {
    char *name, *value;
    ASSERT_EQ(string2nameValuePair(&cursor, &name, &value), nullptr);
    got.emplace_back(name, value);
    free(name);
    free(value);
  }
  EXPECT_EQ(got, (Pairs{{"a", "x y"}, {"b", ""}, {"c", "3"}}));
}

// What the writer makes, the reader gives back unchanged.
TEST(NameValue, WriterAndReaderAreInverse) {
  std::string words;
  for (int i = 0; i < 60; ++i)
    words += "word" + std::to_string(i) + (i % 7 ? " " : "  ");
  words += "end";
  const Pairs values = {
      {"short", "plain"},
      {"blank", "x y"},
      {"empty", ""},
      {"quote", "say \"hi\""},
      {"backslashes", "a\\b\\\\c\\"},
      {"escapedquote", "x\\\"y"},
      {"hash", "#not a comment #"},
      {"tabs", "a\tb"},
      {"long", words},
      {"longunbroken", std::string(200, 'z')},
  };
  for (uint32_t indentation : {0u, 3u, 12u}) {
    std::string text;
    for (const auto &[n, v] : values) {
      char *pair = createNameValueString(n.c_str(), v.c_str(), indentation);
      ASSERT_NE(pair, nullptr) << n;
      text += pair;
      text += '\n';
      free(pair);
    }
    ScratchDir dir;
    std::string path = dir.write("pairs", text);
    Reading r;
    EXPECT_EQ(readConfigurationFile(path.c_str(), collect, toWord(&r)), nullptr);
    EXPECT_EQ(r.pairs, values) << text;
    // Wrapped lines hold whole words and stay near 80 columns.
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      std::string line = text.substr(start, end - start);
      if (line.find("word") != std::string::npos) {
        EXPECT_LE(line.size(), 90u) << line;
      }
      start = end + 1;
    }
  }
}

TEST(NameValue, WriterForms) {
  struct Case {
    const char *name, *value;
    uint32_t indentation;
    const char *expected; // null: refused
  };
  const Case cases[] = {
      {"a", "1", 0, "a=1"},
      {"a", "x y", 0, "a=\"x y\""},
      {"a", "1", 10, "\t  a=1"},
      {"a", "q\"", 0, "a=\"q\\\"\""},
      {"a", "two\nlines", 0, nullptr},
      {"", "1", 0, nullptr},
      {"a b", "1", 0, nullptr},
      {"#a", "1", 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    char *text = createNameValueString(c.name, c.value, c.indentation);
    if (c.expected) {
      ASSERT_NE(text, nullptr);
      EXPECT_STREQ(text, c.expected);
    } else {
      EXPECT_EQ(text, nullptr);
    }
    free(text);
  }
  std::string huge(5000, 'h');
  EXPECT_EQ(createNameValueString("a", huge.c_str(), 0), nullptr);
}

} // namespace
