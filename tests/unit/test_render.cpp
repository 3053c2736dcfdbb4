// RENDER's format table from a server whose two screens each list their own
// formats (as Xvfb does): one proxy format per kind, the id of each head's
// own server screen on that head; the requests the agreed version has.
#include <gtest/gtest.h>

#include "heads_fixture.h"
#include "render_fixture.h"
#include "visual_fixture.h"

#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/process/xproxy.h"
#include "Proxy/registry/xext.h"
#include "Proxy/requests/requests.h"
#include "Xext/modules.h"
#include "Xext/render.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

namespace r = xext::render;

constexpr uint8_t renderMajor = 139;

class RenderFormats : public ::testing::Test {
protected:
  Heads *heads = nullptr;
  XVisual metaVisual = makeXVisual(0x50, TrueColor, 24, 0xff0000, 0xff00, 0xff);
  XVisual headVisuals[2] = {makeXVisual(0x21, TrueColor, 24, 0xff0000, 0xff00, 0xff),
                            makeXVisual(0x60, TrueColor, 24, 0xff0000, 0xff00, 0xff)};

  void SetUp() override {
    installXProxyUpcalls();
    upcalls.exit = nullptr;
    resetDisplayContext();
    heads = new Heads(0x1fffff, 2);
    heads->screen.visuals = &metaVisual;
    heads->screen.visualCount = 1;
    for (int h = 0; h < 2; ++h) {
      heads->heads[h].serverScreen = static_cast<uint32_t>(h);
      heads->heads[h].headVisuals = &headVisuals[h];
      heads->heads[h].headVisualCount = 1;
    }
    setXRenderFormatReader(readTwoScreenFormats);
  }
  void TearDown() override {
    resetDisplayContext();
    setXRenderFormatReader(nullptr);
    displayContext->screens = nullptr;
    delete heads;
    renderServerMinor = 11;
    unsetenv("maxPictureFormatDepth");
  }
  XExtensionRecord *start() { return initXExtension("RENDER", 0, renderMajor, 0, 150); }
};

} // namespace

TEST_F(RenderFormats, EachHeadGetsTheFormatOfItsOwnServerScreen) {
  ASSERT_NE(start(), nullptr);
  for (uint32_t s = 0; s < 2; ++s) {
    const XHead *head = &heads->heads[s];
    // Both kinds are found from either head's ids and give the other head's.
    XPictFormat *alpha = findXPictFormatByServerID(twoScreenFormats[2 * s].id, head);
    XPictFormat *rgb = findXPictFormatByServerID(twoScreenFormats[2 * s + 1].id, head);
    ASSERT_NE(alpha, nullptr);
    ASSERT_NE(rgb, nullptr);
    EXPECT_NE(alpha, rgb);
    for (uint32_t h = 0; h < 2; ++h) {
      EXPECT_EQ(pictureFormat2server(alpha->id, &heads->heads[h]), twoScreenFormats[2 * h].id);
      EXPECT_EQ(pictureFormat2server(rgb->id, &heads->heads[h]), twoScreenFormats[2 * h + 1].id);
    }
    // The alpha kind has no visual: it belongs to no meta screen; the
    // depth-24 kind to the meta screen whose visual uses it.
    EXPECT_EQ(getScreenOfXPictFormat(alpha), nullptr);
    EXPECT_EQ(getScreenOfXPictFormat(rgb), &heads->screen);
    ASSERT_EQ(rgb->visualCount, 1u);
    EXPECT_EQ(rgb->visuals[0], metaVisual.id);
  }
  // An id that names no proxy format passes unchanged.
  EXPECT_EQ(pictureFormat2server(0x29, &heads->heads[1]), 0x29u);
}

TEST_F(RenderFormats, TheDepthLimitLeavesKindsOut) {
  setenv("maxPictureFormatDepth", "8", 1);
  ASSERT_NE(start(), nullptr);
  EXPECT_NE(findXPictFormatByServerID(0x24, &heads->heads[0]), nullptr);
  EXPECT_EQ(findXPictFormatByServerID(0x29, &heads->heads[0]), nullptr);
}

TEST_F(RenderFormats, OnlyTheRequestsOfTheAgreedVersionAreServed) {
  renderServerMinor = 8;
  XExtensionRecord *record = start();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->version, 8);
  const XRequestRow *unsupported = getXDefaultRows().unsupported;
  EXPECT_NE(findXRequestRow(xRequestKey(renderMajor, r::CreateAnimCursor::opcode)), unsupported);
  EXPECT_EQ(findXRequestRow(xRequestKey(renderMajor, r::AddTraps::opcode)), unsupported);
  EXPECT_EQ(findXRequestRow(xRequestKey(renderMajor, r::CreateSolidFill::opcode)), unsupported);
  EXPECT_NE(findXRequestRow(xRequestKey(renderMajor, r::FillRectangles::opcode)), unsupported);
}
