// The upcall table: every call a lower layer makes into a layer above it
// (or beside it), as one record of function pointers. The model, the
// connections, the registry, the request families and the extension
// modules call through it; the process fills it once at start-up
// (installXProxyUpcalls, Proxy/process/xproxy.h), and each unit fixture
// refills it the same way before its test (the process's own exit and
// authorization left out), so a test that replaces an entry leaves nothing
// behind.
//
// Every entry may be null: the caller then does what it does without the
// layers above, as each entry says. The last three are not calls upwards
// but the model's own, which tests replace; null runs the model's own.
//
// Ownership: the table holds only function pointers and a pointer to the
// extension modules' constant table; nothing in it is freed. Main thread
// only.
#pragma once

#include "Base/error.h"
#include "Proxy/wire/records.h"

#include <cstddef>
#include <cstdint>

struct PassiveGrab;
struct XCredentials;
struct XRequestWriter;
struct XExtensionModules;

struct Upcalls {
  // ---- The process ----
  // Ends the process (logging, exit hooks, listeners); null: exit() alone.
  void (*exit)(const char *reason, int code);

  // ---- Access ----
  // A connecting client's authorization: a refusal text, or null to admit
  // it. Null entry: the check is not in place, and every client is
  // refused.
  const char *(*checkClientAuthorization)(XClient *client, const uint8_t *name,
                                          uint16_t nameLength, const uint8_t *data,
                                          uint16_t dataLength);
  // Fills `out` and answers whether the proxy holds credentials of its own
  // for a real server (`fd`: the connection they are for, -1 for one not
  // yet made). Null: none.
  bool (*getServerAuthorization)(const char *host, uint16_t displayNumber, uint16_t family,
                                 int fd, XCredentials *out);
  // Enters the rows of the request families that live above the request
  // layer (the host-access requests) into the dispatch tables, with every
  // reset of the dispatch tables. Null: such requests stay unsupported.
  void (*registerAccessRequests)();
  // Brings the access layer's parts of the display context (the host list,
  // both sides of the authorization) back to their start, with every whole
  // reset of the display context. Null: they stay.
  void (*resetAccess)();
  // A client's connection (its descriptor) is about to close: a display
  // manager's session may end with it. Null: nobody is told.
  void (*clientConnectionClosing)(int fd);

  // ---- Connections ----
  // The response packets kept for reuse go: when a master display closes,
  // at a reset and when the meta screens' root windows are built. Null:
  // they stay until the next reset.
  void (*dropKeptResponsePackets)();
  // The name of a client for log lines. Null: "(NULL)".
  const char *(*clientName)(XClient *client);
  // Room for requests of the proxy's own on a client's first server
  // connection, behind what the client sent there; false when it has none.
  // Null: none of a client's connections carries the proxy's requests.
  bool (*clientRequestWriter)(XClient *client, XRequestWriter *writer);
  // Writes out what is queued on a client's server connections, or also
  // waits until the servers have handled it; the first error. Null:
  // nothing is written or awaited.
  Error (*flushClientRequests)(XClient *client);
  Error (*syncClientRequests)(XClient *client);

  // ---- The request families ----
  // A viewable window's visibility changed by a request of `requester`
  // (null: no client's): the clients that selected VisibilityChange on it
  // are told. Null: nobody is.
  void (*visibilityChanged)(XWindow *window, XClient *requester);
  // Moves a client window to root coordinates on every head, for
  // keep-windows-visible. Null: the window stays.
  void (*moveWindow)(XClient *client, XWindow *window, int32_t x, int32_t y);
  // Moves the one logical pointer to a point of a meta screen (grabs and
  // focus follow to another head). Null: the pointer stays.
  void (*movePointer)(XClient *client, XScreen *screen, int32_t x, int32_t y, bool noSimulation);
  // One step of pointer tracking: asks the server where the pointer is.
  // Null: no step is taken.
  void (*trackPointer)();
  // What a window or pixmap gives the records made on it: its meta screen,
  // depth and visual (none for a pixmap of another depth than its
  // drawable's); false for any other id. Null: false for every id.
  bool (*drawableFacts)(uint32_t drawable, XScreen **screen, uint32_t *depth, XVisual **visual);
  // The pointer went from a point of one head to a point of another head
  // on another server screen (meta-screen coordinates, `state` the
  // device's): the windows it left are told as one server tells them.
  // Null: they are told nothing.
  void (*pointerLeftServerScreen)(XHead *from, int32_t fromX, int32_t fromY, XHead *to, int32_t x,
                                  int32_t y, uint16_t state);
  // A passive grab whose confine-to window went is about to be dropped:
  // its copies on the servers go too. Null: they stay.
  void (*passiveGrabDropped)(XClient *client, const PassiveGrab *grab);
  // A departing client's grabs end in the model and on the servers (when
  // `kept`, its server connection stays). Null: they stay.
  void (*removeClientGrabs)(XClient *client, bool kept);
  // An input extension device event (its key, button, motion and
  // proximity events have the core key event's layout, the device id in
  // the last byte) into the client's view as the core event of `coreType`
  // would be: meta-screen root and coordinates, the client's windows and
  // time; false when it is to be dropped. Null: every one is dropped.
  bool (*deviceEvent2client)(uint8_t *event, uint8_t coreType, XServer *server);

  // ---- The extension modules ----
  // The modules built and their steps of building the offered set
  // (Proxy/registry/xext.h). Null: no extension is offered.
  const XExtensionModules *extensionModules;
  // RENDER as the proxy offers it, for the cursor copies on the heads and
  // the check after a failed creation: its major opcode (0 while it is not
  // offered) and a proxy picture format's id on a head (an id that names
  // no proxy format unchanged). Null: RENDER is not offered.
  uint8_t (*renderMajorOpcode)();
  uint32_t (*pictureFormat2server)(uint32_t format, const XHead *head);
  // The id of the image buffer a DOUBLE-BUFFER back buffer is drawn into
  // where its server emulates double buffering by Multi-Buffering (the
  // client's view of it); 0 for an id that names no back buffer. Null:
  // back buffers are translated like any drawable.
  uint32_t (*emulatedBackBuffer)(uint32_t drawable);
  // A client pixmap's size and depth, for the records the extensions make
  // on pixmaps; false for an id that names none. Null: none is known.
  bool (*getXPixmapGeometry)(uint32_t pixmap, uint16_t *width, uint16_t *height, uint16_t *depth);
  // An XVideo port of the client's view on a head (the ports of one head
  // of each meta screen stand for the matching ports of the others); a port
  // that no offered adaptor owns unchanged. Null: XVideo is not offered.
  uint32_t (*videoPort2server)(uint32_t port, const XHead *head);
  // MIT-SHM's way for an image to a head: through a segment of the
  // proxy's own when the head's server shares memory with the proxy,
  // MIT-SHM is offered and the image has at least the minimum size; false
  // when the caller must send it otherwise. `forEveryHead`: the same bytes,
  // unchanged until the request is done, go to the other heads too. Null:
  // never.
  bool (*shmPutImage)(XClient *client, const XHead *head, uint32_t drawable, uint32_t gc,
                      int16_t x, int16_t y, uint16_t width, uint16_t height, uint8_t depth,
                      uint8_t format, const uint8_t *data, size_t size, bool forEveryHead);
  // The core's image sender: an image to one head through the client's
  // server connection, as PutImage requests the server takes or through
  // MIT-SHM; false when it could not be written. Null: never.
  bool (*sendXImage)(ServerConnection *connection, const XHead *head, uint32_t drawable,
                     uint32_t gc, const struct _XImage *image, int16_t x, int16_t y);
  // A departing client: the extension modules let go of what they keep for
  // it, and (when `kept`, its server connection stays) undo on the server
  // what its connection's end would have undone. Null: nothing is kept.
  void (*extensionClientGone)(XClient *client, bool kept);
  // The in-proxy GL renderer keeps a head's X and GL streams in order (on
  // the head's renderer connection, which only heads that render GL in the
  // proxy have): after a MapWindow or UnmapWindow of a window (its id on
  // the head) went to the head, its client's requests are carried out
  // first when a tag already used draws into it; before a GetImage goes to
  // the head every tag's rendering is finished, and after it every
  // client's requests are carried out. Null: no head renders GL.
  void (*rendererCheckForXSync)(void *connection, uint32_t window);
  void (*rendererSyncGL)(void *connection);
  void (*rendererSyncX)();
  // A refused creation's undo: an extension object's copy on one head freed
  // through the head's master display; false for a type it does not make.
  bool (*destroyExtensionCopy)(uint32_t id, uint32_t type, XHead *head);

  // ---- Replaced by tests: null runs the model's own ----
  // The pause before a head pans at a pushed edge.
  void (*pauseAtEdge)();
  // Where the server puts the pointer on a head's server.
  bool (*realPointerOf)(XHead *head, uint32_t *root, int32_t *x, int32_t *y);
  // Prepares the resource slot of a new client.
  bool (*initClientResources)(uint32_t number);
};

extern Upcalls upcalls;

// A client's name for log lines through the table; "(NULL)" without it.
inline const char *describeClientForLog(XClient *client) {
  return upcalls.clientName ? upcalls.clientName(client) : "(NULL)";
}

// The renderer's ordering around a GetImage to a head: before the request
// goes (`before`) and after it was queued. Heads that forward GL need none.
inline void syncRendererForGetImage(void *connection, bool before) {
  if (!connection)
    return;
  if (before && upcalls.rendererSyncGL)
    upcalls.rendererSyncGL(connection);
  else if (!before && upcalls.rendererSyncX)
    upcalls.rendererSyncX();
}
