// The connection set-up of a real Xvfb against the generated layouts: its
// set-up reply in both byte orders read by them as the X library reads it,
// the swap layout turning either order into the other, and the proxy's own
// set-up reply, written from a model of the same screens, holding the
// server's blocks; and the send-event bit of the events the server delivers.
#include "xserver_fixture.h"

#include "Base/base.h"
#include "Proxy/connections/xsetup.h"
#include "Proxy/model/context.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xserver.h"
#include "Proxy/model/xvisual.h"
#include "Proxy/process/xproxy.h"
#include "Proxy/requests/requests.h"
#include "Proxy/wire/byteswap.h"
#include "Proxy/wire/swaplayouts.h"
#include "Proxy/wire/xcore.h"

#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
namespace setup = xproto::Setup;
namespace screenBlock = xproto::SCREEN;
namespace depthBlock = xproto::DEPTH;
namespace visualBlock = xproto::VISUALTYPE;
namespace formatBlock = xproto::FORMAT;

// Fields of a reply in the byte order it was asked for.
struct Reader {
  const Bytes &bytes;
  bool big;
  uint8_t u8(size_t at) const { return bytes.at(at); }
  uint16_t u16(size_t at) const {
    return static_cast<uint16_t>(big ? u8(at) << 8 | u8(at + 1) : u8(at) | u8(at + 1) << 8);
  }
  uint32_t u32(size_t at) const {
    return big ? uint32_t{u16(at)} << 16 | u16(at + 2) : uint32_t{u16(at + 2)} << 16 | u16(at);
  }
};

// Where the blocks of a set-up reply lie.
struct VisualAt {
  uint8_t depth;
  size_t at;
};
struct ScreenAt {
  size_t at;
  std::vector<uint8_t> depths;
  std::vector<VisualAt> visuals;
};
struct Layout {
  size_t vendorAt, formatsAt;
  std::vector<ScreenAt> screens;
  size_t end;
};

Layout layoutOf(const Reader &r) {
  Layout l{};
  l.vendorAt = setup::size;
  l.formatsAt = l.vendorAt + ((r.u16(setup::vendorLen) + 3u) & ~3u);
  size_t at = l.formatsAt + formatBlock::size * r.u8(setup::pixmapFormatsLen);
  for (uint32_t s = 0; s < r.u8(setup::rootsLen); ++s) {
    ScreenAt screen{at, {}, {}};
    uint32_t depths = r.u8(at + screenBlock::allowedDepthsLen);
    at += screenBlock::size;
    for (uint32_t d = 0; d < depths; ++d) {
      uint8_t depth = r.u8(at + depthBlock::depth);
      uint32_t visuals = r.u16(at + depthBlock::visualsLen);
      screen.depths.push_back(depth);
      at += depthBlock::size;
      for (uint32_t v = 0; v < visuals; ++v, at += visualBlock::size)
        screen.visuals.push_back({depth, at});
    }
    l.screens.push_back(screen);
  }
  l.end = at;
  return l;
}

class XvfbSetup : public XvfbSuite {
protected:
  void SetUp() override {
    display = XOpenDisplay(xvfb->name.c_str());
    ASSERT_TRUE(display);
  }
  void TearDown() override {
    if (display)
      XCloseDisplay(display);
  }

  // The server's set-up reply to a client of the given byte order.
  Bytes askSetupReply(char order) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "/tmp/.X11-unix/X%d", xvfb->number);
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    Bytes reply;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
      bool big = order == 'B';
      uint8_t message[12] = {static_cast<uint8_t>(order), 0, static_cast<uint8_t>(big ? 0 : 11),
                             static_cast<uint8_t>(big ? 11 : 0)};
      if (write(fd, message, sizeof message) == sizeof message) {
        reply = readAll(fd, 8);
        if (reply.size() == 8) {
          Bytes rest = readAll(fd, 4u * Reader{reply, big}.u16(setup::length));
          reply.insert(reply.end(), rest.begin(), rest.end());
        }
      }
    }
    close(fd);
    return reply;
  }
  static Bytes readAll(int fd, size_t n) {
    Bytes b(n);
    size_t got = 0;
    while (got < n) {
      ssize_t k = read(fd, b.data() + got, n - got);
      if (k <= 0)
        break;
      got += static_cast<size_t>(k);
    }
    b.resize(got);
    return b;
  }

  Display *display = nullptr;
};

} // namespace

TEST_F(XvfbSetup, TheGeneratedLayoutReadsTheServersReplyAsTheXLibraryDoes) {
  int minKeycode = 0, maxKeycode = 0;
  XDisplayKeycodes(display, &minKeycode, &maxKeycode);
  int formatCount = 0;
  XPixmapFormatValues *formats = XListPixmapFormats(display, &formatCount);
  ASSERT_TRUE(formats);
  for (char order : {'l', 'B'}) {
    SCOPED_TRACE(order);
    Bytes reply = askSetupReply(order);
    ASSERT_GE(reply.size(), setup::size);
    Reader r{reply, order == 'B'};
    ASSERT_EQ(r.u8(setup::status), xproto::SetupStatus::success);
    EXPECT_EQ(r.u16(setup::protocolMajorVersion), ProtocolVersion(display));
    EXPECT_EQ(r.u16(setup::protocolMinorVersion), ProtocolRevision(display));
    EXPECT_EQ(r.u32(setup::releaseNumber), static_cast<uint32_t>(VendorRelease(display)));
    EXPECT_EQ(r.u32(setup::motionBufferSize), XDisplayMotionBufferSize(display));
    EXPECT_EQ(r.u16(setup::maximumRequestLength), XMaxRequestSize(display));
    EXPECT_EQ(r.u8(setup::imageByteOrder), ImageByteOrder(display));
    EXPECT_EQ(r.u8(setup::bitmapFormatBitOrder), BitmapBitOrder(display));
    EXPECT_EQ(r.u8(setup::bitmapFormatScanlineUnit), BitmapUnit(display));
    EXPECT_EQ(r.u8(setup::bitmapFormatScanlinePad), BitmapPad(display));
    EXPECT_EQ(r.u8(setup::minKeycode), minKeycode);
    EXPECT_EQ(r.u8(setup::maxKeycode), maxKeycode);
    Layout l = layoutOf(r);
    EXPECT_EQ(l.end, reply.size()); // the blocks fill the reply
    auto vendor = reply.begin() + static_cast<ptrdiff_t>(l.vendorAt);
    EXPECT_EQ(std::string(vendor, vendor + r.u16(setup::vendorLen)), ServerVendor(display));
    ASSERT_EQ(r.u8(setup::pixmapFormatsLen), formatCount);
    for (int f = 0; f < formatCount; ++f) {
      size_t at = l.formatsAt + formatBlock::size * f;
      EXPECT_EQ(r.u8(at + formatBlock::depth), formats[f].depth);
      EXPECT_EQ(r.u8(at + formatBlock::bitsPerPixel), formats[f].bits_per_pixel);
      EXPECT_EQ(r.u8(at + formatBlock::scanlinePad), formats[f].scanline_pad);
    }
    ASSERT_EQ(l.screens.size(), static_cast<size_t>(ScreenCount(display)));
    for (size_t s = 0; s < l.screens.size(); ++s) {
      const Screen *screen = ScreenOfDisplay(display, static_cast<int>(s));
      size_t at = l.screens[s].at;
      EXPECT_EQ(r.u32(at + screenBlock::root), screen->root);
      EXPECT_EQ(r.u32(at + screenBlock::defaultColormap), screen->cmap);
      EXPECT_EQ(r.u32(at + screenBlock::whitePixel), screen->white_pixel);
      EXPECT_EQ(r.u32(at + screenBlock::blackPixel), screen->black_pixel);
      EXPECT_EQ(r.u32(at + screenBlock::currentInputMasks),
                static_cast<uint32_t>(screen->root_input_mask));
      EXPECT_EQ(r.u16(at + screenBlock::widthInPixels), screen->width);
      EXPECT_EQ(r.u16(at + screenBlock::heightInPixels), screen->height);
      EXPECT_EQ(r.u16(at + screenBlock::widthInMillimeters), screen->mwidth);
      EXPECT_EQ(r.u16(at + screenBlock::heightInMillimeters), screen->mheight);
      EXPECT_EQ(r.u16(at + screenBlock::minInstalledMaps), screen->min_maps);
      EXPECT_EQ(r.u16(at + screenBlock::maxInstalledMaps), screen->max_maps);
      EXPECT_EQ(r.u32(at + screenBlock::rootVisual), screen->root_visual->visualid);
      EXPECT_EQ(r.u8(at + screenBlock::backingStores), screen->backing_store);
      EXPECT_EQ(r.u8(at + screenBlock::saveUnders), screen->save_unders);
      EXPECT_EQ(r.u8(at + screenBlock::rootDepth), screen->root_depth);
      ASSERT_EQ(l.screens[s].depths.size(), static_cast<size_t>(screen->ndepths));
      size_t next = 0;
      for (int d = 0; d < screen->ndepths; ++d) {
        const Depth &depth = screen->depths[d];
        EXPECT_EQ(l.screens[s].depths[d], depth.depth);
        for (int v = 0; v < depth.nvisuals; ++v, ++next) {
          ASSERT_LT(next, l.screens[s].visuals.size());
          const VisualAt &visual = l.screens[s].visuals[next];
          const Visual &known = depth.visuals[v];
          EXPECT_EQ(visual.depth, depth.depth);
          EXPECT_EQ(r.u32(visual.at + visualBlock::visualId), known.visualid);
          EXPECT_EQ(r.u8(visual.at + visualBlock::class_), known.c_class);
          EXPECT_EQ(r.u8(visual.at + visualBlock::bitsPerRgbValue), known.bits_per_rgb);
          EXPECT_EQ(r.u16(visual.at + visualBlock::colormapEntries), known.map_entries);
          EXPECT_EQ(r.u32(visual.at + visualBlock::redMask), known.red_mask);
          EXPECT_EQ(r.u32(visual.at + visualBlock::greenMask), known.green_mask);
          EXPECT_EQ(r.u32(visual.at + visualBlock::blueMask), known.blue_mask);
        }
      }
      EXPECT_EQ(next, l.screens[s].visuals.size());
    }
  }
  XFree(formats);
}

TEST_F(XvfbSetup, TheSwapLayoutTurnsEitherByteOrderOfTheServersReplyIntoTheOther) {
  Bytes little = askSetupReply('l'), big = askSetupReply('B');
  ASSERT_GE(little.size(), setup::size);
  ASSERT_EQ(big.size(), little.size());
  // Each connection has its own resource-id base.
  storeField<uint32_t>(little.data() + setup::resourceIdBase, 0);
  storeField<uint32_t>(big.data() + setup::resourceIdBase, 0);
  ASSERT_NE(little, big);
  Bytes toBig = little; // going to a client: counts in our order
  swapf(swapLayoutFormat<-swaplayout::setupReply>, toBig.data(), toBig.data() + toBig.size());
  EXPECT_EQ(toBig, big);
  Bytes toLittle = big; // coming from elsewhere: counts read swapped
  swapf(swapLayoutFormat<swaplayout::setupReply>, toLittle.data(), toLittle.data() + toLittle.size());
  EXPECT_EQ(toLittle, little);
}

namespace {

// The proxy's model made of the server's screens as the X library reads
// them, each a meta screen of its own, with every visual in server order.
class ProxySetupOfXvfb : public XvfbSetup {
protected:
  void SetUp() override {
    XvfbSetup::SetUp();
    savedRelease = proxy.releaseNumber;
    memcpy(savedVendor, proxy.vendorString, sizeof savedVendor);
    snprintf(proxy.vendorString, sizeof proxy.vendorString, "%s", ServerVendor(display));
    proxy.releaseNumber = static_cast<uint32_t>(VendorRelease(display));
    proxy.protocolMajorVersion = static_cast<uint16_t>(ProtocolVersion(display));
    proxy.protocolMinorVersion = static_cast<uint16_t>(ProtocolRevision(display));
    int minKeycode = 0, maxKeycode = 0;
    XDisplayKeycodes(display, &minKeycode, &maxKeycode);
    displayContext->minKeycode = static_cast<uint32_t>(minKeycode);
    displayContext->maxKeycode = static_cast<uint32_t>(maxKeycode);
    displayContext->motionBufferSize = static_cast<uint32_t>(XDisplayMotionBufferSize(display));
    displayContext->maxRequestSize = 4 * static_cast<uint32_t>(XMaxRequestSize(display));
    int count = 0;
    XPixmapFormatValues *formats = XListPixmapFormats(display, &count);
    displayContext->pixmapFormatCount = 0;
    for (int f = 0; f < count && f < static_cast<int>(maxXPixmapFormats); ++f)
      displayContext->pixmapFormats[displayContext->pixmapFormatCount++] = {
          static_cast<uint8_t>(formats[f].depth), static_cast<uint8_t>(formats[f].bits_per_pixel),
          static_cast<uint8_t>(formats[f].scanline_pad)};
    XFree(formats);
    proxy.serverImageFormat.byteOrder = ImageByteOrder(display);
    proxy.serverImageFormat.bitmapBitOrder = BitmapBitOrder(display);
    proxy.serverImageFormat.bitmapUnit = BitmapUnit(display);
    proxy.serverImageFormat.bitmapPad = BitmapPad(display);
    screens.resize(static_cast<size_t>(ScreenCount(display)));
    visuals.resize(screens.size());
    for (size_t s = 0; s < screens.size(); ++s) {
      const Screen *from = ScreenOfDisplay(display, static_cast<int>(s));
      for (int d = 0; d < from->ndepths; ++d)
        for (int v = 0; v < from->depths[d].nvisuals; ++v) {
          const Visual &known = from->depths[d].visuals[v];
          XVisual visual{};
          visual.id = static_cast<uint32_t>(known.visualid);
          visual.depth = static_cast<uint8_t>(from->depths[d].depth);
          visual.visualClass = static_cast<uint8_t>(known.c_class);
          visual.bitsPerRGB = static_cast<uint8_t>(known.bits_per_rgb);
          visual.colormapSize = static_cast<uint16_t>(known.map_entries);
          visual.redMask = static_cast<uint32_t>(known.red_mask);
          visual.greenMask = static_cast<uint32_t>(known.green_mask);
          visual.blueMask = static_cast<uint32_t>(known.blue_mask);
          visuals[s].push_back(visual);
        }
      XScreen &to = screens[s];
      to = {};
      to.number = static_cast<uint32_t>(s);
      to.rootWindow = static_cast<uint32_t>(from->root);
      to.defaultColormap = static_cast<uint32_t>(from->cmap);
      to.whitePixel = static_cast<uint32_t>(from->white_pixel);
      to.blackPixel = static_cast<uint32_t>(from->black_pixel);
      to.rect = {0, 0, static_cast<uint32_t>(from->width), static_cast<uint32_t>(from->height)};
      to.physicalWidth = from->mwidth;
      to.physicalHeight = from->mheight;
      to.minInstalledMaps = static_cast<uint32_t>(from->min_maps);
      to.maxInstalledMaps = static_cast<uint32_t>(from->max_maps);
      to.backingStore = static_cast<uint8_t>(from->backing_store);
      to.saveUnders = static_cast<uint8_t>(from->save_unders);
      to.visuals = visuals[s].data();
      to.visualCount = static_cast<uint32_t>(visuals[s].size());
      for (XVisual &v : visuals[s])
        if (v.id == from->root_visual->visualid)
          to.rootVisual = &v;
      List<XScreen>::append(displayContext->screens, &to);
    }
  }
  // The display context's reset takes back the screens, the limits, the
  // protocol version and the image layout; the vendor is the process's.
  void TearDown() override {
    resetDisplayContext();
    proxy.releaseNumber = savedRelease;
    memcpy(proxy.vendorString, savedVendor, sizeof savedVendor);
    XvfbSetup::TearDown();
  }

  std::vector<XScreen> screens;
  std::vector<std::vector<XVisual>> visuals;
  uint32_t savedRelease = 0;
  char savedVendor[sizeof proxy.vendorString];
};

} // namespace

// The proxy writes depth 1 first and only the depths of its visuals; every
// other byte of the reply is the server's.
TEST_F(ProxySetupOfXvfb, TheProxysReplyHoldsTheServersBlocks) {
  Bytes server = askSetupReply('l');
  ASSERT_GE(server.size(), setup::size);
  uint32_t bound = getXProxySetupReplyBound();
  Bytes own(bound);
  uint32_t base = loadField<uint32_t>(server.data() + setup::resourceIdBase);
  uint32_t length = buildXProxySetupReply(own.data(), bound, base);
  ASSERT_GT(length, 0u);
  own.resize(length);
  Reader mine{own, false}, theirs{server, false};
  EXPECT_EQ(length, 8u + 4u * mine.u16(setup::length));
  // The header but for the length and the resource-id mask, the proxy's own.
  auto block = [](const Bytes &reply, size_t at, size_t size) {
    return Bytes(reply.begin() + static_cast<ptrdiff_t>(at),
                 reply.begin() + static_cast<ptrdiff_t>(at + size));
  };
  Bytes ownHead = block(own, 0, setup::size), serverHead = block(server, 0, setup::size);
  for (Bytes *head : {&ownHead, &serverHead}) {
    storeField<uint16_t>(head->data() + setup::length, 0);
    storeField<uint32_t>(head->data() + setup::resourceIdMask, 0);
  }
  EXPECT_EQ(ownHead, serverHead);
  Layout ours = layoutOf(mine), its = layoutOf(theirs);
  EXPECT_EQ(ours.end, own.size());
  // The vendor and the pixmap formats.
  EXPECT_EQ(block(own, setup::size, ours.screens.at(0).at - setup::size),
            block(server, setup::size, its.screens.at(0).at - setup::size));
  ASSERT_EQ(ours.screens.size(), its.screens.size());
  for (size_t s = 0; s < ours.screens.size(); ++s) {
    SCOPED_TRACE(s);
    const ScreenAt &a = ours.screens[s], &b = its.screens[s];
    Bytes ownScreen = block(own, a.at, screenBlock::size);
    Bytes serverScreen = block(server, b.at, screenBlock::size);
    ownScreen[screenBlock::allowedDepthsLen] = serverScreen[screenBlock::allowedDepthsLen] = 0;
    EXPECT_EQ(ownScreen, serverScreen);
    ASSERT_FALSE(a.depths.empty());
    EXPECT_EQ(a.depths[0], 1);
    std::map<uint32_t, Bytes> serverVisuals;
    std::map<uint32_t, uint8_t> serverDepths;
    for (const VisualAt &v : b.visuals) {
      uint32_t id = theirs.u32(v.at + visualBlock::visualId);
      serverVisuals[id] = block(server, v.at, visualBlock::size);
      serverDepths[id] = v.depth;
    }
    ASSERT_EQ(a.visuals.size(), b.visuals.size());
    for (const VisualAt &v : a.visuals) {
      uint32_t id = mine.u32(v.at + visualBlock::visualId);
      ASSERT_TRUE(serverVisuals.count(id)) << id;
      EXPECT_EQ(block(own, v.at, visualBlock::size), serverVisuals[id]) << id;
      EXPECT_EQ(v.depth, serverDepths[id]) << id;
    }
  }
}

// SendEvent marks what it delivers with the send-event bit; what the server
// makes itself has it clear; the code proper is the rest of the byte.
TEST_F(XvfbSetup, EventsSendEventMadeCarryTheSendEventBit) {
  xcb_connection_t *c = xcb_connect(xvfb->name.c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t window = xcb_generate_id(c);
  uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &mask);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 1, "x");
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = XCB_ATOM_WM_NAME;
  // No mask: the event goes to the window's creator, this client.
  xcb_send_event(c, false, window, 0, reinterpret_cast<const char *>(&message));
  xcb_flush(c);
  struct Expected {
    uint8_t code;
    bool sent;
  } expected[] = {{PropertyNotify, false}, {ClientMessage, true}};
  for (const Expected &e : expected) {
    xcb_generic_event_t *event = xcb_wait_for_event(c);
    ASSERT_TRUE(event);
    EXPECT_EQ(xEventCode(event->response_type), e.code);
    EXPECT_EQ((event->response_type & xSendEventBit) != 0, e.sent) << int{e.code};
    free(event);
  }
  xcb_disconnect(c);
}
