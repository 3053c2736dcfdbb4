#include "Proxy/connections/clients.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/colormap.h"

#include "Base/fd.h"
#include "Base/filesys.h"
#include "Base/logging.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/config/settings.h"
#include "Proxy/model/windowinfo.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/model/context.h"
#include "Proxy/model/translate.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xdisplay.h"
#include "Proxy/model/xpointer.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/connections/xtransport.h"
#include "Proxy/wire/byteswap.h"
#include "Proxy/wire/xbuilders.h"
#include "XToolkit/region.h"

#include <X11/X.h>
#include <X11/Xauth.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

struct XListenConnection {
  XtransConnInfo transport;
};

namespace {

constexpr const char *socketDirectory = "/tmp/.X11-unix";

// The transport library's diagnostics, one line at a time.
char transLine[512];
size_t transLineUsed;

ssize_t writeTransLog(void *, const char *bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    char c = bytes[i];
    if (c == '\n' || transLineUsed == sizeof transLine - 1) {
      transLine[transLineUsed] = 0;
      onXTransLogLine(transLine);
      transLineUsed = 0;
      if (c == '\n')
        continue;
    }
    transLine[transLineUsed++] = c;
  }
  return static_cast<ssize_t>(n);
}

// The directory of local sockets, made for everyone (sticky) when missing.
void ensureSocketDirectory() {
  struct stat st;
  if (stat(socketDirectory, &st) == 0)
    return;
  mode_t old = umask(0);
  if (mkdir(socketDirectory, 01777) == 0)
    chmod(socketDirectory, 01777);
  umask(old);
}

// A server that answers on the display's socket path owns the display. The
// transport library removes a path before it binds it, so this is asked
// first: a live server's socket is never taken away.
bool isLocalSocketAnswering(int displayNumber) {
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s/X%d", socketDirectory, displayNumber);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  bool answering = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  close(fd);
  return answering;
}

// FD_CLOEXEC is the only descriptor flag: no need to read them first.
void setCloseOnExec(int fd) { fcntl(fd, F_SETFD, FD_CLOEXEC); }

XClientOutputs &outputs() { return displayContext->clientOutputs; }

void onXClientFirstData(Word data) {
  XClient *client = fromWord<XClient>(data);
  if (client == outputs().batchClient)
    return;
  if (!client->writeOrder && client->fd >= 0)
    client->writeOrder = newOrderWhenWriteable(client->fd, sendXClientResponses, data);
}

void decodeBufferedRequests(XClient *client) {
  XClient *previous = beginXClientOutputBatch(client);
  Error error = decodeXRequests(client, &client->decoder, &client->input);
  if (error) {
    removeXClient(client, error, 1);
    endXClientOutputBatch(nullptr, previous);
    return;
  }
  // What the requests made goes out now; a failed write has removed the
  // client already.
  if (sendXClientRequests(client)) {
    endXClientOutputBatch(nullptr, previous);
    return;
  }
  recalcXClientBandWidth(client);
  endXClientOutputBatch(client, previous);
}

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
  List<ClosingOutput>::unlink(outputs().closing, closing);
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
  logTo(logX11Clients, "Dropped %llu bytes a closed client did not read within %llu ms",
        static_cast<unsigned long long>(getOutBufferSize(&closing->output)),
        static_cast<unsigned long long>(clientCloseFlushLimit));
  endClosingOutput(closing);
  return 0;
}

// What is queued still goes out, but never at the other clients' expense:
// what one write does not take is handed to the order loop.
void closeXClientConnection(XClient *client) {
  if (client->fd < 0)
    return;
  cancelOrder(client->setupTimer);
  client->setupTimer = nullptr;
  cancelOrder(client->writeOrder);
  client->writeOrder = nullptr;
  cancelOrder(client->readOrder);
  client->readOrder = nullptr;
  cancelOrder(client->holdOrder);
  client->holdOrder = nullptr;
  freeBuffer(&client->input);
  freeResponsePackets(client);
  int result = client->output.first ? writeOutBuffer(&client->output) : outBufferEmpty;
  auto *closing = result == outBufferEmpty || result == outBufferError
                      ? nullptr
                      : static_cast<ClosingOutput *>(calloc(1, sizeof(ClosingOutput)));
  if (closing) {
    closing->output = client->output;
    closing->output.onFirstData = nullptr; // nothing more is queued
    closing->fd = client->fd;
    closing->transport = client->transport;
    closing->writeOrder = newOrderWhenWriteable(closing->fd, onClosingOutputWriteable, toWord(closing));
    closing->deadline = newOrderWhenTimeout(clientCloseFlushLimit, onClosingOutputDeadline, toWord(closing));
    List<ClosingOutput>::append(outputs().closing, closing);
    client->output = OutBuffer{};
  } else {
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

} // namespace

extern "C" FILE *xtransLogStream(void) {
  static FILE *stream = [] {
    cookie_io_functions_t functions{};
    functions.write = writeTransLog;
    FILE *f = fopencookie(nullptr, "w", functions);
    if (f)
      setvbuf(f, nullptr, _IONBF, 0);
    return f ? f : ::stderr;
  }();
  return stream;
}

void onXTransLogLine(const char *line) { logTo(logVerboses, "xtrans: %s", line); }

// Listeners.

XListenConnection **openListenConnections(const int *displayNumbers, int count,
                                          int *listenerCount) {
  *listenerCount = 0;
  if (count <= 0)
    return nullptr;
  ensureSocketDirectory();
  XListenConnection **list = nullptr;
  int stored = 0;
  for (int i = count - 1; i >= 0; --i) {
    int number = displayNumbers[i];
    if (isLocalSocketAnswering(number))
      continue;
    char port[16];
    snprintf(port, sizeof port, "%d", number);
    int partial = 0, n = 0;
    XtransConnInfo *made = nullptr;
    if (_XSERVTransMakeAllCOTSServerListeners(port, &partial, &n, &made) < 0 || !made)
      continue;
    logInfo("No named pipe listener for display %d on this system", number);
    for (int j = n - 1; j >= 0; --j) {
      XListenConnection *listener =
          static_cast<XListenConnection *>(calloc(1, sizeof(XListenConnection)));
      auto *grown = static_cast<XListenConnection **>(
          realloc(list, static_cast<size_t>(stored + 2) * sizeof *list));
      if (!listener || !grown) {
        free(listener);
        if (grown)
          list = grown;
        logProblem(outOfMemoryError());
        _XSERVTransClose(made[j]);
        continue;
      }
      list = grown;
      _XSERVTransSetOption(made[j], TRANS_NONBLOCKING, 1);
      setCloseOnExec(_XSERVTransGetConnectionNumber(made[j]));
      listener->transport = made[j];
      list[stored++] = listener;
      list[stored] = nullptr;
    }
    free(made);
  }
  *listenerCount = stored;
  if (stored == 0) {
    free(list);
    return nullptr;
  }
  return list;
}

int getListenConnectionFd(const XListenConnection *listener) {
  return _XSERVTransGetConnectionNumber(listener->transport);
}

bool isListenConnectionLocal(const XListenConnection *listener) {
  return _XSERVTransIsLocal(listener->transport) != 0;
}

bool resetListenConnection(XListenConnection *listener) {
  if (!listener->transport)
    return false;
  if (_XSERVTransResetListener(listener->transport) != TRANS_RESET_FAILURE)
    return true;
  // A failed reset of a path socket has freed the transport already.
  listener->transport = nullptr;
  return false;
}

void closeListenConnection(XListenConnection *listener) {
  if (!listener)
    return;
  if (listener->transport) {
    _XSERVTransDisconnect(listener->transport);
    _XSERVTransClose(listener->transport);
  }
  free(listener);
}

bool isXDisplayNumberUnused(int displayNumber) {
  int count = 0;
  XListenConnection **listeners = openListenConnections(&displayNumber, 1, &count);
  if (!listeners)
    return false;
  for (int i = 0; i < count; ++i)
    closeListenConnection(listeners[i]);
  free(listeners);
  return count > 0;
}

XClientTransport openClientConnection(XListenConnection *listener, int *fd) {
  int status = 0;
  XtransConnInfo connection = _XSERVTransAccept(listener->transport, &status);
  if (!connection)
    return nullptr;
  if (status) {
    _XSERVTransClose(connection);
    return nullptr;
  }
  // Made non-blocking with the client record (newXClientOnDescriptor).
  *fd = _XSERVTransGetConnectionNumber(connection);
  setCloseOnExec(*fd);
  return connection;
}

void closeClientConnection(XClientTransport connection) {
  if (!connection)
    return;
  _XSERVTransDisconnect(connection);
  _XSERVTransClose(connection);
}

const char *getXClientIPAddress(XClientTransport connection) {
  static char text[80];
  int family = 0, length = 0;
  Xtransaddr *address = nullptr;
  if (!connection || _XSERVTransGetPeerAddr(connection, &family, &length, &address) < 0)
    return "?";
  const char *result = "?";
  if (_XSERVTransConvertAddress(&family, &length, &address) >= 0 && address) {
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(address);
    // Each family in its own form: a v6 peer is not four bytes of garbage.
    if (family == FamilyInternet && length >= 4) {
      snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
      result = text;
    } else if (family == FamilyInternet6 && length >= 16 &&
               inet_ntop(AF_INET6, bytes, text, sizeof text)) {
      result = text;
    } else if (family == FamilyLocal) {
      result = getHostname();
    }
  }
  free(address);
  return result;
}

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

// Reading and writing.

Word onXRequestsToReadAndDecode(Word data) {
  XClient *client = fromWord<XClient>(data);
  int result = readIntoBuffer(client->fd, xClientReadSize, &client->input);
  if (result == bufferEndOrError) {
    removeXClient(client, "Broken connection", 1);
    return 0;
  }
  if (result == bufferNoRoom) {
    // The socket stays readable, so waiting would spin: the client goes.
    removeXClient(client, "Out of memory", 1);
    return 0;
  }
  decodeBufferedRequests(client);
  return 0;
}

Word onXRequestsInBufferToDecode(Word data) {
  XClient *client = fromWord<XClient>(data);
  if (client->readOrder) {
    // This time-out order has run and goes with the loop; reading resumes.
    client->readOrder = newOrderWhenReadable(client->fd, onXRequestsToReadAndDecode, data);
  }
  decodeBufferedRequests(client);
  return 0;
}

Word sendXClientResponses(Word data) {
  XClient *client = fromWord<XClient>(data);
  int result = writeOutBuffer(&client->output);
  if (result == outBufferError) {
    removeXClient(client, "Broken connection", 1);
    return 0;
  }
  if (result == outBufferEmpty) {
    cancelOrder(client->writeOrder);
    client->writeOrder = nullptr;
  }
  recalcXClientBandWidth(client);
  return 0;
}

XClient *beginXClientOutputBatch(XClient *client) {
  XClient *previous = outputs().batchClient;
  outputs().batchClient = client;
  return previous;
}

void endXClientOutputBatch(XClient *client, XClient *previous) {
  outputs().batchClient = previous;
  if (!client || client == previous || client->fd < 0 || client->writeOrder ||
      !client->output.first)
    return;
  // A write error is found again, and the client removed, on the
  // writeable pass: the caller may still be using the record.
  if (writeOutBuffer(&client->output) != outBufferEmpty)
    client->writeOrder =
        newOrderWhenWriteable(client->fd, sendXClientResponses, toWord(client));
  else if (!client->readOrder)
    recalcXClientBandWidth(client);
}

bool flushXClientResponses(XClient *client, uint64_t ms) {
  if (client->fd < 0)
    return false;
  bool done = flushOutBuffer(&client->output, ms) != 0;
  if (done) {
    cancelOrder(client->writeOrder);
    client->writeOrder = nullptr;
  }
  recalcXClientBandWidth(client);
  return done;
}

uint8_t *sendDataToXClient(const void *message, uint32_t length, const char *swapFormat,
                           XClient *client) {
  if (!client || client->fd < 0)
    return nullptr;
  bool swap = client->decoder.swapped && swapFormat;
  if (length >= directWriteSize && !swap && !client->output.first) {
    // A large message for an idle socket goes out from where it lies;
    // only what the socket does not take is copied into the queue. An
    // error is found again on the writeable pass.
    ssize_t written = writeToDescriptor(client->fd, message, length);
    if (written == static_cast<ssize_t>(length))
      return static_cast<uint8_t *>(const_cast<void *>(message));
    if (written > 0) {
      uint32_t left = length - static_cast<uint32_t>(written);
      uint8_t *rest = allocOutBuffer(&client->output, left);
      if (!rest) {
        logProblem(outOfMemoryError());
        return nullptr;
      }
      memcpy(rest, static_cast<const uint8_t *>(message) + written, left);
      return rest;
    }
  }
  uint8_t *copy = allocOutBuffer(&client->output, length);
  if (!copy) {
    logProblem(outOfMemoryError());
    return nullptr;
  }
  memcpy(copy, message, length);
  if (swap)
    swapf(swapFormat, copy, copy + length);
  return copy;
}

void sendResponseToXClient(const void *response, uint32_t length, const char *swapFormat,
                           XClient *client) {
  if (!client)
    return;
  if (length)
    client->lastResponseType = static_cast<const uint8_t *>(response)[0];
  sendDataToXClient(response, length, swapFormat, client);
}

// Back-pressure and the proxy's server grab.

bool isXClientHeldByGrab(const XClient *client) {
  const XClient *holder = proxy.grabbingClient;
  if (!holder || holder == client)
    return false;
  return !(client->impervious && !proxy.rendererGrab);
}

namespace {

void setServerReading(XClient *client, bool read) {
  for (uint32_t i = 0; i < client->serverConnectionCount; ++i) {
    ServerConnection *c = client->serverConnections[i];
    if (!c || c->fd < 0 || c->broken)
      continue;
    if (read && !c->readOrder)
      c->readOrder = newOrderWhenReadable(c->fd, onXResponsesToReadAndDecode, toWord(c));
    else if (!read && c->readOrder) {
      cancelOrder(c->readOrder);
      c->readOrder = nullptr;
    }
  }
}

} // namespace

bool isXClientOutputFull(const XClient *client) {
  return getOutBufferSizeEstimated(&client->output) + client->packetBytes > clientOutputPauseSize ||
         client->pendingPackets > pendingPacketsPauseCount;
}

uint32_t countClosingXClientOutputs() {
  uint32_t n = 0;
  for (ClosingOutput *c = outputs().closing; c; c = c->next)
    ++n;
  return n;
}

void dropClosingXClientOutputs() {
  while (outputs().closing)
    endClosingOutput(outputs().closing);
}

void resetXClientOutputs() {
  dropClosingXClientOutputs();
  outputs().batchClient = nullptr;
}

void recalcXClientBandWidth(XClient *client) {
  if (client->fd < 0) {
    // A kept client's server connections are read whatever happens.
    setServerReading(client, true);
    return;
  }
  bool held = isXClientHeldByGrab(client);
  bool serverFull = false;
  for (uint32_t i = 0; i < client->serverConnectionCount; ++i)
    if (ServerConnection *c = client->serverConnections[i];
        c && getOutBufferSizeEstimated(&c->output) > serverOutputPauseSize)
      serverFull = true;
  // The client's own output counts too: requests the proxy answers itself
  // (errors above all) would otherwise grow it without bound for a client
  // that never reads. Until its set-up reply is out, what it sent early
  // waits in the input buffer and nothing more is read.
  bool ownFull = isXClientOutputFull(client);
  bool setupPending = client->setupRepliesAwaited && client->input.used;
  bool mayRead = !held && !client->holdOrder && !client->heldForServer && !serverFull && !ownFull && !setupPending;
  if (mayRead && !client->readOrder) {
    if (client->input.used)
      client->readOrder = newOrderWhenTimeout(bufferedDecodeDelay, onXRequestsInBufferToDecode,
                                               toWord(client));
    else
      client->readOrder =
          newOrderWhenReadable(client->fd, onXRequestsToReadAndDecode, toWord(client));
  } else if (!mayRead && client->readOrder) {
    cancelOrder(client->readOrder);
    client->readOrder = nullptr;
  }
  setServerReading(client, !held && getOutBufferSizeEstimated(&client->output) <= clientOutputPauseSize);
}

void grabServer(XClient *client) {
  proxy.grabbingClient = client;
  for (XClient *c = proxy.clients; c; c = c->next) {
    if (c == client || c->fd < 0 || (c->impervious && !proxy.rendererGrab))
      continue;
    cancelOrder(c->readOrder);
    c->readOrder = nullptr;
    setServerReading(c, false);
  }
}

void ungrabServer() {
  proxy.grabbingClient = nullptr;
  for (XClient *c = proxy.clients; c; c = c->next)
    recalcXClientBandWidth(c);
}

// Waiting for the servers for a client.

namespace {

// The synchronous round trip on every server connection of one client, or
// of every established client: all are started before the first is
// awaited, so the servers answer in parallel, and the heads' background
// windows are cleared while they do. A connection whose start failed is
// not awaited (no reply can come for it); the first error is returned.
Error syncClients(XClient *only) {
  Error first = nullptr;
  std::vector<ServerConnection *> started;
  for (XClient *c = only ? only : proxy.clients; c; c = only ? nullptr : c->next) {
    if (!only && !c->established)
      continue;
    for (uint32_t i = 0; i < c->serverConnectionCount; ++i)
      if (ServerConnection *connection = c->serverConnections[i]) {
        if (Error e = syncServerConnectionAsync(connection))
          first = first ? first : e;
        else
          started.push_back(connection);
      }
  }
  clearXHeadWindows(0);
  // Awaiting decodes nothing, so no connection goes meanwhile.
  for (ServerConnection *connection : started)
    if (Error e = awaitSyncServerConnectionAsync(connection))
      first = first ? first : e;
  return first;
}

} // namespace

Error syncXClientRequests(XClient *client) { return client ? syncClients(client) : nullptr; }

Error syncAllXClientRequests() { return syncClients(nullptr); }

Error getPointerPosition(XClient *client, XHead **head, int32_t *x, int32_t *y) {
  *head = displayContext->pointerHead;
  *x = displayContext->pointerX;
  *y = displayContext->pointerY;
  if (isPointerTracking())
    return nullptr;
  // The server answers after what the client asked for so far.
  if (Error e = syncXClientRequests(client))
    return e;
  int32_t qx, qy;
  if (*head && (*head)->server)
    if (XHead *h = queryPointerPosition((*head)->server, &qx, &qy)) {
      *head = h;
      *x = qx;
      *y = qy;
    }
  return nullptr;
}

Error syncFlushNecessaryXClientRequests() {
  Error first = nullptr;
  for (XClient *c = proxy.clients; c; c = c->next) {
    if (!c->established)
      continue;
    for (uint32_t i = 0; i < c->serverConnectionCount; ++i) {
      ServerConnection *connection = c->serverConnections[i];
      if (!connection || !connection->output.first || connection->syncMark)
        continue;
      if (Error e = syncServerConnectionAsync(connection))
        first = first ? first : e;
      else
        connection->syncMark = 1;
    }
  }
  return first;
}

Error syncAwaitNecessaryXClientRequests() {
  Error first = nullptr;
  for (XClient *c = proxy.clients; c; c = c->next)
    for (uint32_t i = 0; i < c->serverConnectionCount; ++i) {
      ServerConnection *connection = c->serverConnections[i];
      if (!connection || !connection->syncMark)
        continue;
      connection->syncMark = 0;
      if (Error e = awaitSyncServerConnectionAsync(connection))
        first = first ? first : e;
    }
  return first;
}

// Removal.

void removeXClient(XClient *client, const char *reason, int orderly) {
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
  free(client->saveSet);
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
  free(client);
}
