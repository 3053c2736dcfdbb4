// The display context's one reset: every unit's part comes back to its
// start, and the proxy's own reset keeps what outlives a run.
#include <gtest/gtest.h>

#include "Base/orders.h"
#include "Proxy/access/access.h"
#include "Proxy/access/auth.h"
#include "Proxy/connections/responsepacket.h"
#include "Proxy/model/context.h"
#include "Proxy/model/grab.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xclient.h"
#include "Proxy/model/xpointer.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xserver.h"
#include "Proxy/registry/xext.h"
#include "Proxy/requests/requests.h"

#include <X11/X.h>
#include <X11/Xauth.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

XClient grabber;
XScreen screen;
XHead head;
const uint8_t cookie[16] = {7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1};
const uint8_t hostAddress[4] = {10, 1, 2, 3};
const XExtensionSource otherSource{};
uint32_t heldId;

uint32_t listedHosts() {
  uint8_t *data = nullptr;
  uint32_t count = 0, length = 0;
  int enabled = 0;
  EXPECT_EQ(GetHosts(&data, &count, &length, &enabled), 0);
  free(data);
  return count;
}

bool holdsServerEntry() {
  XCredentials found{};
  bool held = findServerAuthorization("hostc", 5, FamilyLocal, &found);
  freeXCredentials(&found);
  return held;
}

// One part of the display context: how a test leaves it, whether it stands
// as after start-up, and whether the proxy's own reset keeps it.
struct Part {
  const char *name;
  void (*dirty)();
  bool (*atStart)();
  bool keptByRun;
};

const Part parts[] = {
    {"pointer grab", [] { displayContext->pointerGrab.client = &grabber; },
     [] { return displayContext->pointerGrab.client == nullptr; }, false},
    {"keyboard freeze", [] { displayContext->keyboardGrab.freezeMode = xFreezePassive; },
     [] { return displayContext->keyboardGrab.freezeMode == xFreezeNone; }, false},
    {"pointer tracking", [] { startPointerTracking(40); },
     [] { return !isPointerTracking() && getXPointerTracking().timer == nullptr; }, false},
    {"a client's resources",
     [] {
       ASSERT_TRUE(InitClientResources(3));
       heldId = 3u << displayContext->clientIdShift | 1;
       ASSERT_TRUE(AddResource(heldId, resourceHead, &head));
     },
     [] {
       ClientResources *slot = getClientResources(3);
       return slot && slot->bucketCount == 0 && getClientResources(0)->bucketCount > 0;
     },
     false},
    {"kept infos of destroyed windows",
     [] {
       XWindow *root = createRootWindowRecord(&screen, 0x20);
       ASSERT_NE(root, nullptr);
       XWindow *w = CreateWindow(0x21, root, 0, 0, 10, 10, 0, InputOutput, 0, nullptr);
       ASSERT_TRUE(w && AddResource(0x21, resourceWindow, w));
       FreeResource(0x21, 0);
     },
     [] { return displayContext->keptInfos.list == nullptr; }, false},
    {"response serials", [] { displayContext->responses.serial = 99; },
     [] { return displayContext->responses.serial == 0 && countFreeResponsePackets() == 0; },
     false},
    {"internal ids", [] { proxy.lastInternalId = 0x400; },
     [] { return proxy.lastInternalId == 0x1f; }, false},
    {"meta screens and id mask",
     [] {
       displayContext->screens = &screen;
       displayContext->screenCount = 1;
       setXProxyIdMask(0x1fffff);
     },
     [] {
       return displayContext->screens == nullptr && displayContext->screenCount == 0 &&
              displayContext->resourceIdMask == 0xfffff && displayContext->clientIdShift == 20;
     },
     true},
    {"pointer and focus",
     [] {
       displayContext->pointerHead = &head;
       displayContext->focusWindow = 0x55;
     },
     [] { return displayContext->pointerHead == nullptr && displayContext->focusWindow == 0; },
     true},
    {"host list", [] { ASSERT_EQ(AddHost(nullptr, FamilyInternet, 4, hostAddress), 0); },
     [] { return listedHosts() == 0; }, true},
    {"client authorization", [] { ASSERT_TRUE(AddAuthorization(18, mitCookieName, 16, cookie)); },
     [] { return AuthorizationToID(18, mitCookieName, 16, cookie) < 0; }, true},
    {"the proxy's own server credentials",
     [] {
       ASSERT_EQ(addXAuthorization(FamilyLocal, "hostC", 5, mitCookieName, 18, cookie, 16, true),
                 nullptr);
     },
     [] { return !holdsServerEntry(); }, true},
    {"extension source", [] { setXExtensionSource(&otherSource); },
     [] { return displayContext->extensions.source == nullptr; }, true},
};

class OneReset : public ::testing::Test {
protected:
  void SetUp() override { initOrders(); }
  void TearDown() override {
    resetDisplayContext();
    freeOrders();
  }
};

} // namespace

TEST_F(OneReset, EveryPartComesBackToItsStartAndTheRunKeepsWhatOutlivesIt) {
  for (XDisplayReset scope : {XDisplayReset::all, XDisplayReset::run}) {
    for (const Part &p : parts) {
      SCOPED_TRACE(testing::Message()
                   << p.name << (scope == XDisplayReset::all ? ", all" : ", run"));
      ASSERT_TRUE(p.atStart()) << "before";
      p.dirty();
      ASSERT_FALSE(p.atStart()) << "left by the test";
      ASSERT_TRUE(resetDisplayContext(scope));
      bool kept = scope == XDisplayReset::run && p.keptByRun;
      EXPECT_EQ(p.atStart(), !kept);
      ASSERT_TRUE(resetDisplayContext());
      EXPECT_TRUE(p.atStart()) << "after a whole reset";
    }
  }
}

// The resources go before the request families register their types again:
// after a reset a GC, a pixmap or a colormap is still freed as its kind.
TEST_F(OneReset, TheFamiliesTypesStandAfterTheReset) {
  for (XDisplayReset scope : {XDisplayReset::all, XDisplayReset::run}) {
    ASSERT_TRUE(resetDisplayContext(scope));
    for (uint32_t type : {resourceGC, resourcePixmap, resourceColormap}) {
      ResourceTypeFunctions had = setResourceTypeFunctions(type, {});
      EXPECT_NE(had.free, nullptr) << type;
      setResourceTypeFunctions(type, had);
    }
  }
}
