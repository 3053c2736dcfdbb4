// The one logical pointer on the servers: warping it on a head, moving it
// to another head with the grabs and the focus a client holds, issuing and
// ending grabs on the real server, and what key and button events do to
// the grabs there.
//
// Ownership: nothing here keeps state beyond the grab and pointer records
// of the model (Proxy/model/grab.h, xpointer.h). Requests go out on the
// grabbing client's first server connection, or through a head's master
// display for the proxy's own moves. Main thread only.
#pragma once

#include "Base/error.h"
#include "Proxy/model/translate.h"
#include "Proxy/wire/records.h"

#include <cstdint>

// What the proxy's own QueryPointer, asked while it follows the pointer,
// leaves for its reply: the tracking step's kind (xpointer.h), and the
// count of the pointer's head changes when it was asked.
struct XPointerTrackingRecord {
  uint8_t queued;
  uint32_t headChanges;
};

// Warps the real pointer to a meta-screen point on one head.
void movePointerToHead(XClient *client, XHead *head, int32_t x, int32_t y);
// Moves the logical pointer to a point of the meta screen: clipped into
// the screen (and into an active grab's confine-to window), onto the head
// that takes it; another head gets the grabs and the focus set up again.
void movePointer(XClient *client, XScreen *screen, int32_t x, int32_t y, bool noSimulation);
// The present grab issued on the head, on the grabbing client's first
// server connection (flushed).
void grabPointer(XHead *head);
void grabKeyboard(XHead *head, bool flush);
void ungrabPointer(bool flush);
void ungrabKeyboard(bool flush);
// A head's server tells the windows of its screen nothing when the pointer
// goes to another of its screens: the LeaveNotify events one server sends
// for the windows the pointer left, from a point of `from` to one of `to`
// (meta-screen coordinates; nothing when the heads share a server screen,
// whose server reports the move itself).
void sendXLeavesOfScreenChange(XHead *from, int32_t fromX, int32_t fromY, XHead *to, int32_t x, int32_t y,
                               uint16_t state);
// Selects `mask` on every head's view window.
void zelvoViewWindowEvents(XClient *client, uint32_t mask);
// A device frozen for a client: the view windows must not report the
// server's crossing events while the freeze is undone or the windows
// under the pointer change.
bool anyFrozenGrab();

// The grab steps of a key or button event for `client`, in the client's
// view, before it is forwarded on `connection`'s client: the event, found
// again in the connection's input when a round trip on the way read into
// it; null when the event is to be dropped.
uint8_t *applyXGrabsOfEvent(uint8_t *event, XClient *client, ServerConnection *connection);

// A departing client's grabs: ended in the model and on the server (when
// `kept`, its server connection stays and must give them up; otherwise the
// connection's end does), its passive grabs freed.
void removeXClientGrabs(XClient *client, bool kept);

// What the model asks of the pointer here, through the upcall table:
// the servers' copies of a passive grab the model drops go too; and one
// step of pointer tracking asks where the pointer is, on a client's
// connection when one is up (the reply comes back to the QueryPointer
// handler), else synchronously on the master display.
struct PassiveGrab;
void dropPassiveGrabOnServers(XClient *client, const PassiveGrab *grab);
void trackXPointer();
