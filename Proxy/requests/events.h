// Core events from the real server: every window exists once per head, so
// one change can make every head report it, and pointer events carry a
// head's root and coordinates. The handlers here choose the head an event
// is taken from, put it into the client's view (ids, meta-screen
// coordinates, sequence) and merge it with what the other heads reported
// for the same request, or drop it.
//
// They also compose the crossing events of pointer moves that the servers
// report in part or not at all.
//
// Ownership: the handlers keep no state of their own (the record of the
// last move onto another server screen, which corrects that server's
// EnterNotify events, is the display context's pointer moves); what they
// queue lives in the client's response packets
// (Proxy/connections/responsepacket.h) until it is delivered. Main thread
// only: each handler gets its client, connection and server in its
// response context.
#pragma once

#include "Base/base.h"
#include "Proxy/wire/records.h"

#include <cstdint>

// Enters the handlers of event types 2-34 into the dispatch tables.
void registerXEventHandlers();

// Shared steps, exposed for the grab code and for tests. The event is 32
// bytes in the proxy's byte order, from a connection of `client` to
// `server`.
// KeyPress to MotionNotify into the client's view: false when the event is
// to be dropped.
bool keyButtonPointerEvent2client(uint8_t *event, XServer *server);
// An input extension device event, of the key event's layout, as the core
// event of `coreType` would be translated; its own code and device byte
// stay.
bool deviceEvent2client(uint8_t *event, uint8_t coreType, XServer *server);
// EnterNotify and LeaveNotify (mask bit 0x10 or 0x20) into the client's
// view: whether the client is to be given the event. An event to be dropped
// at once sets `drop`.
bool crossingEvent2client(uint8_t *event, uint32_t maskBit, XClient *client, XServer *server,
                          bool *drop);
// Whether the active pointer grab, or with owner-events the client's own
// selection, asks for the event on the window.
bool isXWindowEventSelected(const XClient *client, uint32_t window, uint32_t maskBit);
// The crossing events one server sends as the pointer goes from window
// `from` to window `to` of one meta screen, at x, y (meta-screen
// coordinates) after the move with the device state `state`: the
// LeaveNotify side, and the EnterNotify side too unless `entryHead` names
// the head whose server reports it (as if the pointer came from its root,
// which the EnterNotify handler then corrects); each to the clients that
// select it (under a pointer grab, to the grabbing client as the grab
// asks). For moves the servers report nothing of; with `grabOnly`, they
// report what the clients' own selections ask for and only what the
// pointer grab alone gives is sent. Sent after what the servers send for
// the requester's request (none: the proxy's own move).
void sendXCrossingEventsOfMove(XWindow *from, XWindow *to, int32_t x, int32_t y, uint16_t state,
                               const XHead *entryHead, bool grabOnly, XClient *requester);
// The head a FocusIn or FocusOut is taken from; null: dropped.
XHead *findFocusEventXHead(const uint8_t *event, const XServer *server);
