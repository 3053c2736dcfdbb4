/* One workload of the benchmark against one display, timed on the monotonic
 * clock: prints "<operations> <seconds>" on standard output. The driver
 * (scripts/bench) runs it directly against the real server and through the
 * proxy, interleaved, and reports the ratios.
 *
 *   xbench DISPLAY roundtrip N        N GetInputFocus, each waited for
 *   xbench DISPLAY queryext N         N QueryExtension sent at once, then read
 *   xbench DISPLAY getprop N ATOM     N GetProperty of ATOM on screen 0's root, pipelined
 *   xbench DISPLAY bigprop N ATOM     N GetProperty of ATOM, each waited for
 *   xbench DISPLAY connect N          N connect + set-up + disconnect
 *   xbench DISPLAY mapwindow N        N MapWindow of children of a mapped window,
 *                                     sent without waiting, then one round trip
 *   xbench DISPLAY destroywindow N    N DestroyWindow of such children, mapped, the
 *                                     same way
 *   xbench DISPLAY glyphcursor N      N CreateGlyphCursor + FreeCursor, the same way
 *   xbench DISPLAY changeattrs N      N ChangeWindowAttributes of one window
 *                                     (background, and an event mask of exposure
 *                                     and structure events), the same way
 *   xbench DISPLAY changemasks N      the same, the event mask taking and giving up
 *                                     ButtonPress each time
 *   xbench DISPLAY idle N             opens N connections, prints "ready", holds
 *                                     them until standard input ends
 *   xbench DISPLAY setprop ATOMNAME BYTES
 *                                     puts a property of BYTES bytes on screen 0's
 *                                     root and prints its atom (run directly)
 */
#include <xcb/xcb.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static xcb_connection_t *open_display(const char *name, xcb_window_t *root) {
  int screen = 0;
  xcb_connection_t *c = xcb_connect(name, &screen);
  if (xcb_connection_has_error(c)) {
    fprintf(stderr, "xbench: cannot open %s\n", name);
    exit(1);
  }
  if (root)
    *root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  return c;
}

static void need_reply(void *reply, const char *what) {
  if (!reply) {
    fprintf(stderr, "xbench: no reply to %s\n", what);
    exit(1);
  }
  free(reply);
}

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: xbench DISPLAY WORKLOAD N [ATOM]\n");
    return 2;
  }
  const char *display = argv[1], *workload = argv[2];
  long n = atol(argv[3]);
  xcb_window_t root = 0;

  if (strcmp(workload, "setprop") == 0) {
    if (argc < 5)
      return 2;
    xcb_connection_t *c = open_display(display, &root);
    xcb_intern_atom_reply_t *a =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, (uint16_t)strlen(argv[3]), argv[3]), NULL);
    if (!a)
      return 1;
    long bytes = atol(argv[4]);
    char *data = malloc((size_t)bytes);
    for (long i = 0; i < bytes; ++i)
      data[i] = (char)('a' + i % 26);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, a->atom, XCB_ATOM_STRING, 8,
                        (uint32_t)bytes, data);
    need_reply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), NULL), "GetInputFocus");
    printf("%u\n", a->atom);
    free(a);
    free(data);
    xcb_disconnect(c);
    return 0;
  }

  if (strcmp(workload, "connect") == 0) {
    double start = now();
    for (long i = 0; i < n; ++i) {
      xcb_connection_t *c = open_display(display, NULL);
      xcb_disconnect(c);
    }
    printf("%ld %.6f\n", n, now() - start);
    return 0;
  }

  if (strcmp(workload, "idle") == 0) {
    xcb_connection_t **cs = calloc((size_t)n, sizeof *cs);
    for (long i = 0; i < n; ++i) {
      cs[i] = open_display(display, NULL);
      need_reply(xcb_get_input_focus_reply(cs[i], xcb_get_input_focus(cs[i]), NULL),
                 "GetInputFocus");
    }
    printf("ready\n");
    fflush(stdout);
    char buffer[64];
    while (read(0, buffer, sizeof buffer) > 0) {
    }
    for (long i = 0; i < n; ++i)
      xcb_disconnect(cs[i]);
    return 0;
  }

  xcb_connection_t *c = open_display(display, &root);
  xcb_atom_t atom = argc > 4 ? (xcb_atom_t)strtoul(argv[4], NULL, 0) : XCB_ATOM_WM_NAME;
  /* One round trip first, so that set-up costs stay out of the figures. */
  need_reply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), NULL), "GetInputFocus");
  double start = now();
  if (strcmp(workload, "roundtrip") == 0) {
    for (long i = 0; i < n; ++i)
      need_reply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), NULL), "GetInputFocus");
  } else if (strcmp(workload, "queryext") == 0) {
    xcb_query_extension_cookie_t *k = malloc((size_t)n * sizeof *k);
    for (long i = 0; i < n; ++i)
      k[i] = xcb_query_extension(c, 11, "BIG-REQUESTS");
    for (long i = 0; i < n; ++i)
      need_reply(xcb_query_extension_reply(c, k[i], NULL), "QueryExtension");
    free(k);
  } else if (strcmp(workload, "getprop") == 0) {
    xcb_get_property_cookie_t *k = malloc((size_t)n * sizeof *k);
    for (long i = 0; i < n; ++i)
      k[i] = xcb_get_property(c, 0, root, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20);
    for (long i = 0; i < n; ++i)
      need_reply(xcb_get_property_reply(c, k[i], NULL), "GetProperty");
    free(k);
  } else if (strcmp(workload, "bigprop") == 0) {
    for (long i = 0; i < n; ++i)
      need_reply(xcb_get_property_reply(
                     c, xcb_get_property(c, 0, root, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20),
                     NULL),
                 "GetProperty");
  } else if (strcmp(workload, "mapwindow") == 0 || strcmp(workload, "destroywindow") == 0 ||
             strcmp(workload, "changeattrs") == 0 || strcmp(workload, "changemasks") == 0) {
    /* The windows are made before the clock starts. */
    xcb_window_t parent = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, parent, root, 0, 0, 200, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, NULL);
    xcb_map_window(c, parent);
    long windows = workload[0] == 'c' ? 1 : n;
    xcb_window_t *w = malloc((size_t)windows * sizeof *w);
    for (long i = 0; i < windows; ++i) {
      w[i] = xcb_generate_id(c);
      xcb_create_window(c, XCB_COPY_FROM_PARENT, w[i], parent, (int16_t)(i % 190),
                        (int16_t)(i / 190 % 190), 4, 4, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                        XCB_COPY_FROM_PARENT, 0, NULL);
    }
    if (workload[0] == 'd')
      xcb_map_subwindows(c, parent);
    need_reply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), NULL), "GetInputFocus");
    start = now();
    for (long i = 0; i < n; ++i) {
      if (workload[0] == 'm') {
        xcb_map_window(c, w[i]);
      } else if (workload[0] == 'd') {
        xcb_destroy_window(c, w[i]);
      } else {
        uint32_t other = workload[6] == 'm' ? XCB_EVENT_MASK_BUTTON_PRESS
                                            : XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        uint32_t values[2] = {(uint32_t)i & 0xffffff,
                              XCB_EVENT_MASK_EXPOSURE | (i % 2 ? 0 : other)};
        xcb_change_window_attributes(c, w[0], XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
      }
    }
    need_reply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), NULL), "GetInputFocus");
    free(w);
  } else if (strcmp(workload, "glyphcursor") == 0) {
    xcb_font_t font = xcb_generate_id(c);
    xcb_open_font(c, font, 6, "cursor");
    need_reply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), NULL), "GetInputFocus");
    start = now();
    for (long i = 0; i < n; ++i) {
      xcb_cursor_t cursor = xcb_generate_id(c);
      uint16_t shape = (uint16_t)(2 * (i % 77));
      xcb_create_glyph_cursor(c, cursor, font, font, shape, shape + 1, 0, 0, 0, 0xffff, 0xffff,
                              0xffff);
      xcb_free_cursor(c, cursor);
    }
    need_reply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), NULL), "GetInputFocus");
  } else {
    fprintf(stderr, "xbench: unknown workload %s\n", workload);
    return 2;
  }
  printf("%ld %.6f\n", n, now() - start);
  xcb_disconnect(c);
  return 0;
}
