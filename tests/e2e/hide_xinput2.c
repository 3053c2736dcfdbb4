/* Preloaded into a client run directly on Xvfb, this makes the server's
   XInput look as the proxy offers it: version 1.5 at most, so that tools
   take their XInput 1 paths, and XInput 2 absent (Xvfb cannot be started
   without it). */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <dlfcn.h>

int XIQueryVersion(void *display, int *major, int *minor) {
  (void)display;
  (void)major;
  (void)minor;
  return 1; /* BadRequest: the server has no XInput 2 */
}

XExtensionVersion *XGetExtensionVersion(Display *display, _Xconst char *name) {
  typedef XExtensionVersion *(*Real)(Display *, _Xconst char *);
  Real real = (Real)dlsym(RTLD_NEXT, "XGetExtensionVersion");
  XExtensionVersion *version = real ? real(display, name) : NULL;
  if (version && version != (XExtensionVersion *)NoSuchExtension && version->present &&
      (version->major_version > 1 || (version->major_version == 1 && version->minor_version > 5))) {
    version->major_version = 1;
    version->minor_version = 5;
  }
  return version;
}
