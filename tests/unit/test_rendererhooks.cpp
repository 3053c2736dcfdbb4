// The core's hooks into the in-proxy renderer: MapWindow and UnmapWindow
// tell each head that renders GL in the proxy which of its windows changed.
// (The GetImage syncs are shown end to end, tests/e2e/test_renderer.py.)
#include <gtest/gtest.h>

#include "Proxy/model/upcalls.h"
#include "Proxy/model/window.h"
#include "Proxy/wire/xprotocol.h"
#include "served_fixture.h"
#include "visual_fixture.h"

#include <X11/X.h>
#include <X11/Xproto.h>

#include <vector>

namespace {

struct Hook {
  char kind; // 'c' check, 'g' GL finished, 'x' servers awaited
  int head;
  uint32_t window;
};

class RendererHooks : public ServedRequests {
protected:
  static inline RendererHooks *current = nullptr;
  std::vector<Hook> hooks;
  XVisual metaVisual = makeXVisual(0x50, TrueColor, 24, 0xff0000, 0xff00, 0xff);
  XVisual headVisuals[2] = {makeXVisual(0x21, TrueColor, 24, 0xff0000, 0xff00, 0xff),
                            makeXVisual(0x60, TrueColor, 24, 0xff0000, 0xff00, 0xff)};
  int connections[2] = {}; // only passed back: two distinct addresses
  void SetUp() override {
    ServedRequests::SetUp();
    current = this;
    heads->screen.visuals = &metaVisual;
    heads->screen.visualCount = 1;
    heads->screen.rootVisual = &metaVisual;
    heads->screen.rect = {0, 0, 2048, 768};
    for (size_t h = 0; h < 2; ++h) {
      heads->heads[h].headVisuals = &headVisuals[h];
      heads->heads[h].headVisualCount = 1;
      heads->heads[h].logicalRect = {1024 * static_cast<int32_t>(h), 0, 1024, 768};
    }
    ASSERT_NE(createRootWindowRecord(&heads->screen, heads->screen.rootWindow), nullptr);
    for (size_t i = 0; i < 2; ++i)
      heads->heads[i].rendererConnection = &connections[i];
    upcalls.rendererCheckForXSync = [](void *c, uint32_t window) { current->note('c', c, window); };
    upcalls.rendererSyncGL = [](void *c) { current->note('g', c, 0); };
    upcalls.rendererSyncX = [] { current->note('x', nullptr, 0); };
  }
  void TearDown() override {
    for (XHead &h : heads->heads)
      h.rendererConnection = nullptr;
    current = nullptr;
    ServedRequests::TearDown();
  }
  void note(char kind, void *connection, uint32_t window) {
    int head = connection ? static_cast<int>(static_cast<int *>(connection) - connections) : -1;
    hooks.push_back({kind, head, window});
  }
  uint32_t createWindow(uint32_t low) {
    Bytes r = words(X_CreateWindow, 0, {id(low), heads->screen.rootWindow, 0, 0x00100010, 0,
                                        CopyFromParent, 0});
    storeField<uint16_t>(r.data() + xproto::CreateWindow::class_, InputOutput);
    run(r);
    return id(low);
  }
};

TEST_F(RendererHooks, MapAndUnmapNameTheWindowOfEachRendererHead) {
  uint32_t window = createWindow(0x40);
  for (uint8_t major : {uint8_t{X_MapWindow}, uint8_t{X_UnmapWindow}}) {
    SCOPED_TRACE(int{major});
    hooks.clear();
    size_t before = servers[0].requests.size();
    run(words(major, 0, {window}));
    EXPECT_EQ(servers[0].requests.size(), before + 2); // one copy per head
    ASSERT_EQ(hooks.size(), 2u);
    for (int head = 0; head < 2; ++head) {
      const Hook &h = hooks[static_cast<size_t>(head)];
      EXPECT_EQ(h.kind, 'c');
      EXPECT_EQ(h.head, head);
      EXPECT_EQ(h.window, onHead(window, resourceWindow, head));
    }
  }
  // A head that forwards GL is not asked.
  heads->heads[1].rendererConnection = nullptr;
  hooks.clear();
  run(words(X_MapWindow, 0, {window}));
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0].head, 0);
}

} // namespace
