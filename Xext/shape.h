// SHAPE: the proxy's own copy of each window's three shapes (bounding, clip
// and input, in window coordinates; none: the window's own rectangle),
// changed as the server changes them, which the window tree uses for the
// pointer's window, clips, visibility and GetImage checks.
//
// Ownership: the shapes are regions of the window record (XWindow), which
// frees them with the window; a change frees the shape it replaces. The
// operations take the source regions they are given. Main thread only.
#pragma once

#include "Proxy/wire/records.h"

#include <X11/Xproto.h>

#include <cstdint>

struct Region;

// Each operation changes the window's shape of `kind` as the server does
// with the same request (an operation or kind out of range changes
// nothing), and lets the tree recompute the window. It answers false when
// the change cannot be made here because it needs what a shape made from a
// bitmap holds, which only the server knows: the caller then awaits the
// server's answer for the shape (awaitXWindowShape).
bool shapeXWindowByRectangles(XWindow *window, uint8_t kind, uint8_t operation, int16_t dx,
                              int16_t dy, const xRectangle *rectangles, uint32_t count,
                              uint8_t ordering, XClient *client);
bool combineXWindowShape(XWindow *window, uint8_t kind, uint8_t operation, int16_t dx, int16_t dy,
                         XWindow *source, uint8_t sourceKind, XClient *client);
bool offsetXWindowShape(XWindow *window, uint8_t kind, int16_t dx, int16_t dy, XClient *client);
// ShapeMask: without a bitmap the shape goes; with one the result is the
// server's, unless the operation leaves the window without the shape.
bool shapeXWindowByMask(XWindow *window, uint8_t kind, uint8_t operation, bool bitmap,
                        XClient *client);

// A change whose result only the server knows: counted, and the shape
// marked as awaited until its answer. Answers the change's number, which
// the answer brings back.
uint16_t awaitXWindowShape(XWindow *window, uint8_t kind);
// The server's answer for the change `change` of the shape: its rectangles
// (in the server's band order). An answer that a later change overtook is
// dropped; false when memory is short.
bool takeXWindowShape(XWindow *window, uint8_t kind, uint16_t change, const xRectangle *rectangles,
                      uint32_t count, uint8_t ordering, XClient *client);
// Whether the shape awaits the server's answer.
bool isXWindowShapeAwaited(const XWindow *window, uint8_t kind);
