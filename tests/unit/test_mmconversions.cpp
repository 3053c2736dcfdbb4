#include "mm_fixture.h"

#include "Multimedia/conversions.h"

#include <gtest/gtest.h>

#include <X11/Xutil.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>

namespace {

// A 32-bit TrueColor image of the given colour, made without a display.
struct SolidImage {
  std::vector<uint32_t> pixels;
  XImage image{};
  SolidImage(int width, int height, uint32_t rgb) : pixels(static_cast<size_t>(width * height), rgb) {
    image.width = width;
    image.height = height;
    image.format = ZPixmap;
    image.byte_order = LSBFirst;
    image.bitmap_unit = 32;
    image.bitmap_bit_order = LSBFirst;
    image.bitmap_pad = 32;
    image.depth = 24;
    image.bits_per_pixel = 32;
    image.bytes_per_line = width * 4;
    image.red_mask = 0xff0000;
    image.green_mask = 0xff00;
    image.blue_mask = 0xff;
    image.data = reinterpret_cast<char *>(pixels.data());
    XInitImage(&image);
  }
};

struct CacheTest : ::testing::Test {
  ScratchDir support;
  std::unique_ptr<ScopedEnv> env;
  std::string cachePath;
  void SetUp() override {
    env = std::make_unique<ScopedEnv>("FENVOX_SUPPORT", support.path.c_str());
    ASSERT_EQ(getRGB24ToYUVCachePath(&cachePath), nullptr);
    EXPECT_EQ(cachePath, support.path + "/rgb24toyuv.cache");
  }
};

TEST_F(CacheTest, MadeOnceWithThePartsValuesNeverThroughALink) {
  std::string victim = support.write("victim", "keep me");
  ASSERT_EQ(symlink(victim.c_str(), cachePath.c_str()), 0);
  ASSERT_EQ(initRGB24ToYUV(), nullptr);
  EXPECT_EQ(ScratchDir::read(victim), "keep me");
  struct stat st;
  ASSERT_EQ(lstat(cachePath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), rgb24ToYuvCacheSize);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  struct Case {
    uint8_t r, g, b, y, u, v;
  };
  for (const Case &c : {Case{0, 0, 0, 16, 128, 128}, Case{255, 255, 255, 235, 128, 128}, Case{255, 0, 0, 81, 90, 240}}) {
    uint8_t y, u, v;
    convertRGB24ToYUV(c.r, c.g, c.b, &y, &u, &v);
    EXPECT_EQ((std::array<int, 3>{y, u, v}), (std::array<int, 3>{c.y, c.u, c.v}));
  }
  // A second user shares the mapping; the file is not made again.
  ino_t inode = st.st_ino;
  ASSERT_EQ(initRGB24ToYUV(), nullptr);
  freeRGB24ToYUV();
  freeRGB24ToYUV();
  ASSERT_EQ(initRGB24ToYUV(), nullptr);
  ASSERT_EQ(stat(cachePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);
  freeRGB24ToYUV();
}

TEST_F(CacheTest, ADamagedCacheIsReplacedNotRewritten) {
  // Right size, wrong entries, and mapped by "another process".
  int fd = open(cachePath.c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(rgb24ToYuvCacheSize)), 0);
  void *other = mmap(nullptr, rgb24ToYuvCacheSize, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(other, MAP_FAILED);
  close(fd);
  struct stat before;
  ASSERT_EQ(stat(cachePath.c_str(), &before), 0);
  ASSERT_EQ(initRGB24ToYUV(), nullptr);
  struct stat after;
  ASSERT_EQ(stat(cachePath.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  // The old mapping still reads (a truncated file would raise SIGBUS).
  EXPECT_EQ(static_cast<const uint8_t *>(other)[rgb24ToYuvCacheSize - 1], 0);
  munmap(other, rgb24ToYuvCacheSize);
  uint8_t y, u, v;
  convertRGB24ToYUV(255, 0, 0, &y, &u, &v);
  EXPECT_EQ(y, 81);
  freeRGB24ToYUV();

  // The wrong size is damage too.
  ASSERT_EQ(unlink(cachePath.c_str()), 0);
  support.write("rgb24toyuv.cache", "short");
  ASSERT_EQ(initRGB24ToYUV(), nullptr);
  ASSERT_EQ(stat(cachePath.c_str(), &after), 0);
  EXPECT_EQ(static_cast<uint64_t>(after.st_size), rgb24ToYuvCacheSize);
  freeRGB24ToYUV();

  // When it cannot be made anew, the error comes back (once, no loop): a
  // directory in the cache's place is no cache and cannot be replaced.
  ASSERT_EQ(unlink(cachePath.c_str()), 0);
  ASSERT_EQ(mkdir(cachePath.c_str(), 0755), 0);
  support.write("rgb24toyuv.cache/keep", "x");
  Error replaced = initRGB24ToYUV();
  ASSERT_NE(replaced, nullptr);
  EXPECT_EQ(std::string(replaced).rfind("Can't replace cache file '" + cachePath + "'", 0), 0u) << replaced;
  EXPECT_EQ(ScratchDir::read(cachePath + "/keep"), "x");
  unlink((cachePath + "/keep").c_str());
  rmdir(cachePath.c_str());
  if (geteuid() != 0) {
    chmod(support.path.c_str(), 0555);
    Error e = initRGB24ToYUV();
    chmod(support.path.c_str(), 0755);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e).rfind("Can't create cache file '" + cachePath + "'", 0), 0u) << e;
  }
}

TEST_F(CacheTest, WithoutTheVariable) {
  ScopedEnv unset("FENVOX_SUPPORT", nullptr);
  EXPECT_STREQ(initRGB24ToYUV(), "Environment variable FENVOX_SUPPORT not set - Be sure to start the wrapper script");
}

TEST_F(CacheTest, ImagesToRGB24AndYUV) {
  ASSERT_EQ(initRGB24ToYUV(), nullptr);
  // 4 x 2 red: 8 Y bytes, 2 U and 2 V bytes.
  std::vector<uint8_t> rgb;
  for (int i = 0; i < 8; ++i)
    rgb.insert(rgb.end(), {255, 0, 0});
  std::vector<uint8_t> planes(12, 0xee);
  ASSERT_EQ(convertRGB24ToYUV420(rgb.data(), 4, 2, planes.data()), nullptr);
  EXPECT_EQ(planes, (std::vector<uint8_t>{81, 81, 81, 81, 81, 81, 81, 81, 90, 90, 240, 240}));
  freeRGB24ToYUV();

  ScratchDir sinks;
  std::string rgbOut = sinks.write("rgb", ""), yuvOut = sinks.write("yuv", ""), y4mOut = sinks.write("y4m", "");
  ProfilesFixture f("Name=rgb VLNwritePath=" + rgbOut + " VLNcontentType=image/rgb24\n"
                    "Name=yuv VLNwritePath=" + yuvOut + " VLNcontentType=image/yuv420p\n"
                    "Name=y4m VLNwritePath=" + y4mOut + " VLNcontentType=image/yuv4mpeg2\n"
                    "Name=pcm VLNwritePath=" + rgbOut + " VLNcontentType=audio/pcm8\n");
  ASSERT_EQ(mmInit(), nullptr);
  ASSERT_EQ(setGlobalThreadCount(3), nullptr);
  MmStream *s;
  EXPECT_STREQ(mmSelectStream("pcm", "image/Xlib", mmWrite, 1, &s), "pcm does not support content type: image/Xlib");

  SolidImage white(4, 2, 0xffffff), black(4, 2, 0);
  auto writeImages = [&](const char *profile, std::initializer_list<XImage *> images) {
    MmStream *st;
    ASSERT_EQ(mmSelectStream(profile, "image/Xlib", mmWrite, 1, &st), nullptr);
    ASSERT_EQ(mmOpenStream(st), nullptr);
    for (XImage *image : images) {
      MmData *d = mmReferenceData(st, image, sizeof *image, mmNoFree);
      EXPECT_EQ(mmWriteData(d, 1), MmWriteStatus::taken);
      mmUnreferenceData(d);
    }
    EXPECT_EQ(mmCloseStream(st), nullptr);
    mmUnuseStream(st);
  };
  writeImages("rgb", {&white.image});
  EXPECT_EQ(ScratchDir::read(rgbOut), std::string(24, '\xff'));
  writeImages("yuv", {&black.image});
  EXPECT_EQ(ScratchDir::read(yuvOut), std::string(8, '\x10') + std::string(4, '\x80'));
  std::string whiteFrame = "FRAME\n" + std::string(8, '\xeb') + std::string(4, '\x80');
  std::string blackFrame = "FRAME\n" + std::string(8, '\x10') + std::string(4, '\x80');
  std::string header = "YUV4MPEG2 W4 H2 F24:1 Ip A1:1\n";
  writeImages("y4m", {&white.image, &black.image, &white.image});
  EXPECT_EQ(ScratchDir::read(y4mOut), header + whiteFrame + blackFrame + whiteFrame);
  // A later stream starts with its own header.
  sinks.write("y4m", "");
  writeImages("y4m", {&black.image});
  EXPECT_EQ(ScratchDir::read(y4mOut), header + blackFrame);
  // Every stream closed: the cache is unmapped, the conversions unused.
  uint32_t rows;
  MmConversion *table = getConversionTable(&rows);
  for (uint32_t i = 0; i < rows; ++i)
    EXPECT_EQ(table[i].users, 0u) << i;
}

} // namespace
