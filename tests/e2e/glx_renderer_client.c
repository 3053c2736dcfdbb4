/* A GL client for tests/e2e/test_renderer.py: a window at the given place,
   a context made current on it, the GL strings and the viewport its context
   starts with, an image read back and the window unmapped and mapped again
   while the context is current, then the context destroyed; all of it
   twice, so that the second round runs after the proxy's renderer let go
   of its last context. With "order" after the place: the window filled
   blue by X, cleared red by GL and finished, a green square drawn by X,
   and pixels read back. With "triangles": the window cleared, a few
   shaded triangles drawn and finished, and a checksum of every pixel of
   the window printed. With "leave": a context made current, and the
   client gone without destroying it. With "pattern": a 256 x 256 RGBA
   texture uploaded from a larger image (client row length and skips), a
   white square put in it by a sub-image of RGB rows with alignment 1,
   drawn on a quad texel for pixel and finished; the pixels that differ
   from the expected pattern are counted. With "readback": the back buffer
   cleared and read with a client pack row length and alignment, and read
   again as floats. With "arrays": two triangles drawn from client vertex
   and colour arrays and a checksum printed. With "drawpixels": an image
   drawn from a client unpack layout and a bitmap, and a checksum printed.
   Prints one line per fact. */
#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* A context current on the window, or none. */
static GLXContext makeCurrent(Display *display, XVisualInfo *visual, Window window) {
  GLXContext context = glXCreateContext(display, visual, NULL, True);
  if (context && !glXMakeCurrent(display, window, context)) {
    glXDestroyContext(display, context);
    return NULL;
  }
  return context;
}

/* Lets the context and the display go. */
static int letGo(Display *display, GLXContext context) {
  glXMakeCurrent(display, None, NULL);
  glXDestroyContext(display, context);
  XCloseDisplay(display);
  return 0;
}

/* Finishes, prints a checksum of the window's pixels and how many are not
   black (or, with `againstClear`, not the colour of the first pixel), and
   with `error` the GL error; then lets the context and the display go. */
static int printChecksum(Display *display, Window window, GLXContext context, unsigned width,
                         unsigned height, int againstClear, int error) {
  glFinish();
  XImage *image = XGetImage(display, window, 0, 0, width, height, AllPlanes, ZPixmap);
  if (!image)
    return 6;
  unsigned long sum = 0, coloured = 0;
  unsigned long background = againstClear ? XGetPixel(image, 0, 0) & 0xffffff : 0;
  for (unsigned y = 0; y < height; ++y)
    for (unsigned x = 0; x < width; ++x) {
      unsigned long v = XGetPixel(image, (int)x, (int)y) & 0xffffff;
      sum = sum * 31 + v;
      coloured += v != background;
    }
  printf("checksum %016lx, %lu pixels %s\n", sum, coloured,
         againstClear ? "not the clear colour" : "drawn");
  if (error)
    printf("error %x\n", glGetError());
  XDestroyImage(image);
  return letGo(display, context);
}

static int printDrawn(Display *display, Window window, GLXContext context, unsigned width,
                      unsigned height) {
  return printChecksum(display, window, context, width, height, 0, 1);
}

int main(int argc, char **argv) {
  if (argc != 5 && argc != 6) {
    fprintf(stderr, "usage: %s x y width height [order|triangles|leave|pattern|readback|arrays|drawpixels]\n", argv[0]);
    return 2;
  }
  int x = atoi(argv[1]), y = atoi(argv[2]);
  unsigned width = (unsigned)atoi(argv[3]), height = (unsigned)atoi(argv[4]);
  if (width < 10 || height < 10)
    return 2;
  Display *display = XOpenDisplay(NULL);
  if (!display)
    return 3;
  int screen = DefaultScreen(display);
  int attributes[] = {GLX_RGBA, GLX_DOUBLEBUFFER, GLX_RED_SIZE, 8, None};
  XVisualInfo *visual = glXChooseVisual(display, screen, attributes);
  if (!visual)
    return 4;
  Window root = RootWindow(display, screen);
  XSetWindowAttributes a = {0};
  a.colormap = XCreateColormap(display, root, visual->visual, AllocNone);
  a.override_redirect = True;
  Window window = XCreateWindow(display, root, x, y, width, height, 0, visual->depth, InputOutput,
                                visual->visual, CWColormap | CWOverrideRedirect, &a);
  XMapWindow(display, window);
  XSync(display, False);
  if (argc == 6 && argv[5][0] == 'l') {
    GLXContext context = makeCurrent(display, visual, window);
    if (!context)
      return 5;
    printf("renderer %s\n", (const char *)glGetString(GL_RENDERER));
    return 0;
  }
  if (argc == 6 && strcmp(argv[5], "pattern") == 0) {
    if (width != 256 || height != 256)
      return 2;
    GLXContext context = makeCurrent(display, visual, window);
    if (!context)
      return 5;
    enum { side = 256, rowLength = 260, skipPixels = 2, skipRows = 1, square = 32, at = 100 };
    static unsigned char source[(side + skipRows) * rowLength * 4];
    for (int t = 0; t < side; ++t)
      for (int s = 0; s < side; ++s) {
        unsigned char *texel = source + ((t + skipRows) * rowLength + s + skipPixels) * 4;
        texel[0] = (unsigned char)s;
        texel[1] = (unsigned char)t;
        texel[2] = (unsigned char)(s ^ t);
        texel[3] = 255;
      }
    glDrawBuffer(GL_FRONT);
    glViewport(0, 0, side, side);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    GLuint texture;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, rowLength);
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, skipPixels);
    glPixelStorei(GL_UNPACK_SKIP_ROWS, skipRows);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, side, side, 0, GL_RGBA, GL_UNSIGNED_BYTE, source);
    /* Rows of 3 x 32 = 96 bytes, then one more byte each: alignment 1. */
    static unsigned char white[square * (square * 3 + 1)];
    memset(white, 255, sizeof white);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
    glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexSubImage2D(GL_TEXTURE_2D, 0, at, at, square, square, GL_RGB, GL_UNSIGNED_BYTE, white);
    glEnable(GL_TEXTURE_2D);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, 1, 0, 1, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glBegin(GL_QUADS);
    glTexCoord2f(0, 0);
    glVertex2f(0, 0);
    glTexCoord2f(1, 0);
    glVertex2f(1, 0);
    glTexCoord2f(1, 1);
    glVertex2f(1, 1);
    glTexCoord2f(0, 1);
    glVertex2f(0, 1);
    glEnd();
    glFinish();
    XImage *image = XGetImage(display, window, 0, 0, width, height, AllPlanes, ZPixmap);
    if (!image)
      return 6;
    unsigned long wrong = 0, sum = 0;
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x) {
        int t = side - 1 - y;
        int inSquare = x >= at && x < at + square && t >= at && t < at + square;
        unsigned long expected =
            inSquare ? 0xffffff : ((unsigned long)x << 16) | ((unsigned long)t << 8) | (unsigned long)(x ^ t);
        unsigned long v = XGetPixel(image, x, y) & 0xffffff;
        sum = sum * 31 + v;
        wrong += v != expected;
      }
    printf("checksum %016lx, %lu pixels not the pattern\n", sum, wrong);
    printf("error %x\n", glGetError());
    XDestroyImage(image);
    return letGo(display, context);
  }
  if (argc == 6 && strcmp(argv[5], "readback") == 0) {
    GLXContext context = makeCurrent(display, visual, window);
    if (!context)
      return 5;
    glClearColor(0.2f, 0.4f, 0.6f, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glFinish();
    enum { w = 5, h = 4, rowLength = 7 };
    unsigned char bytes[h * rowLength * 3 + 64];
    memset(bytes, 0xee, sizeof bytes);
    glPixelStorei(GL_PACK_ROW_LENGTH, rowLength);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(2, 3, w, h, GL_RGB, GL_UNSIGNED_BYTE, bytes);
    int clear = 0, untouched = 0;
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < rowLength; ++c) {
        const unsigned char *p = bytes + (r * rowLength + c) * 3;
        if (c < w)
          clear += p[0] == 51 && p[1] == 102 && p[2] == 153;
        else if (r < h - 1)
          untouched += p[0] == 0xee && p[1] == 0xee && p[2] == 0xee;
      }
    printf("pixels of the clear colour %d of %d, gaps untouched %d\n", clear, w * h, untouched);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    GLfloat rgba[2 * 2 * 4] = {0};
    glReadPixels(0, 0, 2, 2, GL_RGBA, GL_FLOAT, rgba);
    printf("floats %.3f %.3f %.3f %.3f, last %.3f\n", rgba[0], rgba[1], rgba[2], rgba[3], rgba[15]);
    printf("error %x\n", glGetError());
    return letGo(display, context);
  }
  if (argc == 6 && strcmp(argv[5], "drawpixels") == 0) {
    GLXContext context = makeCurrent(display, visual, window);
    if (!context)
      return 5;
    glDrawBuffer(GL_FRONT);
    glViewport(0, 0, (GLsizei)width, (GLsizei)height);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, width, 0, height, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    /* 41 x 30 RGB pixels out of rows of 50, alignment 1, 3 rows skipped. */
    enum { w = 41, h = 30, rowLength = 50, skipRows = 3 };
    static unsigned char pixels[(h + skipRows) * rowLength * 3];
    for (unsigned i = 0; i < sizeof pixels; ++i)
      pixels[i] = (unsigned char)(i * 13 + i / 150);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, rowLength);
    glPixelStorei(GL_UNPACK_SKIP_ROWS, skipRows);
    glRasterPos2i(5, 5);
    glDrawPixels(w, h, GL_RGB, GL_UNSIGNED_BYTE, pixels);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
    /* A 19 x 9 bitmap: rows of 3 bytes, lsb first. */
    static unsigned char bits[9 * 3];
    for (unsigned i = 0; i < sizeof bits; ++i)
      bits[i] = (unsigned char)(0xa5 ^ i * 7);
    glPixelStorei(GL_UNPACK_LSB_FIRST, 1);
    glColor3f(1, 1, 0);
    glRasterPos2i(60, 40);
    glBitmap(19, 9, 0, 0, 0, 0, bits);
    glPixelStorei(GL_UNPACK_LSB_FIRST, 0);
    return printDrawn(display, window, context, width, height);
  }
  if (argc == 6 && strcmp(argv[5], "arrays") == 0) {
    GLXContext context = makeCurrent(display, visual, window);
    if (!context)
      return 5;
    glDrawBuffer(GL_FRONT);
    glViewport(0, 0, (GLsizei)width, (GLsizei)height);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    static const GLfloat vertices[] = {-0.9f, -0.9f, 0.9f, -0.8f, 0.0f, 0.9f,
                                       -0.2f, 0.5f,  0.8f, 0.7f,  0.6f, -0.3f};
    static const GLubyte colours[] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255,
                                      255, 255, 0, 255, 0, 255, 255, 255, 255, 0, 255, 255};
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_COLOR_ARRAY);
    glVertexPointer(2, GL_FLOAT, 0, vertices);
    glColorPointer(4, GL_UNSIGNED_BYTE, 0, colours);
    glDrawArrays(GL_TRIANGLES, 0, 6);
    glDisableClientState(GL_COLOR_ARRAY);
    glDisableClientState(GL_VERTEX_ARRAY);
    return printDrawn(display, window, context, width, height);
  }
  if (argc == 6 && argv[5][0] == 't') {
    GLXContext context = makeCurrent(display, visual, window);
    if (!context)
      return 5;
    glDrawBuffer(GL_FRONT);
    glViewport(0, 0, (GLsizei)width, (GLsizei)height);
    glClearColor(0.1f, 0.2f, 0.3f, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glShadeModel(GL_SMOOTH);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(-1, 1, -1, 1, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glBegin(GL_TRIANGLES);
    for (int i = 0; i < 3; ++i) {
      float dx = -0.6f + 0.6f * (float)i;
      glColor3f(1, 0, 0);
      glVertex2f(dx - 0.5f, -0.8f);
      glColor3f(0, 1, 0);
      glVertex2f(dx + 0.5f, -0.6f);
      glColor3ub(0, 0, 255);
      glVertex3f(dx, 0.9f, 0);
    }
    glEnd();
    return printChecksum(display, window, context, width, height, 1, 0);
  }
  if (argc == 6) {
    GC gc = XCreateGC(display, window, 0, NULL);
    XSetForeground(display, gc, 0x0000ff);
    XFillRectangle(display, window, gc, 0, 0, width, height);
    GLXContext context = makeCurrent(display, visual, window);
    if (!context)
      return 5;
    glDrawBuffer(GL_FRONT);
    glClearColor(1, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glFinish();
    XSetForeground(display, gc, 0x00ff00);
    XFillRectangle(display, window, gc, (int)width / 2 - 10, (int)height / 2 - 10, 20, 20);
    XSync(display, False);
    int points[][2] = {{2, 2}, {(int)width - 3, 2}, {(int)width / 2 - 5, (int)height / 2},
                       {(int)width / 2 + 5, (int)height / 2}, {2, (int)height - 3}};
    for (unsigned i = 0; i < sizeof points / sizeof points[0]; ++i) {
      XImage *image = XGetImage(display, window, points[i][0], points[i][1], 1, 1, AllPlanes,
                                ZPixmap);
      printf("pixel %d %d %06lx\n", points[i][0], points[i][1],
             image ? XGetPixel(image, 0, 0) & 0xffffff : 0xdeadUL);
      if (image)
        XDestroyImage(image);
    }
    return letGo(display, context);
  }
  for (int round = 1; round <= 2; ++round) {
    GLXContext context = makeCurrent(display, visual, window);
    if (!context)
      return 5;
    printf("renderer %s\n", (const char *)glGetString(GL_RENDERER));
    printf("vendor %s\n", (const char *)glGetString(GL_VENDOR));
    GLint viewport[4] = {-1, -1, -1, -1};
    glGetIntegerv(GL_VIEWPORT, viewport);
    printf("viewport %d %d %d %d\n", viewport[0], viewport[1], viewport[2], viewport[3]);
    XImage *image = XGetImage(display, window, 0, 0, 10, 10, AllPlanes, ZPixmap);
    printf("image %s\n", image ? "read" : "none");
    if (image)
      XDestroyImage(image);
    XUnmapWindow(display, window);
    XMapWindow(display, window);
    XSync(display, False);
    glXMakeCurrent(display, None, NULL);
    glXDestroyContext(display, context);
    XSync(display, False);
    printf("round %d done\n", round);
    fflush(stdout);
  }
  XCloseDisplay(display);
  return 0;
}
