// Pixmap functions on real servers: scaled copies across displays, images
// turned into pixmaps, clones, colormap colours for image conversion, and
// the pictures the toolkit shows for inspection.
//
// X errors of these calls are swallowed with ignoreXErrors, so the display
// must run under the toolkit's error handler (XfsOpenDisplay installs it);
// a failure shows as the result 0.
//
// Ownership: pixmaps and windows made here are the caller's, freed with
// XFreePixmap and XDestroyWindow (printXPixmap's windows are left to live).
// GCs and images made on the way are released before return. Main thread
// only (printXPixmap keeps where its next window goes).
#pragma once

#include "Base/error.h"

#include <X11/Xlib.h>

// The pixmap read back, scaled like scaleXImage and put into a new pixmap of
// its depth on the other display, on the screen of `drawable`; 0 when any
// step fails. Factors 1 and 1 give a copy.
Pixmap scaleXPixmap(Display *from, Pixmap pixmap, Display *to, Drawable drawable, double xFactor,
                    double yFactor);
Pixmap xImage2pixmap(XImage *image, Display *display, int screen);
// With width 0 the size and depth are read from the server.
Pixmap cloneXPixmap(Display *display, Pixmap pixmap, unsigned width, unsigned height,
                    unsigned depth);
int isXPixmapDepthSupported(Display *display, int depth);
// The red, green and blue of the first `count` cells (at most 65536), three
// bytes each, for converting images without channel masks.
Error getXColormapRGB24(Display *display, Colormap colormap, uint32_t count, uint8_t *palette);

// An override-redirect window showing the pixmap (one of another depth than
// the root shows its top plane black on white), placed 10 pixels down and right of the previous one
// and again at 10,350 when it would pass the screen. Returns the window, or 0.
Window printXPixmap(Display *display, Pixmap pixmap);
// 64x64 pictures drawn with XCopyPlane of plane 1 through the GC (the logo
// of 64 is 65 wide).
void drawXStopSign(Display *display, Drawable drawable, GC gc, int x, int y);
void drawLogo64(Display *display, Drawable drawable, GC gc, int x, int y);
void drawLogo32(Display *display, Drawable drawable, GC gc, int x, int y);
void drawLogo24(Display *display, Drawable drawable, GC gc, int x, int y);
