// Image data between the client's view and one head's: a client's image
// converted for a head whose visual differs from the drawable's (an
// emulated visual, other channel masks or depth), and the data a head
// returns for GetImage converted back into the client's image.
//
// Ownership: image2server and image2client hand back either the image
// given or a new one (newXImage), which the caller destroys with its own
// destroy function; pointerImage2client hands back its one static record,
// whose data the caller takes; getImage2client writes into the caller's
// buffer and keeps nothing. Main thread only.
#pragma once

#include "Proxy/wire/records.h"
#include "XToolkit/ximage.h"

#include <X11/Xlib.h>

#include <cstddef>
#include <cstdint>

// Whether an image of `depth` on a drawable of `visual` needs its pixels
// converted for the head: depth 2 or more on a visual the head serves with
// another.
bool isXImageToConvert(uint32_t depth, const XVisual *visual, const XHead *head);

// The client's image as the head takes it, scaled to width x height: the
// image itself when the head's display takes its layout and nothing needs
// converting; otherwise a new image of the head's layout (a ZPixmap for an
// XYPixmap deeper than 1) of the depth the drawable has on the head, every
// pixel converted to the head's visual. None, logged, when memory is short.
XImage *image2server(XImage *image, const XVisual *visual, const XHead *head, uint32_t width,
                     uint32_t height);

// A head's image in the client's depth: when the depths differ, a new
// image of the same format and size in the head display's layout for that
// depth, the image copied into it; the image given is destroyed when
// *owned was set, and *owned is set. Otherwise the image itself. None,
// logged, when memory is short (an owned image is destroyed then and
// *owned cleared).
XImage *image2client(XImage *image, uint32_t depth, bool *owned, const XHead *head);

// A head's image in the layout a client's pointer image of `depth` has
// (the bitmap layout for depth 1, packed pixels otherwise), copied into one
// image record that every call reuses; the image given is destroyed. The
// record's data block is the caller's, to take or free before the next
// call. None, logged, when memory is short.
XImage *pointerImage2client(XImage *image, uint32_t depth);

// The client's side of a GetImage: a buffer of the layout the client is
// answered in (XYPixmap: one plane per one bit of the plane mask within the
// depth, highest first; ZPixmap: the drawable's depth), width x height.
struct XClientImage {
  uint8_t *data;
  XImageFormat layout;
  uint32_t width, height;
  uint32_t depth; // the drawable's
  uint32_t planeMask;
};

// Puts the data a head returned for a rectangle of `width` x `height` (a
// ZPixmap, or an XYPixmap of every plane, of the drawable's depth on that
// head) into the client's image at (x, y), cut to it: each pixel taken back
// to the value of the client's `visual` where the head serves it with
// another, masked with the plane mask. False when `length` is not what the
// head's layout gives for the rectangle; nothing is written then.
bool getImage2client(const XHead *head, const uint8_t *data, size_t length, uint32_t width,
                     uint32_t height, uint32_t format, uint32_t depth, XClientImage *client,
                     int32_t x, int32_t y, const XVisual *visual);
// Puts a head's unconverted data for a rectangle of `width` x `height` (in
// the client image's own layout for that size) into the client's image at
// (x, y), cut to it. Only the rectangle's pixels are written, as the
// server gives them: the rows' pad and the pixels around stay. False when
// `length` is not what the layout gives for the rectangle; nothing is
// written then.
bool placeXImageData(XClientImage *image, const uint8_t *data, uint32_t length, uint32_t width,
                     uint32_t height, int32_t x, int32_t y);
