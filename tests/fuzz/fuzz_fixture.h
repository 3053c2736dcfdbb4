// What every fuzz target drives: one client of a server with two heads on
// one meta screen of two visuals (TrueColor 24, PseudoColor 8), with its
// root window and default colormap, on socketpairs, a scripted fake server
// at the far end of its server connection (ScriptedServer of the unit
// tests), and the proxy's own decoders in between. The server offers
// BIG-REQUESTS, XC-MISC, XKEYBOARD and XTEST at the codes below, RENDER
// from a scripted list of formats, XInputExtension from a server of
// version 2.4, MIT-SHM with a segment the client has attached and XVideo
// with an adaptor on each head, beside the extensions offerFuzzedExtensions names, and the
// proxy XINERAMA, so the extensions' rows are dispatched as on a real run.
// The fuzz input chooses the client's byte order, the requests and what the
// server answers; every byte the client gets is checked to be framed as
// the protocol frames it (ClientStream), and the first broken frame ends
// the run as a crash does.
//
// The targets write their own seed inputs from the same facts
// (writeFuzzSeedsIfAsked).
//
// Ownership: one FuzzSession per input, made and ended by the target; the
// heads, the visuals, the extension records and the display context's
// tables live for the whole run, the root window and colormap records for
// one session. Main thread only, like the proxy.
#pragma once

#include "../unit/access_fixture.h"
#include "../unit/heads_fixture.h"
#include "../unit/render_fixture.h"
#include "../unit/scripted_xserver.h"
#include "../unit/serverconn_fixture.h"
#include "../unit/visual_fixture.h"

#include "Base/logging.h"
#include "Base/orders.h"
#include "Proxy/connections/clients.h"
#include "Proxy/connections/clientio.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/colormap.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xvisual.h"
#include "Proxy/process/xproxy.h"
#include "Proxy/registry/xext.h"
#include "Proxy/requests/requests.h"
#include "Proxy/wire/byteswap.h"
#include "Proxy/wire/xprotocol.h"
#include "Xext/render.h"
#include "Xext/xinput.h"
#include "Xext/shm.h"
#include "Xext/xvideo.h"

#include <X11/extensions/Xvlib.h>
#include <sys/shm.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <X11/X.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The extensions of the scripted server: name, major, first event, first
// error. XINERAMA, the proxy's own, takes a free major.
struct FuzzExtension {
  const char *name;
  int major, firstEvent, firstError;
};
inline constexpr FuzzExtension fuzzExtensions[] = {
    {"BIG-REQUESTS", 133, 0, 0},
    {"XC-MISC", 136, 0, 0},
    {"XKEYBOARD", 135, 85, 137},
    {"XTEST", 132, 0, 0},
};

inline char **listFuzzExtensions(Word, int *count) {
  static const char *names[] = {fuzzExtensions[0].name, fuzzExtensions[1].name, fuzzExtensions[2].name,
                                fuzzExtensions[3].name};
  *count = 4;
  return const_cast<char **>(names);
}
inline void freeFuzzExtensions(Word, char **) {}
inline bool fuzzExtensionCodes(Word, const char *name, int *major, int *event, int *error) {
  for (const FuzzExtension &e : fuzzExtensions)
    if (strcmp(e.name, name) == 0) {
      *major = e.major;
      *event = e.firstEvent;
      *error = e.firstError;
      return true;
    }
  return false;
}
inline const char *fuzzDisplayName(Word) { return ":fuzz"; }

struct FuzzDisplay {
  Heads heads{0x1fffff, 2};
  // The master display, on a scripted X server of its own: the server is
  // online, so what the proxy composes waits for a round trip behind the
  // server's answers, and what the proxy asks the master display itself
  // (the pointer, syncs) is answered.
  ScriptedXServer masterServer{{}};
  struct _XDisplay *masterDisplay = nullptr;
  XVisual visuals[2] = {makeXVisual(0x22, TrueColor, 24, 0xff0000, 0xff00, 0xff),
                        makeXVisual(0x23, PseudoColor, 8)};
  // The heads' own: the TrueColor one under the ids the server's RENDER
  // formats name (twoScreenVisuals).
  XVisual headVisuals[2][2] = {{visuals[0], visuals[1]}, {visuals[0], visuals[1]}};
};

// Extensions the fuzzed requests reach beside the core and the scripted
// server's list, under the codes Xvfb gives them: SHAPE, SYNC,
// DOUBLE-BUFFER (its error after RENDER's five, 150-154, so that no two
// extensions share a code), the Generic Event Extension and
// MIT-SCREEN-SAVER; and under codes of the fuzzer's own those Xvfb lacks:
// DPMS, FBPM, SCREEN-SAVER, SUN_ALLPLANES, XpExtension, XIE and
// Multi-Buffering. The server's versions are not asked.
constexpr uint8_t fuzzMultiBufferingMajor = 156;
inline void offerFuzzedExtensions() {
  if (upcalls.extensionModules && upcalls.extensionModules->registerResourceTypes)
    upcalls.extensionModules->registerResourceTypes();
  initXExtension("SHAPE", 0, 129, 64, 0);
  initXExtension("SYNC", 0, 134, 83, 134);
  initXExtension("DOUBLE-BUFFER", 0, 145, 0, 155);
  initXExtension("Generic Event Extension", 0, 128, 0, 0);
  initXExtension("MIT-SCREEN-SAVER", 0, 143, 92, 0);
  initXExtension("DPMS", 0, 150, 0, 0);
  initXExtension("FBPM", 0, 151, 0, 0);
  initXExtension("SCREEN-SAVER", 0, 152, 100, 0);
  initXExtension("SUN_ALLPLANES", 0, 153, 0, 0);
  initXExtension("XpExtension", 0, 154, 110, 180);
  initXExtension("XIE", 0, 155, 112, 190);
  initXExtension("Multi-Buffering", 0, fuzzMultiBufferingMajor, 120, 210);
}

// The multimedia extension reads its profiles when the registry starts it:
// a file of the fuzzer's own, with a sink that takes everything and one
// that drops it, there until then. The profiles are read once per process.
struct FuzzProfiles {
  char path[40] = "/tmp/zelvo-fuzz-profiles-XXXXXX";
  FuzzProfiles() {
    int fd = mkstemp(path);
    if (fd < 0)
      return;
    static const char text[] = "Name=null VLNwritePath=/dev/null\nName=off VLNwriteOff=1\n";
    if (write(fd, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1))
      setenv("FENVOX_PROFILES", path, 1);
    close(fd);
  }
  ~FuzzProfiles() { unlink(path); }
};

// Run once: the order table, the upcall table (the run's own exit left
// out), the tables, host access alone, the screen, the extensions, and a
// quiet log unless ZELVO_FUZZ_LOG is set.
inline FuzzDisplay &fuzzDisplay() {
  static FuzzDisplay *display = [] {
    if (!getenv("ZELVO_FUZZ_LOG"))
      logHook = [](LogType *, const char *, int, const char *) {};
    initOrders();
    installXProxyUpcalls();
    upcalls.exit = nullptr;
    upcalls.pauseAtEdge = [] {}; // no 200 ms sleep at a head's edge
    resetDisplayContext();
    useHostAccessAlone();
    auto *d = new FuzzDisplay;
    if (!d->masterServer.start() || !(d->masterDisplay = XOpenDisplay(d->masterServer.name.c_str()))) {
      fprintf(stderr, "fuzz: no master display\n");
      abort();
    }
    d->heads.serverRecord.masterDisplay = d->masterDisplay;
    XScreen &screen = d->heads.screen;
    screen.rect = {0, 0, 2048, 768};
    screen.visuals = d->visuals;
    screen.visualCount = 2;
    screen.rootVisual = &d->visuals[0];
    screen.blackPixel = 0;
    screen.whitePixel = 0xffffff;
    for (uint32_t k = 0; k < 2; ++k) {
      XHead &head = d->heads.heads[k];
      head.logicalRect = {static_cast<int32_t>(1024 * k), 0, 1024, 768};
      head.serverRect = {0, 0, 1024, 768};
      head.width = 1024;
      head.height = 768;
      head.serverScreen = k;
      d->headVisuals[k][0].id = twoScreenVisuals[k];
      d->headVisuals[k][1].id = twoScreenVisuals[k] + 2;
      head.headVisuals = d->headVisuals[k];
      head.headVisualCount = 2;
    }
    displayContext->screenCount = 1;
    displayContext->pixmapFormats[0] = {1, 1, 32};
    displayContext->pixmapFormats[1] = {8, 8, 32};
    displayContext->pixmapFormats[2] = {24, 32, 32};
    displayContext->pixmapFormatCount = 3;
    displayContext->minKeycode = 8;
    displayContext->maxKeycode = 255;
    displayContext->keycodeCount = 248;
    displayContext->pointerHead = &d->heads.heads[0];
    displayContext->focusHead = &d->heads.heads[0];
    displayContext->focusWindow = PointerRoot;
    static const XExtensionSource source = {listFuzzExtensions, freeFuzzExtensions, fuzzExtensionCodes,
                                            fuzzDisplayName, 0};
    // Xvfb's majors first, then the scripted server's and what the proxy
    // offers of its own under the majors left free.
    offerFuzzedExtensions();
    setXExtensionSource(&source);
    FuzzProfiles profiles;
    if (Error e = xeInitExtensions()) {
      fprintf(stderr, "fuzz: no extensions: %s\n", e);
      abort();
    }
    return d;
  }();
  return *display;
}
inline Heads &fuzzHeads() { return fuzzDisplay().heads; }
// What requests name: the root window and its default colormap, and the
// codes of an extension as the registry gave them (XINERAMA's the proxy
// chose).
inline uint32_t fuzzRoot() { return fuzzHeads().screen.rootWindow; }
inline uint32_t fuzzDefaultColormap() { return fuzzHeads().screen.defaultColormap; }
inline const XExtensionRecord &fuzzExtension(const char *name) {
  fuzzDisplay();
  const XExtensionRecord *record = xeFindExtension(name);
  if (!record)
    abort();
  return *record;
}

// The client's side of its connection, unit by unit: a reply and a
// GenericEvent as long as their length fields say, every other unit 32
// bytes; sequence numbers never going back nor past the client's last
// request (a KeymapNotify has none); and, once the proxy has nothing left to
// write, no unit half sent. A broken frame is reported and ends the run.
struct ClientStream {
  bool swapped = false;
  Bytes pending;
  bool sequenced = false;
  uint16_t last = 0;

  uint32_t word(const uint8_t *p) const {
    uint32_t v = loadField<uint32_t>(p);
    return swapped ? __builtin_bswap32(v) : v;
  }
  uint16_t half(const uint8_t *p) const {
    uint16_t v = loadField<uint16_t>(p);
    return swapped ? __builtin_bswap16(v) : v;
  }
  [[noreturn]] void broken(const char *what, const uint8_t *unit) const {
    fprintf(stderr, "fuzz: broken frame for the client: %s (unit type %u, sequence %u, after %u)\n", what,
            unit[0], half(unit + xproto::Event::sequence), last);
    abort();
  }
  void take(const uint8_t *data, size_t size, uint32_t requestCount) {
    pending.insert(pending.end(), data, data + size);
    size_t at = 0;
    while (pending.size() - at >= xproto::Reply::size) {
      const uint8_t *unit = pending.data() + at;
      uint8_t type = xEventCode(unit[0]);
      uint64_t length = xproto::Reply::size;
      if (unit[0] == X_Reply || type == xGenericEventType)
        length += 4ull * word(unit + xproto::Reply::length);
      if (pending.size() - at < length)
        break;
      if (getenv("ZELVO_FUZZ_UNITS"))
        fprintf(stderr, "unit %u.%u seq %u len %llu (requests %u)\n", unit[0], unit[1],
                half(unit + 2), static_cast<unsigned long long>(length), requestCount);
      if (type != KeymapNotify) {
        uint16_t sequence = half(unit + xproto::Reply::sequence);
        if (sequenced && static_cast<int16_t>(sequence - last) < 0)
          broken("sequence number goes back", unit);
        if (static_cast<int16_t>(static_cast<uint16_t>(requestCount) - sequence) < 0)
          broken("sequence number of no request yet", unit);
        last = sequence;
        sequenced = true;
      }
      at += length;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(at));
  }
  // The proxy wrote all it had: whole units only.
  void settled() const {
    if (!pending.empty())
      broken("a unit longer than what was sent", pending.data());
  }
};

// A request in the client's order built from its row: the fields given
// (offset, value, size), then `tail` padded to 4 bytes; `major` 0 for a
// core request, else the extension's major with the row's opcode second
// (`module` names the extension's description, for its swap format).
struct FuzzField {
  uint16_t at;
  uint32_t value;
  uint8_t size = 4;
};
inline Bytes fuzzRequest(const XProtocolRequest &row, uint8_t major, std::initializer_list<FuzzField> fields,
                         const std::string &tail = "", bool swapped = false, const char *module = "xproto") {
  Bytes r(row.fixedSize, 0);
  r[0] = major ? major : row.opcode;
  if (major)
    r[1] = row.opcode;
  for (const FuzzField &f : fields) {
    if (f.at + f.size > r.size())
      r.resize(f.at + f.size, 0);
    if (f.size == 1)
      r[f.at] = static_cast<uint8_t>(f.value);
    else if (f.size == 2)
      storeField<uint16_t>(r.data() + f.at, static_cast<uint16_t>(f.value));
    else
      storeField<uint32_t>(r.data() + f.at, f.value);
  }
  r.insert(r.end(), tail.begin(), tail.end());
  r.resize((r.size() + 3) & ~size_t{3}, 0);
  storeField<uint16_t>(r.data() + 2, static_cast<uint16_t>(r.size() / 4));
  if (swapped)
    if (const char *format = getXRequestSwapFormat(&row, module))
      swapf(format, r.data(), r.data() + r.size());
  return r;
}

// The client's own objects every session starts with, at these ids, clear
// of the low ones the hand-written seeds make (render_seeds.py,
// shape_sync_seeds.py).
enum FuzzObject : uint32_t { fuzzWindow = 0xf01, fuzzPixmap, fuzzGC, fuzzFont, fuzzColormap, fuzzBitmap };
inline uint32_t fuzzId(uint32_t low) { return 1u << 20 | low; } // client 1

inline Bytes fuzzObjectRequests(bool swapped) {
  namespace x = xproto;
  const uint32_t root = fuzzRoot();
  Bytes all;
  auto add = [&](Bytes r) { all.insert(all.end(), r.begin(), r.end()); };
  add(fuzzRequest(x::CreateWindow::row, 0,
                  {{x::CreateWindow::wid, fuzzId(fuzzWindow)}, {x::CreateWindow::parent, root},
                   {x::CreateWindow::x, 100, 2}, {x::CreateWindow::y, 100, 2},
                   {x::CreateWindow::width, 300, 2}, {x::CreateWindow::height, 200, 2},
                   {x::CreateWindow::class_, InputOutput, 2}, {x::CreateWindow::valueMask, CWEventMask},
                   {x::CreateWindow::size, ExposureMask | StructureNotifyMask | KeyPressMask}},
                  "", swapped));
  add(fuzzRequest(x::MapWindow::row, 0, {{x::MapWindow::window, fuzzId(fuzzWindow)}}, "", swapped));
  add(fuzzRequest(x::CreatePixmap::row, 0,
                  {{x::CreatePixmap::depth, 24, 1}, {x::CreatePixmap::pid, fuzzId(fuzzPixmap)},
                   {x::CreatePixmap::drawable, root}, {x::CreatePixmap::width, 16, 2},
                   {x::CreatePixmap::height, 16, 2}},
                  "", swapped));
  add(fuzzRequest(x::CreatePixmap::row, 0,
                  {{x::CreatePixmap::depth, 1, 1}, {x::CreatePixmap::pid, fuzzId(fuzzBitmap)},
                   {x::CreatePixmap::drawable, root}, {x::CreatePixmap::width, 16, 2},
                   {x::CreatePixmap::height, 16, 2}},
                  "", swapped));
  add(fuzzRequest(x::CreateGC::row, 0,
                  {{x::CreateGC::cid, fuzzId(fuzzGC)}, {x::CreateGC::drawable, fuzzId(fuzzPixmap)}}, "",
                  swapped));
  add(fuzzRequest(x::OpenFont::row, 0, {{x::OpenFont::fid, fuzzId(fuzzFont)}, {x::OpenFont::nameLen, 5, 2}},
                  "fixed", swapped));
  add(fuzzRequest(x::CreateColormap::row, 0,
                  {{x::CreateColormap::alloc, AllocNone, 1}, {x::CreateColormap::mid, fuzzId(fuzzColormap)},
                   {x::CreateColormap::window, root}, {x::CreateColormap::visual, 0x23}},
                  "", swapped));
  return all;
}

struct FuzzSession {
  XClient *client = nullptr;
  int clientPeer = -1;
  ScriptedServer server;
  ClientStream stream;
  bool checked = false; // the client is past its set-up: its stream is units
  uint32_t syncedThrough = 0; // the server sequence of the last round trip answered at once

  // A client past its set-up (need 4) with one server connection past its
  // set-up reply, or a client before its set-up message (need 0) alone.
  // `emulating`: the server emulates DOUBLE-BUFFER by its Multi-Buffering.
  explicit FuzzSession(bool swapped, bool established = true, bool sharing = false, bool emulating = false) {
    FuzzDisplay &display = fuzzDisplay();
    display.heads.serverRecord.emulateDoubleBuffer = emulating;
    display.heads.serverRecord.multiBufferingMajor = emulating ? fuzzMultiBufferingMajor : 0;
    // What the master display's server recorded of the last input goes, so
    // that no input leaves memory behind (the leak check runs when one does).
    display.masterServer.clear();
    Heads &heads = display.heads;
    XScreen &screen = heads.screen;
    screen.rootWindowRecord = createRootWindowRecord(&screen, screen.rootWindow);
    if (!screen.rootWindowRecord)
      abort();
    screen.rootWindowRecord->visual = screen.rootVisual;
    screen.rootWindowRecord->colormap = screen.defaultColormap;
    if (!newXColormap(0, screen.defaultColormap, &screen, screen.rootVisual, AllocNone))
      abort();
    // The proxy's ids RENDER's formats take start anew with every session,
    // clear of the root, its colormap and the visuals, so that an input
    // meets the same formats whatever ran before it.
    proxy.lastInternalId = 0x2f;
    startExtensions();
    startShmAndVideo(sharing);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      abort();
    clientPeer = fds[1];
    fcntl(clientPeer, F_SETFL, O_NONBLOCK);
    client = newXClientOnDescriptor(fds[0], nullptr, true);
    if (!client)
      abort();
    if (!established)
      return;
    client->decoder.need = 4;
    client->decoder.swapped = swapped;
    client->established = 1;
    stream.swapped = swapped;
    checked = true;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      abort();
    server.peer = fds[1];
    fcntl(server.peer, F_SETFL, O_NONBLOCK);
    server.connection = newServerConnectionOnDescriptor(client, nullptr, fds[0], nullptr, "fuzz", 0, 256);
    if (!server.connection)
      abort();
    server.connection->decoder.need = 32;
    server.connection->server = heads.server;
    // Not the master display's base: its ids are the proxy's own.
    resourceTransSet(client->number, &heads.heads[0], 0x800000);
    resourceTransSet(client->number, &heads.heads[1], 0x800000);
    attachFuzzSegment(swapped);
  }
  // The client's id of the segment every session attaches first.
  static constexpr uint32_t fuzzSegmentLow = 0x700;
  ~FuzzSession() {
    while (XClient *c = proxy.clients) {
      c->removedForReset = 1;
      answeringSyncs([c] { removeXClient(c, "fuzz input over", 0); });
    }
    close(clientPeer);
    if (server.peer >= 0)
      close(server.peer);
    dropClosingXClientOutputs();
    FreeAllResources();
    fuzzHeads().screen.rootWindowRecord = nullptr;
    InitClientResources(0);
    // One pass of the loop, as the proxy's next one: what the session left
    // for it (the removal of a client whose server connection broke, the
    // orders its end retired) runs and goes. The session was one run of the
    // proxy: what orders are left (time-outs not due yet) go with it.
    execOrdersWithTimeout(1);
    freeOrders();
    initOrders();
  }
  // RENDER and XInput anew, before the client comes: RENDER's formats take
  // proxy ids, which the previous session's end freed with every other
  // resource.
  static void startExtensions() {
    constexpr uint8_t major = 139, firstError = 150;
    setXRenderFormatReader(readTwoScreenFormats);
    if (XExtensionRecord *old = xeGetExtension(major))
      xeRemoveExtension(old);
    initXExtension("RENDER", 0, major, 0, firstError);
    // XInput at the codes Xvfb gives it.
    constexpr uint8_t inputMajor = 131, inputEvent = 66, inputError = 129;
    setXInputVersionReader([] { return uint32_t{2 * 64 + 4}; });
    if (XExtensionRecord *old = xeGetExtension(inputMajor))
      xeRemoveExtension(old);
    initXExtension("XInputExtension", 0, inputMajor, inputEvent, inputError);
  }
  // MIT-SHM and XVideo anew, as RENDER: XVideo's adaptors are those of
  // fuzzAdaptors, MIT-SHM's server shares memory when `sharing`.
  static void startShmAndVideo(bool sharing) {
    constexpr uint8_t shmMajor = 141, shmEvent = 90, shmError = 170;
    constexpr uint8_t videoMajor = 140, videoEvent = 96, videoError = 160;
    Heads &heads = fuzzHeads();
    heads.serverRecord.sharedMemory = sharing;
    heads.serverRecord.firstHead = &heads.heads[0];
    for (uint8_t major : {shmMajor, videoMajor})
      if (XExtensionRecord *old = xeGetExtension(major))
        xeRemoveExtension(old);
    // The building of the offered set added MIT-SHM under a free major:
    // one module state at a time.
    for (const char *name : {"MIT-SHM", "XVideo"})
      if (XExtensionRecord *old = xeFindExtension(name))
        xeRemoveExtension(old);
    initXExtension("MIT-SHM", 0, shmMajor, shmEvent, shmError);
    setXVideoAdaptorReader(fuzzAdaptors);
    initXExtension("XVideo", 0, videoMajor, videoEvent, videoError);
  }
  static bool fuzzAdaptors(XHead *head, XVideoHeadAdaptor **adaptors, uint32_t *count) {
    *adaptors = static_cast<XVideoHeadAdaptor *>(calloc(1, sizeof(XVideoHeadAdaptor)));
    if (!*adaptors)
      return false;
    **adaptors = {head->index ? 0x60u : 0x40u, 4, XvInputMask | XvImageMask};
    *count = 1;
    return true;
  }
  // One segment for the whole run, kept attached here so that its id stays
  // good; each session's client attaches it under fuzzSegmentLow.
  static int fuzzSegment() {
    static int id = [] {
      int made = shmget(IPC_PRIVATE, 1 << 16, IPC_CREAT | 0600);
      if (made < 0 || shmat(made, nullptr, 0) == reinterpret_cast<void *>(-1))
        abort();
      shmctl(made, IPC_RMID, nullptr);
      return made;
    }();
    return id;
  }
  void attachFuzzSegment(bool swapped) {
    namespace a = xext::shm::Attach;
    uint8_t request[a::size] = {141, a::opcode};
    auto put16 = [&](uint16_t at, uint16_t v) {
      request[at] = static_cast<uint8_t>(swapped ? v >> 8 : v);
      request[at + 1] = static_cast<uint8_t>(swapped ? v : v >> 8);
    };
    auto put32 = [&](uint16_t at, uint32_t v) {
      put16(static_cast<uint16_t>(at + (swapped ? 0 : 2)), static_cast<uint16_t>(v >> 16));
      put16(static_cast<uint16_t>(at + (swapped ? 2 : 0)), static_cast<uint16_t>(v));
    };
    put16(2, a::size / 4);
    put32(a::shmseg, client->number << displayContext->clientIdShift | fuzzSegmentLow);
    put32(a::shmid, static_cast<uint32_t>(fuzzSegment()));
    clientSends(request, sizeof request);
    serverTakes();
    server.requests.clear();
  }
  bool alive() const { return proxy.clients == client && client && client->fd >= 0; }

  // The client makes its objects (fuzzObjectRequests) and the server takes
  // them without a word.
  void makeObjects() {
    Bytes requests = fuzzObjectRequests(client->decoder.swapped);
    clientSends(requests.data(), requests.size());
    serverTakes();
    takeUnanswered();
  }

  // Hands the bytes to the client's reader as if they came on its socket.
  void clientSends(const uint8_t *data, size_t size) {
    if (!alive() || !size)
      return;
    addBytesToBuffer(data, static_cast<uint32_t>(size), &client->input);
    // The bytes come as the loop's read would give them: the read order
    // (readable or the buffered-decode time-out) has had its turn and goes;
    // the decode's end sets up the next one.
    cancelOrder(client->readOrder);
    client->readOrder = nullptr;
    answeringSyncs([&] { onXRequestsInBufferToDecode(toWord(client)); });
  }
  // Writes the server connection's output and takes the requests.
  void serverTakes() {
    for (int i = 0; alive() && server.connection && server.connection->output.first && i < 64; ++i) {
      if (!writeServerConnection(server.connection))
        return;
      server.take();
    }
    if (alive() && server.connection)
      server.take();
  }
  // The requests the server got that are the fuzz input's to answer: the
  // synchronous round trips were answered already, and so, in order, was
  // nothing before them.
  std::vector<ScriptedServer::Request> takeUnanswered() {
    std::vector<ScriptedServer::Request> open;
    for (ScriptedServer::Request &r : server.requests)
      if (static_cast<int32_t>(r.sequence - syncedThrough) > 0)
        open.push_back(std::move(r));
    server.requests.clear();
    return open;
  }
  void serverSends(const uint8_t *data, size_t size) {
    if (!alive() || !server.connection || !size)
      return;
    size_t at = 0;
    while (at < size && alive()) {
      ssize_t n = write(server.peer, data + at, size - at);
      if (n <= 0)
        break;
      at += static_cast<size_t>(n);
      answeringSyncs([&] { onXResponsesToReadAndDecode(toWord(server.connection)); });
    }
  }
  // Runs `step`, in which the proxy may wait on the main thread for a
  // synchronous round trip on the server connection, with a thread that
  // answers those round trips meanwhile, as a server would at once. The
  // requests before one get no answer then, so that the server's answers
  // stay in request order.
  template <typename Step> void answeringSyncs(Step step) {
    if (!server.connection || server.peer < 0) {
      step();
      return;
    }
    server.take();
    size_t from = server.requests.size();
    std::atomic<bool> stop{false};
    std::thread answerer([&] {
      size_t at = from;
      while (!stop.load()) {
        server.take();
        for (; at < server.requests.size(); ++at)
          if (server.requests[at].bytes == Bytes{X_GetAtomName, 0, 2, 0, XA_ARC, 0, 0, 0}) {
            server.writeSyncReply(static_cast<uint16_t>(server.requests[at].sequence));
            syncedThrough = server.requests[at].sequence;
          }
        std::this_thread::yield();
      }
    });
    step();
    stop = true;
    answerer.join();
  }
  // Takes what the client was sent, writing and reading in turn without
  // waiting, so that its output never fills.
  void clientReads() {
    uint8_t buffer[65536];
    while (alive()) {
      int written = writeOutBuffer(&client->output);
      ssize_t got = read(clientPeer, buffer, sizeof buffer);
      if (got > 0 && checked)
        stream.take(buffer, static_cast<size_t>(got), client->requestCount);
      if (written == outBufferError)
        break;
      if (written == outBufferEmpty && got <= 0) {
        if (checked)
          stream.settled();
        break;
      }
    }
  }
};

// An input built the way FuzzedDataProvider takes it apart, for the seed
// corpus: bytes from the front, integers from the back, the first taken
// last in the file and its high byte first.
struct FuzzSeed {
  Bytes front, back;

  void bytes(const Bytes &b) { front.insert(front.end(), b.begin(), b.end()); }
  void integral(uint64_t value, uint64_t min, uint64_t max) {
    uint64_t range = max - min, v = value - min;
    int n = 0;
    for (int offset = 0; offset < 64 && (range >> offset) > 0; offset += 8)
      ++n;
    for (int k = n - 1; k >= 0; --k)
      back.push_back(static_cast<uint8_t>(v >> (8 * k)));
  }
  void save(const std::string &path) const {
    Bytes data = front;
    data.insert(data.end(), back.rbegin(), back.rend());
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || fwrite(data.data(), 1, data.size(), f) != data.size()) {
      fprintf(stderr, "fuzz: cannot write %s\n", path.c_str());
      exit(1);
    }
    fclose(f);
  }
};

// With ZELVO_FUZZ_SEEDS=DIR the target writes its seed inputs into DIR and
// exits instead of fuzzing: the seeds of tests/fuzz/corpus come from here.
inline void writeFuzzSeedsIfAsked(void (*write)(const std::string &dir)) {
  if (const char *dir = getenv("ZELVO_FUZZ_SEEDS")) {
    write(dir);
    exit(0);
  }
}

// A server answer for a request of `sequence`: a reply of fuzzed length and
// body, an error, an event or nothing.
inline Bytes fuzzedAnswer(FuzzedDataProvider &data, uint16_t sequence) {
  uint8_t kind = data.ConsumeIntegral<uint8_t>() % 4;
  if (kind == 3)
    return {};
  uint32_t extra = kind == 0 ? data.ConsumeIntegralInRange<uint32_t>(0, 64) : 0;
  Bytes unit(32 + 4 * extra, 0);
  Bytes body = data.ConsumeBytes<uint8_t>(unit.size());
  std::copy(body.begin(), body.end(), unit.begin());
  unit[0] = kind == 0 ? 1 : kind == 1 ? 0 : static_cast<uint8_t>(2 + unit[0] % 126);
  storeField<uint16_t>(unit.data() + 2, sequence);
  if (kind == 0)
    storeField<uint32_t>(unit.data() + 4, extra);
  return unit;
}
