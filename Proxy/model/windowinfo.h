// What the response side knows of each window: its ResponseWindowInfo, with
// the geometry of the window as the servers last knew it and the list of
// response-side event selections (eventselections.h), kept a while after
// the window goes because late server events may still name it.
//
// Ownership: every XWindow holds one ResponseWindowInfo, made with it; when
// the window goes the info is kept in the DisplayContext's list for a while
// and then freed by the list's one time-out order, or by
// freeKeptResponseInfos at a reset. The info's selection nodes go with it. A geometry snapshot
// belongs to whoever took it. Main thread only.
#pragma once

#include "Base/orders.h"
#include "Proxy/wire/records.h"

#include <cstdint>

struct XEventSelection;

struct ResponseWindowInfo {
  ResponseWindowInfo *next;
  ResponseWindowInfo *previous;
  XEventSelection *selections; // the masks the servers apply to the window's events
  uint32_t windowId;
  int16_t x, y; // as the servers know it, root coordinates; 0, 0 for a root
  uint16_t width, height, borderWidth;
  // While the window is gone: when the info goes (monotonic milliseconds),
  // and the older kept info of the same id, if one is still kept.
  uint8_t kept;
  uint64_t keptUntil;
  ResponseWindowInfo *olderSameId;
};

// How long an info outlives its window.
constexpr uint64_t responseInfoKeepTime = 7000;
// The most infos one run of the time-out order frees; the rest go in the
// passes after it, so that a mass departure's infos do not stall the loop.
constexpr uint32_t responseInfosFreedAtOnce = 2048;

// The info of a new window, filled from its record; null when memory is
// short (the window then has none and its events go by the request side).
ResponseWindowInfo *newResponseWindowInfo(const XWindow *window);
// The window goes: its info is kept for responseInfoKeepTime.
void keepResponseWindowInfo(ResponseWindowInfo *info);
void freeResponseInfo(ResponseWindowInfo *info);
void freeKeptResponseInfos();
uint32_t countKeptResponseInfos();
// The live window's info, else a kept one with that id.
ResponseWindowInfo *findResponseWindowInfo(uint32_t windowId);
// False (and the problem "UNE") for an unknown id.
bool getWinXYOnResponseSide(uint32_t windowId, int32_t *x, int32_t *y);
// The geometry of a window and of every window under it, as the tree holds
// it when taken: a move or resize of a window moves its inferiors' root
// positions too, and a reparent changes them all. Made with malloc, freed
// with freeFunction; null when memory is short (logged).
struct ResponseGeometry {
  uint32_t count;
  struct Entry {
    uint32_t windowId;
    int32_t x, y;
    uint32_t width, height, borderWidth;
  } entries[1];
};
ResponseGeometry *snapshotResponseGeometry(const XWindow *top);
// What a round trip carries out once the server has applied a change of
// geometry: the data is a ResponseGeometry.
void updateGeometryOnResponseSide(Word geometry);
