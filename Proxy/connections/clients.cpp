#include "Proxy/connections/clients.h"

#include "Base/fd.h"
#include "Base/filesys.h"
#include "Base/logging.h"
#include "Base/process.h"
#include "Proxy/config/settings.h"
#include "Proxy/connections/clientio.h"
#include "Proxy/connections/listeners.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/connections/xtransport.h"
#include "Proxy/model/colormap.h"
#include "Proxy/model/context.h"
#include "Proxy/model/eventselections.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/savesets.h"
#include "Proxy/model/translate.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xdisplay.h"
#include "Proxy/model/xpointer.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/wire/xbuilders.h"
#include "XToolkit/region.h"

#include <X11/X.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

const char *closeDownModeName(uint8_t mode) {
  switch (mode) {
  case closeDownDestroyAll:
    return "DestroyAll";
  case closeDownRetainPermanent:
    return "RetainPermanent";
  case closeDownRetainTemporary:
    return "RetainTemporary";
  }
  return "UNKNOWN";
}

} // namespace

// A closed client's socket with its last output, written as the socket
// takes it until the queue is empty or its deadline passes; the display
// context holds the list.
struct ClosingOutput {
  ClosingOutput *next;
  ClosingOutput *previous;
  OutBuffer output;
  int fd;
  XClientTransport transport;
  Order *writeOrder;
  Order *deadline;
  const char *peer; // for the log line of what is dropped
};

namespace {

void closeSocket(int fd, XClientTransport transport) {
  if (transport)
    closeClientConnection(transport);
  else
    close(fd);
}

void endClosingOutput(ClosingOutput *closing) {
  cancelOrder(closing->writeOrder);
  cancelOrder(closing->deadline);
  freeOutBuffer(&closing->output);
  closeSocket(closing->fd, closing->transport);
  List<ClosingOutput>::unlink(displayContext->clientOutputs.closing, closing);
  free(closing);
}

Word onClosingOutputWriteable(Word data) {
  auto *closing = fromWord<ClosingOutput>(data);
  int result = writeOutBuffer(&closing->output);
  if (result == outBufferEmpty || result == outBufferError)
    endClosingOutput(closing);
  return 0;
}

Word onClosingOutputDeadline(Word data) {
  auto *closing = fromWord<ClosingOutput>(data);
  closing->deadline = nullptr; // a time-out that ran goes with the loop
  logTo(logX11Clients, "Dropped %llu bytes %s did not take within %llu ms",
        static_cast<unsigned long long>(getOutBufferSize(&closing->output)), closing->peer,
        static_cast<unsigned long long>(clientCloseFlushLimit));
  endClosingOutput(closing);
  return 0;
}

} // namespace

bool closeWithOutput(OutBuffer *output, int fd, XClientTransport transport, const char *peer) {
  int result = output->first ? writeOutBuffer(output) : outBufferEmpty;
  auto *closing = result == outBufferEmpty || result == outBufferError
                      ? nullptr
                      : static_cast<ClosingOutput *>(calloc(1, sizeof(ClosingOutput)));
  if (!closing)
    return false;
  closing->output = *output;
  closing->output.onFirstData = nullptr; // nothing more is queued
  closing->fd = fd;
  closing->transport = transport;
  closing->peer = peer;
  closing->writeOrder = newOrderWhenWriteable(closing->fd, onClosingOutputWriteable, toWord(closing));
  closing->deadline = newOrderWhenTimeout(clientCloseFlushLimit, onClosingOutputDeadline, toWord(closing));
  List<ClosingOutput>::append(displayContext->clientOutputs.closing, closing);
  *output = OutBuffer{};
  return true;
}

namespace {

// What is queued still goes out, but never at the other clients' expense:
// what one write does not take is handed to the order loop.
void closeXClientConnection(XClient *client) {
  if (client->fd < 0)
    return;
  if (upcalls.clientConnectionClosing)
    upcalls.clientConnectionClosing(client->fd);
  cancelOrder(client->setupTimer);
  client->setupTimer = nullptr;
  cancelOrder(client->writeOrder);
  client->writeOrder = nullptr;
  cancelOrder(client->readOrder);
  client->readOrder = nullptr;
  cancelOrder(client->holdOrder);
  client->holdOrder = nullptr;
  endXClientSuspension(client);
  freeBuffer(&client->input);
  freeResponsePackets(client);
  if (!closeWithOutput(&client->output, client->fd, client->transport, "a closed client")) {
    freeOutBuffer(&client->output);
    closeSocket(client->fd, client->transport);
  }
  client->transport = nullptr;
  client->fd = -1;
}

// The set-up message must come in time: a connection that sends part of it
// and stops would hold its client number for ever.
Word onXClientSetupTimeout(Word data) {
  auto *client = fromWord<XClient>(data);
  client->setupTimer = nullptr; // a time-out that ran goes with the loop
  if (client->decoder.need != 0)
    return 0;
  logTo(logX11Clients, "Client #%u sent no complete connection set-up within %u ms; closing it",
        client->number, config.setupTimeout);
  removeXClient(client, "Set-up timed out", 1);
  return 0;
}

// On the client's first server connection: an empty mask on every head's
// server root and on each head's copy of every window the client selected
// events on.
void endXClientWindowEvents(XClient *client) {
  ServerConnection *connection = client->serverConnectionCount ? client->serverConnections[0] : nullptr;
  if (!connection)
    return removeXClientWindowEvents(client, nullptr, nullptr);
  for (XScreen *screen = displayContext->screens; screen; screen = screen->next)
    for (XHead *head = screen->heads; head; head = head->next)
      if (!sendXSelectInput(connection->decoder.requestWriter, head->serverRoot, 0))
        logProblem(outOfMemoryError());
  removeXClientWindowEvents(
      client,
      [](XWindow *window, void *data) {
        auto *c = static_cast<ServerConnection *>(data);
        for (XHead *head = window->screen ? window->screen->heads : nullptr; head; head = head->next)
          if (!sendXSelectInput(c->decoder.requestWriter, xid2server(window->id, resourceWindow, head), 0))
            logProblem(outOfMemoryError());
      },
      connection);
}

// A kept client owns no selection: its windows stay on the server, but no
// one is there to answer for them.
void giveUpXClientSelections(XClient *client) {
  XScreen *screen = getFirstXScreen();
  XHead *head = screen ? screen->heads : nullptr;
  Display *display = head ? head->display : nullptr;
  if (!display)
    return;
  int count = 0;
  Window *owners = getXDisplayAtomOwner(display, &count);
  if (!owners)
    return;
  for (int atom = count - 1; atom > 0; --atom)
    if (owners[atom] != None &&
        findXClientByXid(xid2client(static_cast<uint32_t>(owners[atom]), head->server)) == client)
      XSetSelectionOwner(display, static_cast<Atom>(atom), None, CurrentTime);
  XFlush(display);
  free(owners);
}

bool hasConnectedEstablishedClient() {
  for (XClient *c = proxy.clients; c; c = c->next)
    if (c->established && c->fd >= 0)
      return true;
  return false;
}

bool hasStayingEstablishedClient() {
  for (XClient *c = proxy.clients; c; c = c->next)
    if (c->established && c->fd >= 0 && !c->departing)
      return true;
  return false;
}

XClientOutputs &departureState() { return displayContext->clientOutputs; }

} // namespace

// Clients.

XClient *newXClientOnDescriptor(int fd, XClientTransport transport, bool local) {
  uint32_t number = newXClientNumber();
  if (number == 0) {
    // Every number is taken: the connection is refused, never given one in use.
    logProblem(newError("Client table full (%u clients): new connection refused",
                         proxy.clientCount));
    closeSocket(fd, transport);
    return nullptr;
  }
  XClient *client = static_cast<XClient *>(calloc(1, sizeof(XClient)));
  // A slot that cannot be prepared stays free, so its number would be
  // handed out again: the client is refused instead.
  Error refusal = nullptr;
  if (!client)
    refusal = outOfMemoryError();
  else if (!(upcalls.initClientResources ? upcalls.initClientResources
                                          : InitClientResources)(number))
    refusal = newError("Can't prepare the resources of client #%u", number);
  if (refusal) {
    logProblem(refusal);
    free(client);
    closeSocket(fd, transport);
    return nullptr;
  }
  client->drawingRegion = miRegionCreate(nullptr, 0);
  client->transport = transport;
  client->fd = fd;
  client->local = local;
  client->number = number;
  setFdNonBlocking(fd);
  client->readOrder = newOrderWhenReadable(fd, onXRequestsToReadAndDecode, toWord(client));
  initOutBuffer(&client->output, fd, onXClientFirstData, toWord(client));
  if (config.setupTimeout)
    client->setupTimer = newOrderWhenTimeout(config.setupTimeout, onXClientSetupTimeout, toWord(client));
  if (proxy.logDetails & logDetailClients)
    logTo(logX11Clients, "Client #%d started", static_cast<int>(number));
  List<XClient>::append(proxy.clients, client);
  proxy.clientCount++;
  return client;
}

XClient *newXClient(XProxyPort *port) {
  if (!port)
    return nullptr;
  if (port->pendingAcceptOrder) {
    cancelOrder(port->pendingAcceptOrder);
    port->pendingAcceptOrder = nullptr;
  }
  // While clients leave and none that stays is established, their
  // departure may end in a reset, which would drop a new client unserved:
  // the connection waits in the listener's queue until they are gone.
  if (departureState().departures && !hasStayingEstablishedClient())
    return nullptr;
  int fd = -1;
  XClientTransport transport = openClientConnection(port->listener, &fd);
  if (!transport)
    return nullptr;
  return newXClientOnDescriptor(fd, transport, _XSERVTransIsLocal(transport) != 0);
}

XClient *findXClientByNumber(uint32_t number) {
  for (XClient *c = proxy.clients; c; c = c->next)
    if (c->number == number)
      return c;
  return nullptr;
}

XClient *findXClientByXid(uint32_t xid) {
  uint32_t shift = displayContext->clientIdShift;
  uint32_t number = shift < 32 ? xid >> shift : 0;
  return number ? findXClientByNumber(number) : nullptr;
}

const char *getXClientHost(XClient *client) {
  if (client->fd < 0 || client->local)
    return getHostname();
  if (client->clientMachine[0])
    return client->clientMachine;
  return getXClientIPAddress(client->transport);
}

void setXClientName(char *field, size_t fieldSize, const uint8_t *text, size_t length) {
  if (fieldSize == 0)
    return;
  size_t n = length < fieldSize - 1 ? length : fieldSize - 1;
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = text[i];
    field[i] = c >= 0x80 ? '?' : (c < 0x20 || c == 0x7f) ? ' ' : static_cast<char>(c);
  }
  field[n] = 0;
}

const char *describeXClient(XClient *client) {
  // Room for the longest name, '@' and the longest remote host name: a name
  // never exceeds its field, so nothing is cut.
  static char text[sizeof XClient::className + sizeof XClient::clientMachine];
  if (!client)
    return "no client";
  const char *name = client->className[0] ? client->className : client->windowName;
  if (client->fd >= 0 && !client->local) {
    const char *host = getXClientHost(client);
    if (name[0])
      snprintf(text, sizeof text, "%s@%s", name, host);
    else
      snprintf(text, sizeof text, "client #%u@%s", client->number, host);
    return text;
  }
  if (name[0])
    return name;
  snprintf(text, sizeof text, "client %u", client->number);
  return text;
}

uint32_t countClosingXClientOutputs() {
  uint32_t n = 0;
  for (ClosingOutput *c = displayContext->clientOutputs.closing; c; c = c->next)
    ++n;
  return n;
}

void dropClosingXClientOutputs() {
  while (displayContext->clientOutputs.closing)
    endClosingOutput(displayContext->clientOutputs.closing);
}

// Removal.

namespace {

Word onXClientDepartures(Word);

void scheduleDepartures(uint64_t ms) {
  cancelOrder(departureState().departures);
  departureState().departures = newOrderWhenTimeout(ms, onXClientDepartures, 0);
}

// The real server closes each departing client's connections and frees
// what they made; the next step waits until it has got that far, on a
// connection of a client that stays (the ones to keep served), or for
// departureServerWait at most.
Word onDeparturePacerDone(Word pacer) {
  if (static_cast<uint32_t>(pacer) == departureState().departurePacer && departureState().departures)
    scheduleDepartures(0);
  return 0;
}

ServerConnection *departurePacerConnection() {
  for (XClient *c = proxy.clients; c; c = c->next)
    if (c->established && !c->departing && c->fd >= 0 && c->serverConnectionCount &&
        c->serverConnections[0]->fd >= 0)
      return c->serverConnections[0];
  return nullptr;
}

void awaitServerBeforeDepartures() {
  ServerConnection *connection = departurePacerConnection();
  uint32_t pacer = ++departureState().departurePacer;
  if (!connection || !sendXNoOpWithReply(connection, nullptr, pacer, onDeparturePacerDone) ||
      !writeServerConnection(connection)) {
    scheduleDepartures(0);
    return;
  }
  scheduleDepartures(departureServerWait);
}

Word onXClientDepartures(Word) {
  departureState().departures = nullptr; // the loop frees the order that ran
  ++departureState().departurePacer;     // an answer still to come is not waited for
  uint64_t start = getMonotonicMilliseconds();
  for (XClient *c = proxy.clients, *next; c; c = next) {
    next = c->next;
    if (!c->departing)
      continue;
    if (getMonotonicMilliseconds() - start >= departureStepTime || getQuitCode()) {
      awaitServerBeforeDepartures();
      return 0;
    }
    // A removal may remove others with it (their server connections broke).
    removeXClient(c, "Broken connection", 1);
    next = proxy.clients;
  }
  releaseFreedMemory();
  return 0;
}

} // namespace

void removeXClientSoon(XClient *client) {
  if (client->departing)
    return;
  // A client that leaves alone goes at once; of many that leave together
  // the first does, and the others wait their turn: a departure at once
  // leaves the loop to the others for as long as it took.
  XClientOutputs &state = departureState();
  auto now = std::chrono::steady_clock::now();
  if (!state.departures && now >= state.departuresBusyUntil) {
    removeXClient(client, "Broken connection", 1);
    auto end = std::chrono::steady_clock::now();
    state.departuresBusyUntil = end + (end - now);
    return;
  }
  client->departing = 1;
  recalcXClientBandWidth(client);
  if (!departureState().departures)
    departureState().departures = newOrderWhenTimeout(0, onXClientDepartures, 0);
}

void removeXClient(XClient *client, const char *reason, int orderly) {
  client->departing = 0;
  if (proxy.logDetails & logDetailClients)
    logTo(logX11Clients, "Client #%d stopped (%s %s reason=%s reqs=%u)",
          static_cast<int>(client->number), describeXClient(client),
          closeDownModeName(client->closeDownMode), reason ? reason : "", client->requestCount);
  bool wasEstablished = client->established;
  // As its UngrabServer would: what was drawn meanwhile is refreshed too.
  if (proxy.grabbingClient == client) {
    ungrabServer();
    if (config.workarounds & workaroundActiveDrawInWindow)
      zelvoUngrabServer();
  }
  responseWindowInfoFreeClient(client);

  bool kept = client->closeDownMode != closeDownDestroyAll && wasEstablished && orderly &&
              client->fd >= 0;
  // No grab of a departing client may stay on the real server: a kept
  // client's server connection stays open and must let go of them itself.
  if (upcalls.removeClientGrabs)
    upcalls.removeClientGrabs(client, kept);
  if (upcalls.extensionClientGone)
    upcalls.extensionClientGone(client, kept);
  if (kept) {
    // Its resources stay until the next reset; only the connection goes,
    // and with it every event it selected on the heads.
    endXClientWindowEvents(client);
    giveUpXClientSelections(client);
    closeXClientConnection(client);
    client->impervious = 1;
    recalcXClientBandWidth(client);
    return;
  }

  client->closeDownMode = closeDownDestroyAll;
  removeXClientWindowEvents(client, nullptr, nullptr);
  // Each connection takes itself out of the array as it ends.
  while (client->serverConnectionCount)
    endServerConnection(client->serverConnections[0]);
  free(client->serverConnections);
  client->serverConnections = nullptr;
  client->serverConnectionCount = 0;
  closeXClientConnection(client);
  client->established = 0;
  if (client->number != 0) {
    FreeClientResources(client->number);
    freeXClientColorCells(client->number);
  }
  freeXClientSaveSet(client);
  if (client->drawingRegion)
    endRegion(client->drawingRegion);
  // No selection node may outlive its client.
  responseWindowInfoFreeClient(client);

  List<XClient>::unlink(proxy.clients, client);
  proxy.clientCount--;
  if (wasEstablished && !client->removedForReset && !hasConnectedEstablishedClient())
  {
    char *reason = newTempString(120);
    snprintf(reason, 120, "End of last %s", describeXClient(client));
    markXProxyForReset(reason);
  }
  endLogSource(toWord(client));
  free(client);
}
