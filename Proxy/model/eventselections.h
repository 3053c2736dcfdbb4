// Each client's event selections on each window, twice: on the request
// side, as the clients' requests set them (kept in the window record), and
// on the response side, as the servers apply them (kept in the window's
// ResponseWindowInfo, windowinfo.h), with the copy through which each
// client was last told the pointer entered a window.
//
// Every node is also in its client's list of that side (XClient's
// requestSelections and responseSelections), so that a departing client's
// selections are found from the client, never by walking every window.
//
// Ownership: selection nodes belong to their window's list or to their
// info's list and go with the window, the info or the client they name.
// Main thread only.
#pragma once

#include "Base/orders.h"
#include "Proxy/wire/records.h"

#include <cstdint>

struct XEventSelection;

// A node's place in its client's list of the nodes of one side.
struct XEventSelectionLink {
  XEventSelectionLink *next;
  XEventSelectionLink *previous;
  XEventSelection *selection;
};

// One client's event mask on one window.
struct XEventSelection {
  XEventSelection *next;
  XEventSelection *previous;
  XClient *client;
  uint32_t mask;
  // Response side: the server window of the copy through which the client
  // was last told the pointer entered the window; 0 once told it left.
  uint32_t pointerCopy;
  // The list the node is in: its window's (request side) or its info's
  // (response side); the other is null.
  XWindow *window;
  ResponseWindowInfo *info;
  XEventSelectionLink byClient;
};

// Pointer and button events (ButtonPress up to KeymapState) and
// OwnerGrabButton: what the response side judges events by.
constexpr uint32_t xPointerEventMasks = 0x1007ffc;
// Masks that only one client may hold on a window.
constexpr uint32_t xExclusiveEventMasks = 0x100000 | 0x40000 | 0x4;
constexpr uint32_t xSubstructureRedirectMask = 0x100000;

// Frees every node of a list (an info's, as the info goes).
void freeXEventSelectionList(XEventSelection *&list);

// ---- Response side ----
// A client's response-side mask on the window (0 when none).
uint32_t getXWindowEventsOfClientOnResponseSide(uint32_t windowId, const XClient *client);
// The copy the client was last told the pointer entered the window by (see
// XEventSelection); 0 when none, or when the client has no mask there.
uint32_t getXWindowPointerCopy(uint32_t windowId, const XClient *client);
void setXWindowPointerCopy(uint32_t windowId, const XClient *client, uint32_t serverWindow);
// What is carried out once the server has applied a change of selection.
void setResponseWindowEvents(XClient *client, uint32_t windowId, uint32_t mask);
// Sets a client's response-side mask at once.
void setXWindowEventsOnResponseSide(ResponseWindowInfo *info, XClient *client, uint32_t mask);
// Removes the client's response-side node from every info, live or kept.
void responseWindowInfoFreeClient(XClient *client);

// ---- Request side ----
// At CreateWindow: the client's mask, on the response side too when it has
// pointer bits (no event of a new window can be under way).
void initXWindowEvents(XWindow *window, XClient *client, uint32_t mask);
// Sets the client's mask; false, with a hint and nothing changed, when
// another client already holds one of the exclusive bits the mask asks for.
// `previous` receives the client's mask before (0 for none).
bool setXWindowEventsOfClient(XWindow *window, XClient *client, uint32_t mask,
                              uint32_t *previous);
uint32_t getXWindowEventsOfClient(const XWindow *window, const XClient *client);
// The OR of every client's mask on the window.
uint32_t getXWindowAllEvents(const XWindow *window);
bool hasXWindowEventSelections(const XWindow *window);
// Whether a client other than `client` selected SubstructureRedirect.
bool isRedirectedByOtherClient(XWindow *window, XClient *client);
void freeXWindowEventSelections(XWindow *window);
// Removes the client's request-side mask from every window; `visit`, when
// given, first sees each window that had one.
void removeXClientWindowEvents(XClient *client, void (*visit)(XWindow *window, void *data),
                               void *data);
