// One real server with its heads on one meta screen, with the id layout
// that start-up derives from the server's mask, for the per-head id
// translation. The records live in the fixture; the meta screen is linked
// into the display context's list.
#pragma once

#include <gtest/gtest.h>

#include "Base/base.h"
#include "Proxy/model/context.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xserver.h"

#include <vector>

// One server with `headCount` heads on one meta screen, the proxy's mask
// derived from the server's as at start-up.
struct Heads {
  XServer serverRecord{};
  XServer *server = &serverRecord;
  XScreen screen{};
  std::vector<XHead> heads;
  XServerIdLayout layout{};

  Heads(uint32_t serverMask, uint32_t headCount, uint32_t firstNumber = 10)
      : heads(headCount) {
    uint32_t proxyMask = xidMaskForServer(serverMask, headCount);
    EXPECT_NE(proxyMask, 0u);
    setXProxyIdMask(proxyMask);
    EXPECT_EQ(initXServerIdLayout(&layout, serverMask, proxyMask), nullptr);
    setXServerIdLayout(server, &layout);
    screen.rootWindow = 0x20;
    screen.defaultColormap = 0x21;
    List<XScreen>::append(displayContext->screens, &screen);
    for (uint32_t k = 0; k < headCount; ++k) {
      XHead &head = heads[k];
      head.screen = &screen;
      head.server = server;
      head.number = firstNumber + k; // head numbers need not equal indices
      head.index = k;
      head.serverRoot = 0x100 + k;
      head.serverDefaultColormap = 0x200 + k;
      head.rootWindow = 0x300 + k;
      head.colormap = 0x400 + k;
      List<XHead>::append(screen.heads, &head);
    }
    for (uint32_t k = 0; k < headCount; ++k)
      heads[k].fontHead = &heads[k & ~1u]; // pairs of heads share their fonts
  }
};

