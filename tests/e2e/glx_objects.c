/* An indirect GL client for the GLX tests: a context made current on a
 * window (placed across the heads' seam by the proxy's tests), released,
 * made current on a GLX pixmap and on a pbuffer, then everything destroyed.
 * Each step is printed; any X or GLX error fails the program (exit 1). */
#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>

static int errors;

static int onError(Display *display, XErrorEvent *event) {
  char text[128];
  XGetErrorText(display, event->error_code, text, sizeof text);
  fprintf(stderr, "X error %s (request %d.%d)\n", text, event->request_code, event->minor_code);
  errors++;
  return 0;
}

static void step(Display *display, const char *what, int ok) {
  XSync(display, False);
  printf("%s %s\n", what, ok && !errors ? "ok" : "failed");
  if (!ok || errors)
    exit(1);
}

int main(void) {
  Display *display = XOpenDisplay(NULL);
  if (!display)
    return 2;
  XSetErrorHandler(onError);
  int screen = DefaultScreen(display);
  static const int attributes[] = {GLX_RGBA, GLX_DOUBLEBUFFER, GLX_RED_SIZE, 8, GLX_DEPTH_SIZE, 16,
                                   GLX_X_RENDERABLE, True, GLX_DRAWABLE_TYPE,
                                   GLX_WINDOW_BIT | GLX_PIXMAP_BIT | GLX_PBUFFER_BIT, None};
  int count = 0;
  GLXFBConfig *configs = glXChooseFBConfig(display, screen, attributes + 2, &count);
  step(display, "fbconfig", configs && count > 0);
  GLXFBConfig config = configs[0];
  XVisualInfo *visual = glXGetVisualFromFBConfig(display, config);
  step(display, "visual", visual != NULL);
  Window root = RootWindow(display, screen);
  XSetWindowAttributes wa = {0};
  wa.colormap = XCreateColormap(display, root, visual->visual, AllocNone);
  Window window = XCreateWindow(display, root, 900, 100, 300, 200, 0, visual->depth, InputOutput,
                                visual->visual, CWColormap, &wa);
  XMapWindow(display, window);
  GLXContext context = glXCreateNewContext(display, config, GLX_RGBA_TYPE, NULL, False);
  step(display, "context", context != NULL);
  step(display, "current on the window", glXMakeCurrent(display, window, context));
  glClear(GL_COLOR_BUFFER_BIT);
  glXSwapBuffers(display, window);
  step(display, "released", glXMakeCurrent(display, None, NULL));
  Pixmap pixmap = XCreatePixmap(display, root, 64, 64, visual->depth);
  GLXPixmap glxPixmap = glXCreateGLXPixmap(display, visual, pixmap);
  step(display, "current on the GLX pixmap", glXMakeCurrent(display, glxPixmap, context));
  static const int pbufferAttributes[] = {GLX_PBUFFER_WIDTH, 32, GLX_PBUFFER_HEIGHT, 32, None};
  GLXPbuffer pbuffer = glXCreatePbuffer(display, config, pbufferAttributes);
  step(display, "current on the pbuffer", glXMakeContextCurrent(display, pbuffer, pbuffer, context));
  step(display, "released again", glXMakeContextCurrent(display, None, None, NULL));
  glXDestroyPbuffer(display, pbuffer);
  glXDestroyGLXPixmap(display, glxPixmap);
  glXDestroyContext(display, context);
  XFreePixmap(display, pixmap);
  XDestroyWindow(display, window);
  step(display, "destroyed", 1);
  XFree(visual);
  XFree(configs);
  XCloseDisplay(display);
  return 0;
}
