#include "Base/error.h"

#include <gtest/gtest.h>

#include <string>

// Puts the ring's cursor at `offset` (at least 1): a full-size request
// always ends at the usable end, and any request after it wraps.
static void placeCursor(size_t offset) {
  newTempString(tempRingUsable);
  newTempString(offset);
  ASSERT_EQ(tempRingCursorOffset(), offset);
}

TEST(TempString, HandsOutConsecutiveBlocksAndWrapsWhenTheRequestDoesNotFit) {
  struct Case {
    size_t cursorBefore, request;
    bool wraps;
  } cases[] = {
      {1, 100, false},
      {100, 1024, false},
      {tempRingUsable - 10, 10, false}, // ends exactly at the usable end
      {tempRingUsable - 10, 11, true},  // one byte too many: from the start
      {tempRingUsable - 4, 9, true},    // the ring's tail has 13 bytes, but not usable ones
      {tempRingUsable, 1, true},
  };
  for (const Case &c : cases) {
    placeCursor(c.cursorBefore);
    char *block = newTempString(c.request);
    SCOPED_TRACE(testing::Message() << c.cursorBefore << "+" << c.request);
    if (c.wraps) {
      EXPECT_EQ(block, tempRingStart());
      EXPECT_EQ(tempRingCursorOffset(), c.request);
    } else {
      EXPECT_EQ(block, tempRingStart() + c.cursorBefore);
      EXPECT_EQ(tempRingCursorOffset(), c.cursorBefore + c.request);
    }
  }
}

TEST(TempString, AWrappedRingOverwritesEarlierTexts) {
  newTempString(tempRingUsable); // cursor at the end
  Error old = newError("%s", "first");
  std::string saved = old;
  // Enough traffic to come back round to the same bytes.
  for (size_t used = 0; used < tempRingUsable; used += errorTextSize)
    newError("%s", "filler");
  EXPECT_NE(std::string(old), saved);
}

TEST(ErrorValues, MakersCutAndImport) {
  std::string longText(1500, 'x');
  EXPECT_EQ(std::string(newError("%s", longText.c_str())), longText.substr(0, 1023));
  EXPECT_EQ(std::string(duplicateError(longText.c_str())), longText.substr(0, 1023));
  EXPECT_STREQ(importError("line one\nline\xe4two\r"), "line one line?two\r");
}

TEST(ErrorValues, ReplaceErrorWrapsAnEarlierOne) {
  Error inner = newError("Can't open %s", "a.conf");
  Error outer = replaceError("%s in %s, line %d", inner, "command-line parameter", 3);
  EXPECT_STREQ(outer, "Can't open a.conf in command-line parameter, line 3");
  Error oom = outOfMemoryError();
  EXPECT_EQ(std::string(oom).rfind("Out of memory (", 0), 0u);
  EXPECT_NE(std::string(oom).find("test_error.cpp:"), std::string::npos);
}

TEST(ScratchBlock, OneHolderAtATimeAndReallocBeyondIt) {
  ASSERT_TRUE(isScratchBlockFree());
  void *a = mallocTemp(100);
  void *b = mallocTemp(100);
  EXPECT_NE(a, b);
  EXPECT_FALSE(isScratchBlockFree());
  freeTemp(b);
  freeTemp(a);
  EXPECT_TRUE(isScratchBlockFree());
  EXPECT_EQ(mallocTemp(10), a); // the scratch block again
  memset(a, 0x5a, scratchSize);
  void *grown = reallocTemp(a, 70000);
  ASSERT_NE(grown, a);
  EXPECT_TRUE(isScratchBlockFree());
  EXPECT_EQ(memsum(grown, scratchSize), 0x5au * scratchSize);
  freeTemp(grown);
  // A request larger than the block goes to the heap even while it is free.
  void *big = mallocTemp(scratchSize + 1);
  EXPECT_TRUE(isScratchBlockFree());
  freeTemp(big);
}

TEST(ScratchBlock, MessageComesFromTheBlockAndIsCut) {
  std::string longText(20000, 'm');
  char *text = message("%s", longText.c_str());
  ASSERT_NE(text, nullptr);
  EXPECT_FALSE(isScratchBlockFree());
  EXPECT_EQ(strlen(text), messageSize - 1);
  freeTemp(text);
  EXPECT_TRUE(isScratchBlockFree());
}

TEST(SmallFunctions, TextsAndCounts) {
  EXPECT_STREQ(chars2str(nullptr, 5), "");
  EXPECT_STREQ(chars2str("abcdef", 3), "abc");
  std::string many(20000, 'c');
  EXPECT_EQ(strlen(chars2str(many.data(), many.size())), 16383u);

  char buffer[8];
  char *end = buffer + sizeof buffer;
  char *next = sxprintf(buffer, end, "%s", "abcdefghij");
  EXPECT_STREQ(buffer, "abcdefg");
  EXPECT_EQ(next, end - 1);
  EXPECT_EQ(sxprintf(next, end, "%s", "more"), end - 1);
  next = sxprintf(buffer, end, "ab");
  next = sxprintf(next, end, "cd");
  EXPECT_STREQ(buffer, "abcd");
  EXPECT_EQ(next, buffer + 4);

  uint16_t c16 = 0;
  EXPECT_EQ(changeRefCount16(&c16, -1), 65535);
  uint32_t c32 = 1;
  EXPECT_EQ(changeRefCount32(&c32, -2), 0xffffffffu);
  EXPECT_EQ(memsum("", 0), 0u);
  unsigned char bytes[] = {0xff, 0xff, 0x02};
  EXPECT_EQ(memsum(bytes, 3), 0x200u);

  unsigned char block[64] = {};
  memrand(block, sizeof block);
  EXPECT_NE(memsum(block, sizeof block), 0u);
}
