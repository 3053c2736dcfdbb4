/* Preloaded into the proxy, this leaves XTEST out of the real server's
   extension list (its name is lowercased in place, so the list frees as
   it was made), while the server still answers queries for it: the proxy
   then offers XTEST through the remote-control library, which finds the
   server's XTEST by query. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>

typedef struct _XDisplay Display;

char **XListExtensions(Display *display, int *count) {
  char **(*real)(Display *, int *) = (char **(*)(Display *, int *))dlsym(RTLD_NEXT, "XListExtensions");
  char **names = real ? real(display, count) : 0;
  for (int i = 0; names && i < *count; ++i)
    if (names[i] && strcmp(names[i], "XTEST") == 0)
      memcpy(names[i], "xtest", 5);
  return names;
}
