// The response side of the window tree: a window's geometry and each
// client's event selections as the servers apply them, which is what the
// events arriving from the servers must be judged by. Requests change the
// tree at once; the servers apply them later, so events generated before a
// change still carry the old state, and events about a destroyed window may
// still be on their way.
//
// Ownership: an info is made with its window (CreateWindow and
// createRootWindowRecord in window.cpp) and hangs in XWindow::responseInfo.
// When the window is freed the info moves to a kept list for
// responseInfoKeepTime ms (an order of the loop frees it then), so that late
// events still find it by id; freeKeptResponseInfos frees them all at a
// reset. Selection nodes belong to their info. Main thread only.
#pragma once

#include "Base/orders.h"
#include "Proxy/wire/records.h"

#include <cstdint>

constexpr uint64_t responseInfoKeepTime = 7000;

struct ResponseEventSelection {
  ResponseEventSelection *next;
  ResponseEventSelection *previous;
  XClient *client;
  uint32_t mask;
};

struct ResponseWindowInfo {
  ResponseWindowInfo *next; // links in the kept list, once the window is gone
  ResponseWindowInfo *previous;
  ResponseEventSelection *selections;
  uint32_t id;
  int32_t x, y; // the inside in root coordinates; 0, 0 for a root window
  uint32_t width, height, borderWidth;
  Order *timeout; // frees a kept info
};

// A zero-filled info with the window's id and geometry; null when memory is
// short (logged).
ResponseWindowInfo *newResponseWindowInfo(const XWindow *window);
// The window is being freed: its info is kept for a while, or freed at once
// when no order can be made.
void keepResponseWindowInfo(ResponseWindowInfo *info);
void freeResponseInfo(ResponseWindowInfo *info);
void freeKeptResponseInfos();

// The info of the live window with that id, else the kept one; null when
// none.
ResponseWindowInfo *findResponseWindowInfo(uint32_t windowId);
// The client's event mask on the window as the servers apply it; 0 when it
// selected nothing there or the window is unknown.
uint32_t getXWindowEvents(const XClient *client, uint32_t windowId);
// The window's position as the servers know it; false (and the problem
// logged) for an unknown window.
bool getWinXYOnResponseSide(uint32_t windowId, int32_t *x, int32_t *y);
// Once the servers have applied a ConfigureWindow: the new geometry.
void updateGeometryOnResponseSide(uint32_t windowId, int32_t x, int32_t y, uint32_t width,
                                  uint32_t height, uint32_t borderWidth);
// Once the servers have applied an event selection: the client's mask (0
// removes its node). Nothing when no info has the id or memory runs out.
void setResponseWindowEvents(XClient *client, uint32_t windowId, uint32_t mask);
// A departing client's nodes leave every info, live or kept.
void responseWindowInfoFreeClient(XClient *client);
