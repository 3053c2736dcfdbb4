// What every fuzz target drives: one client of a server with two heads on
// one meta screen (RENDER offered from a scripted list of formats,
// XInputExtension from a server of version 2.4, MIT-SHM with a segment the
// client has attached, XVideo with an adaptor on each head, GLX over heads
// whose GL was not measured), on
// socketpairs, a scripted fake server at the far end of
// its server connection (ScriptedServer of the unit tests), and the proxy's
// own decoders in between. The fuzz input chooses the client's byte order,
// the requests and what the server answers.
//
// Ownership: one FuzzSession per input, made and ended by the target; the
// heads and the display context's tables live for the whole run. Main
// thread only, like the proxy.
#pragma once

#include "../unit/access_fixture.h"
#include "../unit/heads_fixture.h"
#include "../unit/render_fixture.h"
#include "../unit/serverconn_fixture.h"

#include "Base/logging.h"
#include "Base/orders.h"
#include "Proxy/connections/clients.h"
#include "Proxy/connections/clientio.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xvisual.h"
#include "Proxy/process/xproxy.h"
#include "Proxy/registry/xext.h"
#include "Proxy/requests/requests.h"
#include "Xext/render.h"
#include "Xext/xinput.h"
#include "Xext/shm.h"
#include "Xext/xvideo.h"

#include <X11/extensions/Xvlib.h>
#include <sys/shm.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

// Extensions the fuzzed requests reach beside the core, under the codes
// Xvfb gives them: SHAPE, SYNC, DOUBLE-BUFFER, the Generic Event Extension and
// MIT-SCREEN-SAVER; and under codes of the fuzzer's own those Xvfb lacks:
// DPMS, FBPM, SCREEN-SAVER and SUN_ALLPLANES. The server's versions are not asked: there
// is no master display.
inline void offerFuzzedExtensions() {
  if (upcalls.extensionModules && upcalls.extensionModules->registerResourceTypes)
    upcalls.extensionModules->registerResourceTypes();
  initXExtension("SHAPE", 0, 129, 64, 0);
  initXExtension("SYNC", 0, 134, 83, 134);
  initXExtension("DOUBLE-BUFFER", 0, 145, 0, 153);
  initXExtension("Generic Event Extension", 0, 128, 0, 0);
  initXExtension("MIT-SCREEN-SAVER", 0, 143, 92, 0);
  initXExtension("DPMS", 0, 150, 0, 0);
  initXExtension("FBPM", 0, 151, 0, 0);
  initXExtension("SCREEN-SAVER", 0, 152, 100, 0);
  initXExtension("SUN_ALLPLANES", 0, 153, 0, 0);
}

// Run once: the order table, the upcall table (the run's own exit left
// out), the tables, host access alone, and a quiet log unless
// ZELVO_FUZZ_LOG is set.
inline Heads &fuzzHeads() {
  static Heads *heads = [] {
    if (!getenv("ZELVO_FUZZ_LOG"))
      logHook = [](LogType *, const char *, int, const char *) {};
    initOrders();
    installXProxyUpcalls();
    upcalls.exit = nullptr;
    resetDisplayContext();
    useHostAccessAlone();
    auto *made = new Heads(0x1fffff, 2);
    // One depth-24 visual with GL, the root's, on the meta screen and both
    // heads.
    static XVisual visual{}, headVisuals[2]{};
    for (XVisual *v : {&visual, &headVisuals[0], &headVisuals[1]}) {
      v->visualClass = TrueColor;
      v->depth = 24;
      v->glxVersion = 68;
      v->colormapSize = 256;
      setXVisualRGBMasks(v, 0xff0000, 0xff00, 0xff);
    }
    visual.id = 0x22;
    headVisuals[0].id = 0x21;
    headVisuals[1].id = 0x60;
    made->screen.visuals = &visual;
    made->screen.visualCount = 1;
    made->screen.rootVisual = &visual;
    made->screen.rect = {0, 0, 2048, 768};
    for (uint32_t h = 0; h < 2; ++h) {
      made->heads[h].serverScreen = h;
      made->heads[h].headVisuals = &headVisuals[h];
      made->heads[h].headVisualCount = 1;
    }
    offerFuzzedExtensions();
    return made;
  }();
  return *heads;
}

struct FuzzSession {
  XClient *client = nullptr;
  int clientPeer = -1;
  ScriptedServer server;

  // A client past its set-up (need 4) with one server connection past its
  // set-up reply, or a client before its set-up message (need 0) alone.
  explicit FuzzSession(bool swapped, bool established = true, bool sharing = false) {
    Heads &heads = fuzzHeads();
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
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      abort();
    server.peer = fds[1];
    fcntl(server.peer, F_SETFL, O_NONBLOCK);
    server.connection = newServerConnectionOnDescriptor(client, nullptr, fds[0], nullptr, "fuzz", 0, 256);
    if (!server.connection)
      abort();
    server.connection->decoder.need = 32;
    server.connection->server = heads.server; // offline: no master display
    resourceTransSet(client->number, &heads.heads[0], 0x400000);
    resourceTransSet(client->number, &heads.heads[1], 0x400000);
    attachFuzzSegment(swapped);
  }
  // The client's id of the segment every session attaches first.
  static constexpr uint32_t fuzzSegmentLow = 0x700;
  ~FuzzSession() {
    while (XClient *c = proxy.clients) {
      c->removedForReset = 1;
      removeXClient(c, "fuzz input over", 0);
    }
    close(clientPeer);
    if (server.peer >= 0)
      close(server.peer);
    dropClosingXClientOutputs();
    FreeAllResources();
    InitClientResources(0);
    // The session was one run of the proxy: its orders (time-outs that no
    // pass ran among them) go with it.
    freeOrders();
    initOrders();
  }
  // RENDER, XInput and GLX anew, before the client comes: RENDER's formats take
  // proxy ids, which the previous session's end freed with every other
  // resource.
  static void startExtensions() {
    constexpr uint8_t major = 139, firstError = 150;
    Heads &heads = fuzzHeads();
    // The root window, which the previous session's end freed.
    if (!findXWindow(heads.screen.rootWindow))
      createRootWindowRecord(&heads.screen, heads.screen.rootWindow);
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
    // GLX at the codes Xvfb gives it, its errors where no other lies.
    constexpr uint8_t glxMajor = 149, glxEvent = 95, glxError = 200;
    if (XExtensionRecord *old = xeGetExtension(glxMajor))
      xeRemoveExtension(old);
    initXExtension("GLX", 0, glxMajor, glxEvent, glxError);
  }
  // MIT-SHM and XVideo anew, as RENDER: XVideo's adaptors are those of
  // fuzzAdaptors, MIT-SHM's server shares memory when `sharing`.
  static void startShmAndVideo(bool sharing) {
    constexpr uint8_t shmMajor = 141, shmEvent = 90, shmError = 170;
    constexpr uint8_t videoMajor = 140, videoEvent = 80, videoError = 160;
    Heads &heads = fuzzHeads();
    heads.serverRecord.sharedMemory = sharing;
    heads.serverRecord.firstHead = &heads.heads[0];
    for (uint8_t major : {shmMajor, videoMajor})
      if (XExtensionRecord *old = xeGetExtension(major))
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

  // Hands the bytes to the client's reader as if they came on its socket.
  void clientSends(const uint8_t *data, size_t size) {
    if (!alive() || !size)
      return;
    addBytesToBuffer(data, static_cast<uint32_t>(size), &client->input);
    onXRequestsInBufferToDecode(toWord(client));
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
  void serverSends(const uint8_t *data, size_t size) {
    if (!alive() || !server.connection || !size)
      return;
    server.pendingOut.insert(server.pendingOut.end(), data, data + size);
    size_t at = 0;
    while (at < server.pendingOut.size() && alive()) {
      ssize_t n = write(server.peer, server.pendingOut.data() + at, server.pendingOut.size() - at);
      if (n <= 0)
        break;
      at += static_cast<size_t>(n);
      onXResponsesToReadAndDecode(toWord(server.connection));
    }
    server.pendingOut.clear();
  }
  // Takes what the client was sent, writing and reading in turn without
  // waiting, so that its output never fills.
  void clientReads() {
    uint8_t buffer[65536];
    while (alive()) {
      int written = writeOutBuffer(&client->output);
      bool got = read(clientPeer, buffer, sizeof buffer) > 0;
      if (written == outBufferError || (written == outBufferEmpty && !got))
        break;
    }
  }
};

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
