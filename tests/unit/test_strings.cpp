#include "Base/datapack.h"
#include "Base/orders.h"
#include "Base/strings.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A Strings list that frees itself, for tests.
struct OwnedStrings {
  int32_t count = 0;
  char **array = nullptr;
  ~OwnedStrings() { freeStrings(&count, &array); }
  std::vector<std::string> items() const { return std::vector<std::string>(array, array + count); }
};

using Texts = std::vector<std::string>;

// Sets (or unsets) an environment variable for the life of the object.
using EnvVar = ScopedEnv;

} // namespace

TEST(Strings, AddFindRemoveKeepOrderAndTheNullTerminator) {
  OwnedStrings l;
  for (const char *t : {"a", "b", "a", "c"})
    ASSERT_EQ(addToStrings(&l.count, &l.array, t), 1);
  EXPECT_EQ(l.array[l.count], nullptr); // usable as an argument vector
  EXPECT_EQ(findInStrings(l.count, l.array, "c"), 1);
  EXPECT_EQ(findInStrings(l.count, l.array, "C"), 0);
  removeFromStrings(&l.count, &l.array, "a"); // the later one goes
  EXPECT_EQ(l.items(), (Texts{"a", "b", "c"}));
  removeFromStrings(&l.count, &l.array, "x");
  EXPECT_EQ(l.count, 3);
  EXPECT_EQ(stringsGetNumberOfCharacters(l.count, l.array), 3u);
  EXPECT_EQ(l.array[l.count], nullptr);
}

TEST(Strings, RemoveByIndexClosesTheGapAndStaysInBounds) {
  struct Case {
    int32_t index, n;
    Texts left;
  } cases[] = {
      {1, 2, {"a", "d"}},
      {0, 1, {"b", "c", "d"}},
      {2, 10, {"a", "b"}},         // cut to the list's end
      {4, 1, {"a", "b", "c", "d"}}, // beyond the end: nothing
      {-1, 2, {"a", "b", "c", "d"}},
      {1, 0, {"a", "b", "c", "d"}},
  };
  for (const Case &c : cases) {
    OwnedStrings l;
    const char *src[] = {"a", "b", "c", "d"};
    ASSERT_EQ(cloneStrings(&l.count, &l.array, 4, src), 1);
    removeFromStringsByIndex(&l.count, &l.array, c.index, c.n);
    EXPECT_EQ(l.items(), c.left) << c.index << "," << c.n;
    EXPECT_EQ(l.array[l.count], nullptr);
  }
  OwnedStrings only;
  addToStrings(&only.count, &only.array, "x");
  removeFromStringsByIndex(&only.count, &only.array, 0, 1);
  EXPECT_EQ(only.count, 0);
  EXPECT_EQ(only.array, nullptr);
}

TEST(Strings, JoinCloneCompareAndReplace) {
  OwnedStrings l;
  char *empty = strings2string(l.count, l.array);
  EXPECT_STREQ(empty, "");
  free(empty);
  const char *src[] = {"a", "b", "c"};
  ASSERT_EQ(cloneStrings(&l.count, &l.array, 3, src), 1);
  char *joined = strings2string(l.count, l.array);
  EXPECT_STREQ(joined, "a b c");
  free(joined);

  OwnedStrings none;
  EXPECT_EQ(cloneStrings(&none.count, &none.array, 0, src), 1);
  EXPECT_EQ(none.count, 0);
  EXPECT_EQ(none.array, nullptr);
  EXPECT_EQ(addNullToStrings(&none.count, &none.array), 1);
  ASSERT_NE(none.array, nullptr);
  EXPECT_EQ(none.array[0], nullptr);
  EXPECT_EQ(none.count, 0);

  OwnedStrings other;
  const char *reordered[] = {"c", "a", "b"};
  cloneStrings(&other.count, &other.array, 3, reordered);
  EXPECT_EQ(sameStrings(l.count, l.array, l.count, l.array), 1);
  EXPECT_EQ(sameStrings(l.count, l.array, other.count, other.array), 0);
  EXPECT_EQ(stringsAreContained(l.count, l.array, other.count, other.array), 1);
  EXPECT_EQ(stringsAreContained(0, nullptr, other.count, other.array), 1);
  EXPECT_EQ(stringsAreContained(l.count, l.array, 2, other.array), 0);

  const char *fresh[] = {"x", "y"};
  ASSERT_EQ(replaceStrings(&l.count, &l.array, 2, fresh), 1);
  EXPECT_EQ(l.items(), (Texts{"x", "y"}));
  EXPECT_EQ(replaceStringAtIndex(&l.count, &l.array, 1, "z"), 1);
  EXPECT_EQ(replaceStringAtIndex(&l.count, &l.array, 2, "w"), 0);
  EXPECT_EQ(l.items(), (Texts{"x", "z"}));
}

TEST(Strings, ConcatAppendsAllAndMergeOnlyNewOnes) {
  OwnedStrings l;
  addToStrings(&l.count, &l.array, "b");
  const char *src[] = {"a", "b", "a"};
  ASSERT_EQ(mergeStrings(&l.count, &l.array, 3, src), 1);
  EXPECT_EQ(l.items(), (Texts{"b", "a"}));
  ASSERT_EQ(concatStrings(&l.count, &l.array, 3, src), 1);
  EXPECT_EQ(l.items(), (Texts{"b", "a", "a", "b", "a"}));
}

TEST(DataPack, CarriesWordsInArgumentOrder) {
  DataPack p = pack7(1, 2, 3, 4, 5, 6, 7);
  ASSERT_NE(p, nullptr);
  for (Word i = 0; i < 7; ++i)
    EXPECT_EQ(p[i], i + 1);
  freeFunction(toWord(p));
  int target = 0;
  DataPack q = pack3(toWord(&target), 0, ~Word{0});
  EXPECT_EQ(fromWord<int>(q[0]), &target); // a whole pointer fits in a word
  EXPECT_EQ(q[2], ~Word{0});
  freeFunction(toWord(q));
}

TEST(SmallTexts, NumberTextsAlternateBetweenTwoBuffers) {
  const char *a = unsigned2string(4294967295u), *b = unsigned2string(7);
  EXPECT_STREQ(a, "4294967295");
  EXPECT_STREQ(b, "7");
  EXPECT_EQ(unsigned2string(9), a); // the third call takes the first buffer again
  const char *c = signed2string(INT32_MIN), *d = signed2string(-1);
  EXPECT_STREQ(c, "-2147483648");
  EXPECT_STREQ(d, "-1");
}

TEST(SmallTexts, QuoteAndCut) {
  const char *word = "plain";
  EXPECT_EQ(quoteString(word), word);
  EXPECT_STREQ(quoteString("two words"), "\"two words\"");
  EXPECT_STREQ(quoteString("tab\there"), "\"tab\there\"");
  EXPECT_STREQ(quoteString(nullptr), "\"\"");
  EXPECT_STREQ(quoteString(""), "\"\"");
  std::string huge(3000, 'x');
  huge[0] = ' ';
  EXPECT_EQ(strlen(quoteString(huge.c_str())), 1022u);

  EXPECT_STREQ(cutString("abcdefghijkl", 10), "abcdefg...");
  const char *fits = "abcdefghij";
  EXPECT_EQ(cutString(fits, 10), fits);
  std::string longer(5000, 'y');
  EXPECT_EQ(strlen(cutString(longer.c_str(), 99999)), 1023u); // the largest length is capped
}

TEST(SmallTexts, WrapStringBreaksAt66ColumnsUnderTheValues) {
  std::string words;
  for (int i = 0; i < 20; ++i)
    words += (i ? " " : "") + std::string("word") + std::to_string(i);
  std::string wrapped = wrapString(words.c_str());
  size_t start = 0;
  bool first = true;
  while (start < wrapped.size()) {
    size_t end = wrapped.find('\n', start);
    std::string line = wrapped.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!first) {
      EXPECT_EQ(line.substr(0, 14), std::string(14, ' '));
      EXPECT_NE(line[14], ' ');
      EXPECT_LE(line.size() - 13, 66u);
    } else {
      EXPECT_LE(line.size(), 66u);
    }
    first = false;
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  // Without the inserted breaks it is the text again.
  std::string joined;
  for (size_t i = 0; i < wrapped.size(); ++i) {
    if (wrapped[i] == '\n') {
      i += 13;
      continue;
    }
    joined += wrapped[i];
  }
  EXPECT_EQ(joined, words);

  std::string longWord(100, 'w');
  std::string text = "Label: " + longWord + " tail";
  std::string out = wrapString(text.c_str());
  EXPECT_EQ(out, "Label:\n" + std::string(14, ' ') + longWord + "\n" + std::string(14, ' ') + "tail");

  std::string huge(3000, 'z');
  EXPECT_EQ(strlen(wrapString(huge.c_str())), 1023u);
}

TEST(SmallTexts, AppendCountAndByteTests) {
  char *s = appendStr(nullptr, "ab");
  s = appendStr(s, "cd");
  EXPECT_STREQ(s, "abcd");
  free(s);
  EXPECT_EQ(strcount("a,b,,c", ','), 3u);
  uint8_t zeros[5] = {};
  EXPECT_EQ(ismemset(zeros, 0, 5), 1);
  zeros[4] = 1;
  EXPECT_EQ(ismemset(zeros, 0, 5), 0);
  EXPECT_EQ(ismemset(zeros, 7, 0), 1);

  struct Case {
    std::string bytes;
    int result;
  } cases[] = {
      {"", 1},           {"text \t\n\v\f\r", 1}, {"caf\xc3\xa9", 1},
      {"\x80\xff", 1},   {"a\x01" "b", 0},       {std::string("a\0b", 3), 0},
      {"\x1b[0m", 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(isUTF8(c.bytes.data(), c.bytes.size()), c.result) << c.bytes;
}

TEST(ExpandEnvironment, VariablesEscapesAndErrors) {
  EnvVar home("HOME", "/home/u"), unset("ZELVO_TEST_UNSET", nullptr), x("ZELVO_X_1", "v");
  struct Case {
    const char *input, *output, *error;
  } cases[] = {
      {"${HOME}/x", "/home/u/x", nullptr},
      {"$HOME/x", "/home/u/x", nullptr},
      {"a$ZELVO_X_1.b", "av.b", nullptr},
      {"\\$HOME", "$HOME", nullptr},
      {"a\\\\b", "a\\b", nullptr},
      {"end\\", "end", nullptr},
      {"$ZELVO_TEST_UNSET", nullptr, "Undefined variable 'ZELVO_TEST_UNSET'"},
      {"cost $5", nullptr, "Undefined variable '5'"},
      {"lone $ sign", nullptr, "Undefined variable ''"},
      {"${HOME/x", nullptr, "Missing '}' after variable 'HOME'"},
      {"${HOME", nullptr, "Missing '}' after variable 'HOME'"},
  };
  for (const Case &c : cases) {
    char out[64];
    Error e = expandEnvironmentVariables(c.input, out, sizeof out);
    if (c.error) {
      EXPECT_STREQ(e, c.error) << c.input;
    } else {
      ASSERT_EQ(e, nullptr) << c.input << ": " << e;
      EXPECT_STREQ(out, c.output) << c.input;
    }
  }
}

TEST(ExpandEnvironment, StopsExactlyAtTheBufferBoundary) {
  constexpr size_t size = 16;
  const char *tooLarge = "Configuration statement too large";
  struct Case {
    std::string input, value; // value of ZELVO_X_2
    bool fits;
  } cases[] = {
      {std::string(size - 2, 'a'), "", true},  // input of S - 2 characters
      {std::string(size - 1, 'a'), "", false}, // S - 1 is refused before any expansion
      {"$ZELVO_X_2", std::string(size - 1, 'v'), true}, // result S - 1 plus NUL: fits
      {"$ZELVO_X_2", std::string(size, 'v'), false},
      {"ab$ZELVO_X_2", std::string(size - 3, 'v'), true},
      {"ab$ZELVO_X_2.", std::string(size - 3, 'v'), false}, // the last plain character overflows
      {"\\$$ZELVO_X_2", std::string(size - 2, 'v'), true},
  };
  for (const Case &c : cases) {
    EnvVar v("ZELVO_X_2", c.value.c_str());
    char buffer[size + 8];
    memset(buffer, '#', sizeof buffer);
    Error e = expandEnvironmentVariables(c.input.c_str(), buffer, size);
    SCOPED_TRACE(c.input + " with " + std::to_string(c.value.size()) + " characters");
    if (c.fits) {
      EXPECT_EQ(e, nullptr);
      EXPECT_LT(strlen(buffer), size);
    } else {
      EXPECT_STREQ(e, tooLarge);
    }
    for (size_t i = size; i < sizeof buffer; ++i)
      ASSERT_EQ(buffer[i], '#') << "written beyond the buffer at " << i;
  }
  char tiny[1];
  EXPECT_STREQ(expandEnvironmentVariables("", tiny, 1), tooLarge);
}
