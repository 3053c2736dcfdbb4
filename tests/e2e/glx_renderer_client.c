/* A GL client for tests/e2e/test_renderer.py: a window at the given place,
   a context made current on it, the GL strings and the viewport its context
   starts with, an image read back and the window unmapped and mapped again
   while the context is current, then the context destroyed; all of it
   twice, so that the second round runs after the proxy's renderer let go
   of its last context. Prints one line per fact. */
#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s x y width height\n", argv[0]);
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
  for (int round = 1; round <= 2; ++round) {
    GLXContext context = glXCreateContext(display, visual, NULL, True);
    if (!context || !glXMakeCurrent(display, window, context))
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
