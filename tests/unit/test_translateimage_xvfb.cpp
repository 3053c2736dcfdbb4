// Images converted between the client's view and a head's, in the layouts
// of a real Xvfb display: an emulated PseudoColor visual carried on a
// 24-bit visual, a 16-bit TrueColor visual on a 24-bit head, and a head
// that needs nothing converted.
#include "xserver_fixture.h"

#include "Proxy/model/translateimage.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xvisual.h"
#include "visual_fixture.h"
#include "XToolkit/ximagescale.h"

#include <X11/Xlib.h>

#include <cstring>
#include <vector>

namespace {

void destroy(XImage *image) { image->f.destroy_image(image); }
unsigned long pixelAt(XImage *image, int x, int y) { return image->f.get_pixel(image, x, y); }

// Head 0 serves both screen visuals with 24-bit ones; head 1 as they are.
class ImageTranslation : public XvfbSuite {
protected:
  Display *display = nullptr;
  XScreen screen{};
  XHead heads[2]{};
  XVisual screenVisuals[2];
  XVisual headVisuals[2][2];

  void SetUp() override {
    display = XOpenDisplay(xvfb->name.c_str());
    ASSERT_NE(display, nullptr);
    screenVisuals[0] = makeXVisual(0x20, PseudoColor, 8);
    screenVisuals[1] = makeXVisual(0x21, TrueColor, 16, 0xf800, 0x07e0, 0x001f);
    headVisuals[0][0] = makeXVisual(0x40, PseudoColor, 8, 0xff0000, 0xff00, 0xff, 0x52);
    headVisuals[0][1] = makeXVisual(0x41, TrueColor, 24, 0xff0000, 0xff00, 0xff);
    headVisuals[1][0] = screenVisuals[0];
    headVisuals[1][1] = screenVisuals[1];
    screen.visuals = screenVisuals;
    screen.visualCount = 2;
    for (int i = 0; i < 2; ++i) {
      heads[i].screen = &screen;
      heads[i].display = display;
      heads[i].headVisuals = headVisuals[i];
      heads[i].headVisualCount = 2;
    }
  }
  void TearDown() override {
    if (display)
      XCloseDisplay(display);
  }
  const XVisual *pseudo() const { return &screenVisuals[0]; }
  const XVisual *trueColor16() const { return &screenVisuals[1]; }

  // An image of the display's layout with pixel (x, y) = f(x, y).
  template <typename F> XImage *image(int format, uint32_t depth, uint32_t w, uint32_t h, F f) {
    XImageFormat layout = getXDisplayImageFormat(display, format, depth, nullptr);
    XImage *made = newXImage(&layout, w, h);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        made->f.put_pixel(made, static_cast<int>(x), static_cast<int>(y), f(x, y));
    return made;
  }
};

uint32_t index8(uint32_t x, uint32_t y) { return (x * 37 + y * 101 + 3) & 0xff; }

TEST_F(ImageTranslation, ClientImagesForTheHead) {
  EXPECT_TRUE(isXImageToConvert(8, pseudo(), &heads[0]));
  EXPECT_FALSE(isXImageToConvert(1, pseudo(), &heads[0]));
  EXPECT_FALSE(isXImageToConvert(8, pseudo(), &heads[1]));
  struct Case {
    const char *name;
    int format;
    const XVisual *visual;
    uint32_t (*pixel)(uint32_t x, uint32_t y);
    uint32_t (*wanted)(uint32_t pixel);
  } cases[] = {
      // An emulated index stands in every channel of the head's pixel.
      {"PseudoColor ZPixmap", ZPixmap, pseudo(), index8, [](uint32_t p) { return p * 0x010101u; }},
      {"PseudoColor XYPixmap", XYPixmap, pseudo(), index8, [](uint32_t p) { return p * 0x010101u; }},
      // Full channels stay full, others keep their top bits.
      {"TrueColor 16 on 24", ZPixmap, trueColor16(),
       [](uint32_t x, uint32_t y) { return (x * 0x2841u + y * 0x0815u) & 0xffffu; },
       [](uint32_t p) {
         uint32_t r = p >> 11, g = (p >> 5) & 0x3f, b = p & 0x1f;
         return ((r << 3 | r >> 2) << 16) | ((g << 2 | g >> 4) << 8) | (b << 3 | b >> 2);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    XImage *client = image(c.format, c.visual->depth, 13, 5, c.pixel);
    ASSERT_NE(client, nullptr);
    // Unchanged for a head that takes it as it is.
    EXPECT_EQ(image2server(client, c.visual, &heads[1], 13, 5), client);
    XImage *server = image2server(client, c.visual, &heads[0], 13, 5);
    ASSERT_NE(server, nullptr);
    ASSERT_NE(server, client);
    EXPECT_EQ(server->format, ZPixmap);
    EXPECT_EQ(server->depth, 24);
    for (uint32_t y = 0; y < 5; ++y)
      for (uint32_t x = 0; x < 13; ++x)
        ASSERT_EQ(pixelAt(server, static_cast<int>(x), static_cast<int>(y)), c.wanted(c.pixel(x, y)))
            << x << "," << y;
    destroy(server);
    // Scaled to twice the size, each pixel from the source pixel the
    // toolkit's map names.
    server = image2server(client, c.visual, &heads[0], 26, 10);
    ASSERT_NE(server, nullptr);
    for (int32_t y = 0; y < 10; ++y)
      for (int32_t x = 0; x < 26; ++x) {
        auto sx = static_cast<uint32_t>(getXImageMapEntry(0, 13, 26, x, false));
        auto sy = static_cast<uint32_t>(getXImageMapEntry(0, 5, 10, y, false));
        EXPECT_EQ(pixelAt(server, x, y), c.wanted(c.pixel(sx, sy)));
      }
    destroy(server);
    destroy(client);
  }
}

TEST_F(ImageTranslation, HeadDataIntoTheClientImage) {
  // The head's 24-bit pixels of a 5 x 3 part, put at (6, 3) of a 9 x 5
  // client image: three columns and two rows of it fit.
  XImage *part = image(ZPixmap, 24, 5, 3, [](uint32_t x, uint32_t y) { return index8(x, y) * 0x010101u; });
  ASSERT_NE(part, nullptr);
  auto *data = reinterpret_cast<const uint8_t *>(part->data);
  size_t length = getXImageDataBytes(part);
  struct Case {
    const char *name;
    int format;
    uint32_t planeMask;
  } cases[] = {{"ZPixmap", ZPixmap, 0xffffffff},
               {"ZPixmap of some planes", ZPixmap, 0x0f},
               {"XYPixmap of some planes", XYPixmap, 0x5a},
               {"XYPixmap of one plane", XYPixmap, 0x80}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t planes = c.format == XYPixmap ? static_cast<uint32_t>(__builtin_popcount(c.planeMask & 0xff)) : 8;
    XClientImage client{};
    client.layout = getXDisplayImageFormat(display, c.format, planes, nullptr);
    client.width = 9;
    client.height = 5;
    client.depth = 8;
    client.planeMask = c.planeMask;
    uint32_t bytesPerLine;
    size_t size;
    ASSERT_TRUE(getXImageDataSize(&client.layout, 9, 5, 0, &bytesPerLine, &size));
    std::vector<uint8_t> buffer(size, 0);
    client.data = buffer.data();
    // One byte short or over: refused, nothing written.
    for (size_t wrong : {length - 1, length + 1})
      EXPECT_FALSE(getImage2client(&heads[0], data, wrong, 5, 3, ZPixmap, 24, &client, 6, 3, pseudo()));
    EXPECT_EQ(buffer, std::vector<uint8_t>(size, 0));
    ASSERT_TRUE(getImage2client(&heads[0], data, length, 5, 3, ZPixmap, 24, &client, 6, 3, pseudo()));
    XImage read;
    ASSERT_TRUE(initXImage(&read, 9, 5, 0, reinterpret_cast<char *>(buffer.data()), &client.layout));
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 9; ++x) {
        uint32_t wanted = 0;
        if (x >= 6 && y >= 3) {
          uint32_t value = index8(static_cast<uint32_t>(x - 6), static_cast<uint32_t>(y - 3)) & c.planeMask;
          // An XYPixmap holds the mask's planes alone, highest first.
          for (uint32_t bit = 0x80, out = 1u << (planes - 1); c.format == XYPixmap && bit; bit >>= 1)
            if (c.planeMask & bit) {
              wanted |= value & bit ? out : 0;
              out >>= 1;
            }
          if (c.format == ZPixmap)
            wanted = value;
        }
        ASSERT_EQ(pixelAt(&read, x, y), wanted) << x << "," << y;
      }
  }
  destroy(part);
}

TEST_F(ImageTranslation, HeadImagesInTheClientsDepth) {
  XImage *image24 = image(ZPixmap, 24, 4, 2, [](uint32_t x, uint32_t y) { return 0x123400u + x * 16 + y; });
  bool owned = true;
  XImage *same = image2client(image24, 24, &owned, &heads[0]);
  EXPECT_EQ(same, image24);
  EXPECT_TRUE(owned);
  XImage *image8 = image2client(image24, 8, &owned, &heads[0]); // destroys image24
  ASSERT_NE(image8, nullptr);
  EXPECT_TRUE(owned);
  EXPECT_EQ(image8->depth, 8);
  EXPECT_EQ(image8->format, ZPixmap);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x)
      EXPECT_EQ(pixelAt(image8, x, y), static_cast<unsigned long>(x * 16 + y));
  destroy(image8);
}

// A head's image as a client's pointer image: the bytes of the client
// layout of each depth, read by the layout's own rule (bitmaps least
// significant bit first in whole-byte rows; packed pixels least
// significant byte first), whatever the head's layout or depth.
TEST_F(ImageTranslation, HeadImagesAsClientPointerImages) {
  constexpr uint32_t w = 11, h = 3;
  auto pixel = [](uint32_t x, uint32_t y) { return 0xa5c300u + x * 0x010203u + y * 0x30u; };
  struct Case {
    uint32_t headDepth, depth, bytesPerPixel;
  } cases[] = {{1, 1, 0}, {24, 8, 1}, {24, 16, 2}, {24, 24, 3}};
  std::vector<uint8_t *> blocks;
  const XImage *first = nullptr;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.depth);
    uint32_t mask = c.depth >= 32 ? 0xffffffffu : (1u << c.depth) - 1;
    XImage *headImage = image(ZPixmap, c.headDepth, w, h, [&](uint32_t x, uint32_t y) {
      return pixel(x, y) & (c.headDepth >= 32 ? 0xffffffffu : (1u << c.headDepth) - 1);
    });
    ASSERT_NE(headImage, nullptr);
    bool owned = true;
    headImage = image2client(headImage, c.depth, &owned, &heads[0]);
    ASSERT_NE(headImage, nullptr);
    XImage *client = pointerImage2client(headImage, c.depth); // destroys headImage
    ASSERT_NE(client, nullptr);
    // One record for every call; each call's data is its caller's.
    if (!first)
      first = client;
    EXPECT_EQ(client, first);
    auto *bytes = reinterpret_cast<uint8_t *>(client->data);
    blocks.push_back(bytes);
    uint32_t line = c.depth == 1 ? (w + 7) / 8 : w * c.bytesPerPixel;
    EXPECT_EQ(static_cast<uint32_t>(client->bytes_per_line), line);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        uint32_t got = 0;
        if (c.depth == 1)
          got = bytes[y * line + x / 8] >> (x % 8) & 1;
        for (uint32_t b = 0; b < c.bytesPerPixel; ++b)
          got |= uint32_t{bytes[y * line + x * c.bytesPerPixel + b]} << (8 * b);
        ASSERT_EQ(got, pixel(x, y) & mask) << x << "," << y;
      }
  }
  for (uint8_t *block : blocks)
    free(block);
}

} // namespace
