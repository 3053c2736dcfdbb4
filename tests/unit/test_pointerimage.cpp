// Pointer images (copies, replacement, duplicates, frees, with masks that
// are the image block itself, under ASan) and the cursor record in the
// resource table.
#include <gtest/gtest.h>

#include "Proxy/model/cursor.h"
#include "Proxy/model/resource.h"
#include "Proxy/process/xproxy.h"
#include "Proxy/requests/requests.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// An image of the given depth with blocks filled with a pattern; the mask
// is its own block, none, or the image block.
enum class MaskKind { own, none, shared };
void makeImage(PointerImage *image, uint16_t width, uint16_t height, uint16_t depth, MaskKind mask) {
  image->width = width;
  image->height = height;
  image->depth = depth;
  image->hotX = 1;
  image->hotY = 2;
  image->foreground.red = 0xFFFF;
  image->foreground.flags = 7;
  image->delay = 40;
  size_t size = jixGetPointerImageBlockSize(image);
  image->image = static_cast<uint8_t *>(malloc(size));
  for (size_t i = 0; i < size; ++i)
    image->image[i] = static_cast<uint8_t>(i * 7 + depth);
  image->mask = nullptr;
  if (mask == MaskKind::shared)
    image->mask = image->image;
  if (mask == MaskKind::own) {
    size_t m = jixGetPointerMaskSize(image);
    image->mask = static_cast<uint8_t *>(malloc(m));
    memset(image->mask, 0xA5, m);
  }
}

bool sameImage(const PointerImage &a, const PointerImage &b) {
  if (a.width != b.width || a.height != b.height || a.depth != b.depth || a.hotX != b.hotX ||
      a.hotY != b.hotY || a.delay != b.delay || a.foreground.red != b.foreground.red)
    return false;
  if (memcmp(a.image, b.image, jixGetPointerImageBlockSize(&a)) != 0)
    return false;
  if (!a.mask || !b.mask)
    return !a.mask && !b.mask;
  return memcmp(a.mask, b.mask, jixGetPointerMaskSize(&a)) == 0;
}

int allocationsLeft = -1; // -1: no limit
void *limitedAllocate(size_t size) {
  if (allocationsLeft == 0)
    return nullptr;
  if (allocationsLeft > 0)
    --allocationsLeft;
  return malloc(size);
}

class PointerImages : public ::testing::Test {
protected:
  void TearDown() override {
    jixPointerImageAllocate = malloc;
    allocationsLeft = -1;
  }
};

} // namespace

TEST_F(PointerImages, SizesFollowTheLayoutOfEachBlock) {
  struct Case {
    uint16_t width, height, depth;
    size_t spec, block, mask;
  } cases[] = {
      {1, 1, 1, 1, 1, 1},      {9, 3, 1, 6, 6, 6},          {32, 32, 32, 4096, 4096, 128},
      {5, 2, 24, 30, 40, 2},   {3, 4, 8, 12, 12, 4},        {0, 5, 32, 0, 0, 0},
  };
  for (const Case &c : cases) {
    PointerImage image{};
    image.width = c.width;
    image.height = c.height;
    image.depth = c.depth;
    EXPECT_EQ(jixGetPointerImageSize(&image), c.spec) << c.width << "x" << c.height << "x" << c.depth;
    EXPECT_EQ(jixGetPointerImageBlockSize(&image), c.block) << c.depth;
    EXPECT_EQ(jixGetPointerMaskSize(&image), c.mask) << c.depth;
  }
}

TEST_F(PointerImages, CopiesOwnTheirBlocksWhateverTheSourceMaskWas) {
  for (MaskKind mask : {MaskKind::own, MaskKind::none, MaskKind::shared}) {
    for (uint16_t depth : {1, 24, 32}) {
      PointerImage source{}, copy{};
      // A deep image with a depth-1 mask: the mask copy must not read the
      // image's size out of the smaller mask block.
      makeImage(&source, 13, 5, depth, mask);
      ASSERT_EQ(jixCopyPointerImage(&source, &copy), 1);
      EXPECT_NE(copy.image, source.image);
      if (mask == MaskKind::none) {
        EXPECT_EQ(copy.mask, nullptr);
      } else {
        EXPECT_NE(copy.mask, copy.image); // a block of its own, even for a shared mask
      }
      if (mask != MaskKind::shared) {
        EXPECT_TRUE(sameImage(source, copy));
      }
      jixFreePointerImage(&copy);
      jixFreePointerImage(&source);
      EXPECT_EQ(source.image, nullptr);
    }
  }
}

TEST_F(PointerImages, ReplaceKeepsASharedMaskSharedAndIsANoOpOnItself) {
  PointerImage source{}, destination{};
  makeImage(&source, 16, 16, 1, MaskKind::shared);
  makeImage(&destination, 4, 4, 32, MaskKind::own); // its blocks are freed by the replace
  ASSERT_EQ(jixReplacePointerImage(&source, &destination), 1);
  EXPECT_EQ(destination.mask, destination.image);
  EXPECT_NE(destination.image, source.image);
  EXPECT_TRUE(sameImage(source, destination));
  uint8_t *before = destination.image;
  EXPECT_EQ(jixReplacePointerImage(&destination, &destination), 1);
  EXPECT_EQ(destination.image, before);
  jixFreePointerImage(&destination); // the shared block once
  jixFreePointerImage(&source);
}

TEST_F(PointerImages, RunningOutOfMemoryLeavesTheDestinationWithoutBlocks) {
  jixPointerImageAllocate = limitedAllocate;
  for (int allowed : {0, 1}) {
    PointerImage source{}, copy{};
    makeImage(&source, 8, 8, 32, MaskKind::own);
    allocationsLeft = allowed; // the image block only, or nothing
    EXPECT_EQ(jixCopyPointerImage(&source, &copy), 0);
    EXPECT_EQ(copy.image, nullptr);
    EXPECT_EQ(copy.mask, nullptr);
    allocationsLeft = allowed;
    PointerImage target{};
    makeImage(&target, 2, 2, 1, MaskKind::own);
    EXPECT_EQ(jixReplacePointerImage(&source, &target), 0);
    EXPECT_EQ(target.image, nullptr);
    EXPECT_EQ(target.mask, nullptr);
    jixFreePointerImage(&source);
  }
}

TEST_F(PointerImages, DuplicatesAreFreedTogetherAndAFailureLeavesNothing) {
  PointerImage frames[3] = {};
  makeImage(&frames[0], 8, 8, 32, MaskKind::none);
  makeImage(&frames[1], 8, 8, 1, MaskKind::shared);
  makeImage(&frames[2], 8, 8, 1, MaskKind::own);
  PointerImage *copies = jixDuplicatePointerImages(frames, 3);
  ASSERT_NE(copies, nullptr);
  EXPECT_TRUE(sameImage(frames[0], copies[0]));
  EXPECT_TRUE(sameImage(frames[2], copies[2]));
  jixFreePointerImages(copies, 3);
  jixPointerImageAllocate = limitedAllocate;
  allocationsLeft = 3; // the first frame, then part of the second
  EXPECT_EQ(jixDuplicatePointerImages(frames, 3), nullptr); // LSan: nothing left over
  EXPECT_EQ(jixDuplicatePointerImages(frames, 0), nullptr);
  jixFreePointerImages(nullptr, 3);
  for (PointerImage &f : frames)
    jixFreePointerImage(&f);
}

namespace {

class Cursors : public ::testing::Test {
protected:
  void SetUp() override {
    setXProxyIdMask(0xfffff);
    ASSERT_TRUE(InitClientResources(1));
  }
  void TearDown() override { resetDisplayContext(); }
  static constexpr uint32_t id = 1u << 20 | 0x33;
};

} // namespace

TEST_F(Cursors, FreedIdKeepsTheImageWhileAHolderRemains) {
  XCursor *cursor = newXCursor(id);
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(findXCursor(id), cursor);
  EXPECT_EQ(cursor->extraReferences, 0u);
  EXPECT_EQ(cursor->image.image, nullptr);
  makeImage(&cursor->image, 16, 16, 1, MaskKind::shared);
  cursor->extraReferences++; // a window's cursor
  FreeResource(id, 0);
  EXPECT_EQ(findXCursor(id), nullptr);
  EXPECT_EQ(cursor->id, 0u);
  ASSERT_NE(cursor->image.image, nullptr); // ASan: still ours to read
  EXPECT_EQ(cursor->image.width, 16);
  unreferenceXCursor(cursor); // the window lets go: record and image go
}

TEST_F(Cursors, AnimatedFramesGoWithTheCursor) {
  XCursor *cursor = newXCursor(id);
  ASSERT_NE(cursor, nullptr);
  PointerImage frames[2] = {};
  makeImage(&cursor->image, 8, 8, 32, MaskKind::none);
  makeImage(&frames[0], 8, 8, 32, MaskKind::none);
  makeImage(&frames[1], 8, 8, 32, MaskKind::none);
  frames[1].delay = 90;
  setXCursorFrames(cursor, jixDuplicatePointerImages(frames, 2), 2);
  EXPECT_EQ(getXCursorFrame(cursor, 0), &cursor->image);
  ASSERT_NE(getXCursorFrame(cursor, 2), nullptr);
  EXPECT_EQ(getXCursorFrame(cursor, 2)->delay, 90u);
  EXPECT_EQ(getXCursorFrame(cursor, 3), nullptr);
  // Replacing the frames frees the old ones.
  setXCursorFrames(cursor, jixDuplicatePointerImages(frames, 1), 1);
  EXPECT_EQ(getXCursorFrame(cursor, 2), nullptr);
  for (PointerImage &f : frames)
    jixFreePointerImage(&f);
  FreeClientResources(1); // LSan: the frames and the image go with the id
  EXPECT_EQ(findXCursor(id), nullptr);
}
