// Pointer images and the remote-control library's cursor shapes: cursors
// of the standard cursor font, cursors from built-in and drawn bitmaps
// (among them the invisible cursor the proxy shows on its heads), and the
// operations that put a cursor on a window or a pointer grab.
//
// Ownership: whoever holds a PointerImage owns its two blocks and frees
// them with jixFreePointerImage; a mask that is the image block itself is
// freed once. The record cannot be copied (two records would free the same
// blocks): copies go through jixCopyPointerImage. Cursors made here belong
// to the caller (jixFreePointer). Main thread only.
#pragma once

#include "Base/base.h"

#include <X11/Xlib.h>

struct PointerImage {
  uint16_t width, height;
  uint16_t depth; // 1 for a core cursor, else the RENDER picture's depth
  uint16_t hotX, hotY;
  XColor foreground, background;
  uint32_t pictureFormat; // the client's RENDER picture format, 0 for a core cursor
  uint32_t delay;         // ms of this frame in an animated cursor
  uint8_t *image;         // rows padded to whole bytes
  uint8_t *mask;          // a depth-1 block, none, or the image block itself

  PointerImage() = default;
  PointerImage(const PointerImage &) = delete;
  PointerImage &operator=(const PointerImage &) = delete;
};

// ((width x depth + 7) / 8) x height: the image block's size where the
// depth equals the bits per pixel (depth 1 and 32).
size_t jixGetPointerImageSize(const PointerImage *image);
// The sizes the copies use: the image block from its own layout (bits per
// pixel 1, 8, 16 or 32 for the depth), the mask as a depth-1 block.
size_t jixGetPointerImageBlockSize(const PointerImage *image);
size_t jixGetPointerMaskSize(const PointerImage *image);

// 1, or 0 when memory runs out (the destination then holds no blocks).
int jixCopyPointerImage(const PointerImage *source, PointerImage *destination);
int jixReplacePointerImage(const PointerImage *source, PointerImage *destination);
// A heap array of count copies; null when memory runs out.
PointerImage *jixDuplicatePointerImages(const PointerImage *images, unsigned count);
void jixFreePointerImage(PointerImage *image);
void jixFreePointerImages(PointerImage *images, unsigned count);

// Where the blocks of copies come from: malloc, or a test's stand-in.
extern void *(*jixPointerImageAllocate)(size_t size);

// Cursor-font cursors.
Cursor jixCreateX11Pointer(Display *display, int screen);
Cursor jixCreateNormalPointer(Display *display, int screen);
Cursor jixCreateBusyPointer(Display *display, int screen);
Cursor jixCreateMovePointer(Display *display, int screen);
Cursor jixCreateClickMePointer(Display *display, int screen);
Cursor jixCreateLeftButtonPointer(Display *display, int screen);
Cursor jixCreateMiddleButtonPointer(Display *display, int screen);
Cursor jixCreateRightButtonPointer(Display *display, int screen);
// Bitmap cursors.
Cursor jixCreateInvisiblePointer(Display *display, int screen);
Cursor jixCreateDotPointer(Display *display, int screen);
Cursor jixCreateScreenshotPointer(Display *display, int screen);
Cursor jixCreatePlaybackPointer(Display *display, int screen);
Cursor jixCreatePausePointer(Display *display, int screen);
Cursor jixCreateStopPointer(Display *display, int screen);
Cursor jixCreateNoWayPointer(Display *display, int screen);
Cursor jixCreateRecordPointer(Display *display, int screen);
// Drawn cursors; 0 when too small or memory runs out.
Cursor jixCreateCrosshairPointer(Display *display, int screen, unsigned width, unsigned height);
Cursor jixCreateSquarePointer(Display *display, int screen, unsigned width, unsigned height);

void jixFreePointer(Display *display, Cursor cursor);
// Window 0: the cursor of the active pointer grab.
void jixSetWindowPointer(Display *display, Window window, unsigned device, Cursor cursor);
// Cursor 0 ungrabs; otherwise grabs the pointer with the cursor and
// returns the grab's status.
int jixChangePointer(Display *display, unsigned device, Cursor cursor);

void jixSetX11Pointer(Display *display, int screen, Window window, unsigned device);
void jixSetNormalPointer(Display *display, int screen, Window window, unsigned device);
void jixSetBusyPointer(Display *display, int screen, Window window, unsigned device);
void jixSetInvisiblePointer(Display *display, int screen, Window window, unsigned device);
void jixSetClickMePointer(Display *display, int screen, Window window, unsigned device);
void jixSetPlaybackPointer(Display *display, int screen, Window window, unsigned device);
void jixSetPausePointer(Display *display, int screen, Window window, unsigned device);
void jixSetStopPointer(Display *display, int screen, Window window, unsigned device);
void jixSetNoWayPointer(Display *display, int screen, Window window, unsigned device);
void jixSetDotPointer(Display *display, int screen, Window window, unsigned device);
void jixSetLeftButtonPointer(Display *display, int screen, Window window, unsigned device);
void jixSetMiddleButtonPointer(Display *display, int screen, Window window, unsigned device);
void jixSetRightButtonPointer(Display *display, int screen, Window window, unsigned device);
void jixSetCrosshairPointer(Display *display, int screen, Window window, unsigned device,
                            unsigned width, unsigned height);
void jixSetSquarePointer(Display *display, int screen, Window window, unsigned device,
                         unsigned width, unsigned height);
