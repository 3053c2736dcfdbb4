// Server ids back into the client's view, with a real master display: the
// heads' roots and default colormaps, the windows and colormaps the proxy
// made on the master display, a client's objects through the resource
// table, and ids that name nothing of the proxy's.
#include "xserver_fixture.h"
#include "heads_fixture.h"

#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/translate.h"
#include "Proxy/requests/requests.h"
#include "Proxy/wire/xprotocol.h"
#include "XToolkit/misc.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include <string>

namespace {

// Two heads on the Xvfb's two screens; the master display and a second
// connection (standing for a client's server connection) on it.
class ServerIds : public XvfbSuite {
protected:
  Display *master = nullptr;
  Display *clientConnection = nullptr;
  std::unique_ptr<Heads> heads;

  void SetUp() override {
    master = XOpenDisplay(xvfb->name.c_str());
    clientConnection = XOpenDisplay(xvfb->name.c_str());
    ASSERT_NE(master, nullptr);
    ASSERT_NE(clientConnection, nullptr);
    heads = std::make_unique<Heads>(static_cast<uint32_t>(getXIDResourceMask(master)), 2);
    displayContext->screenCount = 1;
    heads->serverRecord.masterDisplay = master;
    for (int i = 0; i < 2; ++i) {
      XHead &h = heads->heads[static_cast<size_t>(i)];
      h.serverRoot = static_cast<uint32_t>(RootWindow(master, i));
      h.serverDefaultColormap = static_cast<uint32_t>(DefaultColormap(master, i));
      // What start-up makes on the master display for each head.
      h.rootWindow = masterId(0x10 + i);
      h.colormap = masterId(0x20 + i);
      h.viewWindow = masterId(0x30 + i);
      h.backgroundWindow = masterId(0x40 + i);
    }
    ASSERT_TRUE(InitClientResources(1));
    for (XHead &h : heads->heads)
      resourceTransSet(1, &h, static_cast<uint32_t>(getXIDBaseMask(clientConnection)));
  }
  void TearDown() override {
    resetDisplayContext(); // before the heads it names go
    heads.reset();
    if (clientConnection)
      XCloseDisplay(clientConnection);
    if (master)
      XCloseDisplay(master);
  }
  uint32_t masterId(uint32_t low) const { return static_cast<uint32_t>(getXIDBaseMask(master)) | low; }
  uint32_t clientId(uint32_t low) const { return 1u << displayContext->clientIdShift | low; }
};

// Every reply, event and error handler turns ids back through this one
// function; whichever head's server reported an id, the client sees the
// same meta-screen id.
TEST_F(ServerIds, EveryKindOfServerIdComesBackAsTheClientSeesIt) {
  const XScreen &screen = heads->screen;
  XHead &first = heads->heads[0], &second = heads->heads[1];
  uint32_t windowOnSecond = xid2server(clientId(5), resourceWindow, &second);
  uint32_t otherConnection = static_cast<uint32_t>(getXIDBaseMask(clientConnection)) + 0x200000u;
  struct Case {
    const char *what;
    uint32_t serverId, clientId;
  } cases[] = {
      {"None", None, None},
      {"PointerRoot", PointerRoot, PointerRoot},
      {"first head's root", first.serverRoot, screen.rootWindow},
      {"second head's root", second.serverRoot, screen.rootWindow},
      {"first head's default colormap", first.serverDefaultColormap, screen.defaultColormap},
      {"second head's default colormap", second.serverDefaultColormap, screen.defaultColormap},
      {"the proxy's root window on a head", second.rootWindow, screen.rootWindow},
      {"the proxy's colormap on a head", first.colormap, screen.defaultColormap},
      {"a head's view window", first.viewWindow, None},
      {"a head's background window", second.backgroundWindow, None},
      {"another object of the master display", masterId(0x77), None},
      {"a client's window on the second head", windowOnSecond, clientId(5)},
      {"an id of a connection the proxy does not know", otherConnection | 3, otherConnection | 3},
  };
  for (const Case &c : cases)
    EXPECT_EQ(xid2client(c.serverId, heads->server), c.clientId) << c.what << std::hex << " 0x" << c.serverId;
}

// The replies the proxy passes on by their protocol rows take the same
// way: a focus on a head's root, say, is the meta screen's root.
TEST_F(ServerIds, RepliesPassedOnByTheirRowsTurnIdsTheSameWay) {
  XHead &second = heads->heads[1];
  struct Case {
    const XProtocolRequest *request;
    uint16_t field;
    uint32_t serverId, clientId;
  } cases[] = {
      {&xproto::GetInputFocus::row, xproto::GetInputFocusReply::focus, second.serverRoot,
       heads->screen.rootWindow},
      {&xproto::GetInputFocus::row, xproto::GetInputFocusReply::focus, PointerRoot, PointerRoot},
      {&xproto::GetInputFocus::row, xproto::GetInputFocusReply::focus, second.viewWindow, None},
      {&xproto::GetSelectionOwner::row, xproto::GetSelectionOwnerReply::owner, second.rootWindow,
       heads->screen.rootWindow},
      {&xproto::TranslateCoordinates::row, xproto::TranslateCoordinatesReply::child,
       xid2server(clientId(7), resourceWindow, &second), clientId(7)},
  };
  for (const Case &c : cases) {
    uint8_t reply[32] = {X_Reply};
    storeField<uint32_t>(reply + c.field, c.serverId);
    XRequestRow row{.protocol = c.request};
    XResponseCall call{};
    call.server = heads->server;
    call.row = &row;
    call.message = reply;
    call.length = sizeof reply;
    EXPECT_EQ(onXReplyByRow(call).error, 0);
    EXPECT_EQ(loadField<uint32_t>(reply + c.field), c.clientId) << c.request->name;
  }
}

} // namespace
