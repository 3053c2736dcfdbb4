/* Preloaded into a client run directly on Xvfb, this makes the extensions
   named in ZELVO_HIDE_EXTENSIONS (comma-separated) look absent to it, so
   that it takes the same paths as the same client through the proxy, which
   does not offer them: the X library's and xcb's extension queries answer
   "not present" for them. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

typedef struct _XDisplay Display;
typedef struct xcb_connection_t xcb_connection_t;
typedef struct {
  const char *name;
  int global_id;
} xcb_extension_t;
/* xcb_query_extension_reply_t: a reply header, then present and the codes. */
typedef struct {
  unsigned char response_type, pad0;
  unsigned short sequence;
  unsigned int length;
  unsigned char present, major_opcode, first_event, first_error;
} query_extension_reply;

static int isHidden(const char *name) {
  const char *list = getenv("ZELVO_HIDE_EXTENSIONS");
  if (!list || !name)
    return 0;
  size_t length = strlen(name);
  for (const char *p = list; *p;) {
    const char *comma = strchr(p, ',');
    size_t n = comma ? (size_t)(comma - p) : strlen(p);
    if (n == length && strncmp(p, name, n) == 0)
      return 1;
    if (!comma)
      break;
    p = comma + 1;
  }
  return 0;
}

int XQueryExtension(Display *display, const char *name, int *major, int *event, int *error) {
  int (*real)(Display *, const char *, int *, int *, int *) =
      (int (*)(Display *, const char *, int *, int *, int *))dlsym(RTLD_NEXT, "XQueryExtension");
  if (isHidden(name) || !real) {
    *major = *event = *error = 0;
    return 0;
  }
  return real(display, name, major, event, error);
}

const query_extension_reply *xcb_get_extension_data(xcb_connection_t *c, xcb_extension_t *extension) {
  static const query_extension_reply absent;
  const query_extension_reply *(*real)(xcb_connection_t *, xcb_extension_t *) =
      (const query_extension_reply *(*)(xcb_connection_t *, xcb_extension_t *))dlsym(
          RTLD_NEXT, "xcb_get_extension_data");
  if ((extension && isHidden(extension->name)) || !real)
    return &absent;
  return real(c, extension);
}
