#include "Proxy/access/xdmcp.h"

#include "Base/logging.h"
#include "Base/orders.h"
#include "Proxy/access/access.h"
#include "Proxy/access/auth.h"

extern "C" {
#include <X11/Xdmcp.h>
}
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t keepaliveDormancyMs = 180 * 1000;
constexpr uint64_t shortestWaitMs = 10;
constexpr uint32_t retransmitLimit = 7;
constexpr uint32_t keepaliveRetransmitLimit = 4;
constexpr uint32_t longestRetransmitSeconds = 32;
constexpr size_t maxPacket = XDM_MAX_MSGLEN;

XdmcpDisplay &X() { return displayContext->xdmcp; }

uint64_t now() { return X().now ? X().now() : getMonotonicMilliseconds(); }

// The manager's texts are outside input: only printable bytes reach the log.
void printable(const ARRAY8 &text, char *out, size_t size) {
  size_t n = 0;
  for (size_t i = 0; i < text.length && n + 1 < size && n < 80; ++i) {
    uint8_t c = text.data[i];
    out[n++] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
  }
  out[n] = 0;
}

// The display cannot go on: the process ends with code 1.
void fatal(const char *what, const ARRAY8 *detail) {
  static char text[160];
  char shown[96] = "";
  if (detail)
    printable(*detail, shown, sizeof shown);
  snprintf(text, sizeof text, "XDMCP: %s %s", what, shown);
  if (X().exit)
    X().exit(text, 1);
  else
    exitXProxyNow(text, 1);
}

bool sameAddress(const sockaddr_in &a, const sockaddr_in &b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

bool collecting() {
  XdmcpState s = X().state;
  return s == XdmcpState::collectQuery || s == XdmcpState::collectBroadcastQuery ||
         s == XdmcpState::collectIndirectQuery;
}

// Packets are written into one buffer and handed to the socket whole.
struct Packet {
  BYTE data[maxPacket];
  XdmcpBuffer buffer{data, static_cast<int>(maxPacket), 0, 0};
  bool ok = true;

  void header(uint16_t opcode, uint32_t length) {
    XdmcpHeader h{XDM_PROTOCOL_VERSION, opcode, static_cast<CARD16>(length)};
    ok = ok && length < maxPacket && XdmcpWriteHeader(&buffer, &h);
  }
  void card8(unsigned v) { ok = ok && XdmcpWriteCARD8(&buffer, v); }
  void card16(unsigned v) { ok = ok && XdmcpWriteCARD16(&buffer, v); }
  void card32(unsigned v) { ok = ok && XdmcpWriteCARD32(&buffer, v); }
  void array8(const void *bytes, uint16_t length) {
    ARRAY8 a{length, static_cast<CARD8Ptr>(const_cast<void *>(bytes))};
    ok = ok && XdmcpWriteARRAY8(&buffer, &a);
  }
  bool send(const sockaddr_in &address) const {
    if (!ok || X().fd < 0)
      return false;
    sockaddr_in to = address;
    to.sin_port = htons(X().port);
    const auto length = static_cast<size_t>(buffer.pointer);
    ssize_t n = X().send ? X().send(X().fd, data, length, &to)
                         : sendto(X().fd, data, length, MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr *>(&to), sizeof to);
    return n == static_cast<ssize_t>(length);
  }
};

const XdmcpAuthentication *currentAuthentication() {
  return X().current >= 0 ? &X().authentications[X().current] : nullptr;
}

void writeQuery(uint16_t opcode, Packet &p) {
  uint32_t length = 1;
  for (uint32_t i = 0; i < X().authenticationCount; ++i)
    length += 2u + X().authentications[i].nameLength;
  p.header(opcode, length);
  p.card8(X().authenticationCount);
  for (uint32_t i = 0; i < X().authenticationCount; ++i)
    p.array8(X().authentications[i].name, X().authentications[i].nameLength);
}

bool sendRequest() {
  const XdmcpAuthentication *a = currentAuthentication();
  uint8_t authData[64];
  uint16_t authLength = 0;
  if (a && a->generate)
    a->generate(a->data, a->dataLength, REQUEST, authData, &authLength);
  uint16_t nameLength = a ? a->nameLength : 0;
  auto idLength = static_cast<uint16_t>(strlen(X().displayId));
  uint32_t length = 2 + 1 + 2 * X().connectionCount + 1;
  for (uint32_t i = 0; i < X().connectionCount; ++i)
    length += 2u + X().connections[i].length;
  length += 2u + nameLength + 2u + authLength + 1;
  for (uint32_t i = 0; i < X().authorizationCount; ++i)
    length += 2u + X().authorizationLengths[i];
  length += 2u + idLength;
  Packet p;
  p.header(REQUEST, length);
  p.card16(X().displayNumber);
  p.card8(X().connectionCount);
  for (uint32_t i = 0; i < X().connectionCount; ++i)
    p.card16(X().connections[i].type);
  p.card8(X().connectionCount);
  for (uint32_t i = 0; i < X().connectionCount; ++i)
    p.array8(X().connections[i].address, X().connections[i].length);
  p.array8(a ? a->name : "", nameLength);
  p.array8(authData, authLength);
  p.card8(X().authorizationCount);
  for (uint32_t i = 0; i < X().authorizationCount; ++i)
    p.array8(X().authorizationNames[i], X().authorizationLengths[i]);
  p.array8(X().displayId, idLength);
  explicit_bzero(authData, sizeof authData);
  return p.send(X().request);
}

// Sends what the state asks for and sets the time-out for an answer.
void sendPacket() {
  Packet p;
  switch (X().state) {
  case XdmcpState::query:
  case XdmcpState::indirect:
    writeQuery(X().state == XdmcpState::query ? QUERY : INDIRECT_QUERY, p);
    p.send(X().manager);
    X().state = X().state == XdmcpState::query ? XdmcpState::collectQuery
                                                : XdmcpState::collectIndirectQuery;
    break;
  case XdmcpState::broadcast:
    writeQuery(BROADCAST_QUERY, p);
    for (uint32_t i = 0; i < X().broadcastCount; ++i)
      p.send(X().broadcasts[i]);
    X().state = XdmcpState::collectBroadcastQuery;
    break;
  case XdmcpState::startConnection:
    // One that cannot be sent is tried again at the next time-out.
    if (sendRequest())
      X().state = XdmcpState::awaitRequestResponse;
    break;
  case XdmcpState::manage: {
    auto classLength = static_cast<uint16_t>(strlen(X().displayClass));
    p.header(MANAGE, 4u + 2u + 2u + classLength);
    p.card32(X().sessionId);
    p.card16(X().displayNumber);
    p.array8(X().displayClass, classLength);
    p.send(X().request);
    X().state = XdmcpState::awaitManageResponse;
    break;
  }
  case XdmcpState::keepalive:
    p.header(KEEPALIVE, 6);
    p.card16(X().displayNumber);
    p.card32(X().sessionId);
    p.send(X().request);
    X().state = XdmcpState::awaitAliveResponse;
    break;
  default:
    return;
  }
  uint32_t seconds = X().retransmits >= 5 ? longestRetransmitSeconds : 2u << X().retransmits;
  if (seconds > longestRetransmitSeconds)
    seconds = longestRetransmitSeconds;
  X().timeoutTime = now() + seconds * 1000ull;
}

void restart() {
  X().state = X().initialState;
  X().retransmits = 0;
  X().timeoutTime = 0;
  sendPacket();
}

void sessionDead(const char *cause) {
  logError("XDMCP: %s, declaring session dead", cause);
  X().sessionFd = -1;
  markXProxyForReset("XDMCP session dead");
  restart();
}

Word onTimeout(Word) {
  // The order has run: the loop frees it.
  X().timeoutOrder = nullptr;
  XdmcpTimeout();
  return 0;
}

Word beforeWait(Word) {
  if (X().state == XdmcpState::off || X().timeoutTime == 0)
    return 0;
  cancelOrder(X().timeoutOrder);
  uint64_t t = now();
  uint64_t left = X().timeoutTime > t ? X().timeoutTime - t : 0;
  X().timeoutOrder = newOrderWhenTimeout(left < shortestWaitMs ? shortestWaitMs : left, onTimeout, 0);
  return 0;
}

Word onReadable(Word) {
  uint8_t packet[maxPacket];
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;
  ssize_t n = recvfrom(X().fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr *>(&from),
                       &fromLength);
  if (n <= 0 || from.sin_family != AF_INET)
    return 0;
  XdmcpReceive(packet, static_cast<size_t>(n), &from);
  return 0;
}

// The arrays a packet carries, freed when it has been handled.
struct Arrays {
  ARRAY8 a[4] = {};
  ~Arrays() {
    for (ARRAY8 &x : a)
      XdmcpDisposeARRAY8(&x);
  }
};

bool sameText(const ARRAY8 &a, const char *text, uint16_t length) {
  return a.length == length && (length == 0 || memcmp(a.data, text, length) == 0);
}

void receiveWilling(XdmcpBuffer &b, uint16_t length, const sockaddr_in &from) {
  Arrays r;
  ARRAY8 &authName = r.a[0], &hostname = r.a[1], &status = r.a[2];
  if (!XdmcpReadARRAY8(&b, &authName) || !XdmcpReadARRAY8(&b, &hostname) ||
      !XdmcpReadARRAY8(&b, &status) ||
      length != 6u + authName.length + hostname.length + status.length)
    return;
  if (X().keyRequired && !sameText(authName, xdmAuthenticationName,
                                   static_cast<uint16_t>(strlen(xdmAuthenticationName)))) {
    char shown[96];
    printable(hostname, shown, sizeof shown);
    logWarning("XDMCP: manager %s does not authenticate itself, though a key is set: refused",
               shown);
    return;
  }
  X().request = from;
  XdmcpSetAuthentication(authName.data, authName.length);
  X().state = XdmcpState::startConnection;
  sendPacket();
}

void receiveAccept(XdmcpBuffer &b, uint16_t length) {
  CARD32 sessionId;
  Arrays r;
  ARRAY8 &authName = r.a[0], &authData = r.a[1], &authzName = r.a[2], &authzData = r.a[3];
  if (!XdmcpReadCARD32(&b, &sessionId) || !XdmcpReadARRAY8(&b, &authName) ||
      !XdmcpReadARRAY8(&b, &authData) || !XdmcpReadARRAY8(&b, &authzName) ||
      !XdmcpReadARRAY8(&b, &authzData) ||
      length != 12u + authName.length + authData.length + authzName.length + authzData.length)
    return;
  if (!XdmcpCheckAuthentication(authName.data, authName.length, authData.data, authData.length,
                                ACCEPT)) {
    fatal("Authentication Failure", &authName);
    return;
  }
  AugmentSelf(reinterpret_cast<const sockaddr *>(&X().request), sizeof X().request);
  if (!XdmcpAddAuthorization(authzName.data, authzName.length, authzData.data,
                             authzData.length)) {
    // Opening the local hosts instead would admit every local user.
    char shown[96];
    printable(authzName, shown, sizeof shown);
    logError("XDMCP: the manager's authorization '%s' could not be added: access stays closed",
             shown);
  }
  if (authzData.length)
    explicit_bzero(authzData.data, authzData.length);
  X().sessionId = sessionId;
  X().state = XdmcpState::manage;
  sendPacket();
}

void receiveDecline(XdmcpBuffer &b, uint16_t length) {
  Arrays r;
  ARRAY8 &status = r.a[0], &authName = r.a[1], &authData = r.a[2];
  if (!XdmcpReadARRAY8(&b, &status) || !XdmcpReadARRAY8(&b, &authName) ||
      !XdmcpReadARRAY8(&b, &authData) ||
      length != 6u + status.length + authName.length + authData.length)
    return;
  if (XdmcpCheckAuthentication(authName.data, authName.length, authData.data, authData.length,
                               DECLINE))
    fatal("Session declined", &status);
}

void receiveFailed(XdmcpBuffer &b, uint16_t length) {
  CARD32 sessionId;
  Arrays r;
  if (!XdmcpReadCARD32(&b, &sessionId) || !XdmcpReadARRAY8(&b, &r.a[0]) ||
      length != 6u + r.a[0].length)
    return;
  if (sessionId == X().sessionId)
    fatal("Session failed", &r.a[0]);
}

void receiveAlive(XdmcpBuffer &b, uint16_t length) {
  CARD8 running;
  CARD32 sessionId;
  if (length != 5 || !XdmcpReadCARD8(&b, &running) || !XdmcpReadCARD32(&b, &sessionId))
    return;
  // A manager that says its session no longer runs is believed.
  if (running && sessionId == X().sessionId) {
    X().state = XdmcpState::runSession;
    X().timeoutTime = now() + keepaliveDormancyMs;
  } else {
    sessionDead("Alive response indicates session dead");
  }
}

} // namespace

void XdmcpReceive(const uint8_t *packet, size_t length, const sockaddr_in *from) {
  if (X().state == XdmcpState::off || length < 6 || length > maxPacket)
    return;
  XdmcpBuffer b{const_cast<BYTE *>(packet), static_cast<int>(length), 0,
                static_cast<int>(length)};
  XdmcpHeader h;
  if (!XdmcpReadHeader(&b, &h) || h.version != XDM_PROTOCOL_VERSION || h.length > length - 6)
    return;
  // Who may speak: before a manager answered, the one asked (anyone, for
  // a broadcast or an indirect query); after, only the one that answered.
  sockaddr_in asked = X().manager;
  asked.sin_port = htons(X().port);
  bool fromManager = X().haveManager && sameAddress(*from, asked);
  bool fromRequest = sameAddress(*from, X().request);
  bool askedAnyone = X().initialState == XdmcpState::broadcast ||
                     X().initialState == XdmcpState::indirect;
  XdmcpState s = X().state;
  bool taken = false;
  switch (h.opcode) {
  case WILLING:
    if (collecting() && (s != XdmcpState::collectQuery || fromManager)) {
      X().retransmits = 0;
      receiveWilling(b, h.length, *from);
      taken = true;
    }
    break;
  case UNWILLING:
    // Another manager of a broadcast may still be willing.
    if (collecting() && fromManager && s != XdmcpState::collectBroadcastQuery) {
      ARRAY8 status{static_cast<CARD16>(strlen("Host unwilling")),
                    reinterpret_cast<CARD8Ptr>(const_cast<char *>("Host unwilling"))};
      Arrays r;
      bool haveText = XdmcpReadARRAY8(&b, &r.a[0]) && XdmcpReadARRAY8(&b, &r.a[1]) &&
                      r.a[1].length > 0;
      fatal("Manager unwilling", haveText ? &r.a[1] : &status);
      return;
    }
    break;
  case ACCEPT:
    if (s == XdmcpState::awaitRequestResponse && fromRequest) {
      X().retransmits = 0;
      receiveAccept(b, h.length);
      taken = true;
    }
    break;
  case DECLINE:
    if (s == XdmcpState::awaitRequestResponse && fromRequest) {
      receiveDecline(b, h.length);
      taken = true;
    }
    break;
  case REFUSE: {
    CARD32 sessionId;
    if (s == XdmcpState::awaitManageResponse && fromRequest && h.length == 4 &&
        XdmcpReadCARD32(&b, &sessionId) && sessionId == X().sessionId) {
      X().retransmits = 0;
      X().state = XdmcpState::startConnection;
      sendPacket();
      taken = true;
    }
    break;
  }
  case FAILED:
    if (s == XdmcpState::awaitManageResponse && fromRequest) {
      receiveFailed(b, h.length);
      taken = true;
    }
    break;
  case ALIVE:
    if (s == XdmcpState::awaitAliveResponse && fromRequest) {
      X().retransmits = 0;
      receiveAlive(b, h.length);
      taken = true;
    }
    break;
  default:
    break;
  }
  // Given up: a packet from a manager that may answer starts again.
  if (X().state == XdmcpState::awaitUserInput && (fromManager || fromRequest || askedAnyone))
    restart();
  else if (taken && X().state == XdmcpState::runSession && proxy.clients)
    X().timeoutTime = now() + keepaliveDormancyMs;
}

void XdmcpTimeout() {
  if (X().state == XdmcpState::off || X().timeoutTime == 0 || now() < X().timeoutTime)
    return;
  if (X().state == XdmcpState::runSession) {
    X().state = XdmcpState::keepalive;
    sendPacket();
    return;
  }
  X().retransmits++;
  if (X().state == XdmcpState::awaitAliveResponse &&
      X().retransmits >= keepaliveRetransmitLimit) {
    sessionDead("too many keepalive retransmissions");
    return;
  }
  if (X().retransmits >= retransmitLimit) {
    logError("XDMCP: too many retransmissions");
    X().state = XdmcpState::awaitUserInput;
    X().timeoutTime = 0;
    X().retransmits = 0;
    return;
  }
  switch (X().state) {
  case XdmcpState::collectQuery:
    X().state = XdmcpState::query;
    break;
  case XdmcpState::collectBroadcastQuery:
    X().state = XdmcpState::broadcast;
    break;
  case XdmcpState::collectIndirectQuery:
    X().state = XdmcpState::indirect;
    break;
  case XdmcpState::awaitRequestResponse:
    X().state = XdmcpState::startConnection;
    break;
  case XdmcpState::awaitManageResponse:
    X().state = XdmcpState::manage;
    break;
  case XdmcpState::awaitAliveResponse:
    X().state = XdmcpState::keepalive;
    break;
  default:
    break;
  }
  sendPacket();
}

uint64_t XdmcpTimeoutTime() { return X().timeoutTime; }
XdmcpState XdmcpCurrentState() { return X().state; }
bool XdmcpSessionEnded() {
  return X().state != XdmcpState::off && X().state == X().initialState && X().timeoutTime == 0;
}

namespace {

void resolveManager(const char *host) {
  if (!host) {
    X().exit ? X().exit("Xserver: missing host name in command line", 1)
             : exitXProxyNow("Xserver: missing host name in command line", 1);
    return;
  }
  addrinfo hints{}, *found = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  static char text[300];
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) {
    snprintf(text, sizeof text, "Xserver: unknown host: %s", host);
    X().exit ? X().exit(text, 1) : exitXProxyNow(text, 1);
    return;
  }
  if (found->ai_addrlen != sizeof(sockaddr_in)) {
    freeaddrinfo(found);
    snprintf(text, sizeof text, "Xserver: host on strange network %s", host);
    X().exit ? X().exit(text, 1) : exitXProxyNow(text, 1);
    return;
  }
  memcpy(&X().manager, found->ai_addr, sizeof X().manager);
  X().haveManager = true;
  freeaddrinfo(found);
}

void copyText(char *to, size_t size, const char *from) { snprintf(to, size, "%s", from); }

} // namespace

int XdmcpOptions(int count, char **options, int index) {
  const char *w = options[index];
  const char *value = index + 1 < count ? options[index + 1] : nullptr;
  if (strcmp(w, "-query") == 0 || strcmp(w, "-indirect") == 0) {
    X().initialState = w[1] == 'q' ? XdmcpState::query : XdmcpState::indirect;
    resolveManager(value);
    return index + 2;
  }
  if (strcmp(w, "-broadcast") == 0) {
    X().initialState = XdmcpState::broadcast;
    return index + 1;
  }
  if (strcmp(w, "-once") == 0) {
    X().once = true;
    return index + 1;
  }
  if (!value)
    return count;
  if (strcmp(w, "-port") == 0) {
    // Every address takes the port when a packet goes out.
    unsigned long port = strtoul(value, nullptr, 10);
    if (port > 0 && port <= 65535)
      X().port = static_cast<uint16_t>(port);
  } else if (strcmp(w, "-class") == 0) {
    copyText(X().displayClass, sizeof X().displayClass, value);
  } else if (strcmp(w, "-displayID") == 0) {
    copyText(X().displayId, sizeof X().displayId, value);
  } else if (strcmp(w, "-cookie") == 0) {
    if (X().keyText) {
      explicit_bzero(X().keyText, strlen(X().keyText));
      free(X().keyText);
    }
    X().keyText = strdup(value);
    // The option vector is freed by its maker: no copy of the key stays.
    explicit_bzero(options[index + 1], strlen(options[index + 1]));
  }
  return index + 2;
}

void XdmcpInit() {
  X().state = X().initialState;
  if (X().keyText) {
    XdmAuthenticationInit(X().keyText, strlen(X().keyText));
    X().keyRequired = true;
    explicit_bzero(X().keyText, strlen(X().keyText));
    free(X().keyText);
    X().keyText = nullptr;
  }
  if (X().state == XdmcpState::off)
    return;
  XdmcpRegisterAuthorizations();
  AccessUsingXdmcp();
  if (!X().beforeWaitOrder)
    X().beforeWaitOrder = newOrderBeforeSelect(beforeWait, 0);
  X().retransmits = 0;
  X().displayNumber = proxy.displayNumber;
  if (X().openSocket) {
    X().fd = X().openSocket();
  } else {
    X().fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int on = 1;
    if (X().fd < 0)
      logWarning("XDMCP: %s", "UDP socket creation failed");
    else if (setsockopt(X().fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
      logWarning("XDMCP: %s", "UDP set broadcast socket-option failed");
  }
  if (X().fd >= 0 && !X().openSocket)
    X().readOrder = newOrderWhenReadable(X().fd, onReadable, 0);
  sendPacket();
}

void XdmcpReset() {
  if (X().state == XdmcpState::off)
    return;
  X().state = X().initialState;
  cancelOrder(X().timeoutOrder);
  X().timeoutOrder = nullptr;
  if (!X().beforeWaitOrder)
    X().beforeWaitOrder = newOrderBeforeSelect(beforeWait, 0);
  X().retransmits = 0;
  X().timeoutTime = 0;
  sendPacket();
}

void XdmcpOpenDisplay(int fd) {
  if (X().state != XdmcpState::awaitManageResponse)
    return;
  X().state = XdmcpState::runSession;
  X().sessionFd = fd;
  // The manage time-out is over: the next packet is a keep-alive.
  X().timeoutTime = now() + keepaliveDormancyMs;
}

void XdmcpCloseDisplay(int fd) {
  if ((X().state != XdmcpState::runSession && X().state != XdmcpState::awaitAliveResponse) ||
      fd < 0 || fd != X().sessionFd)
    return;
  X().state = X().initialState;
  X().sessionFd = -1;
  X().timeoutTime = 0;
  if (X().once)
    markXProxyForExit("XDMCP close display");
  else
    markXProxyForReset("XDMCP close display");
}

void XdmcpRegisterConnection(uint16_t type, const uint8_t *address, uint16_t length) {
  if (X().connectionsReset != proxy.resetCount) {
    X().connectionCount = 0;
    X().connectionsReset = proxy.resetCount;
  }
  if (X().connectionCount >= xdmcpMaxConnections || length > sizeof X().connections[0].address)
    return;
  XdmcpConnection &c = X().connections[X().connectionCount++];
  c.type = type;
  c.length = length;
  memcpy(c.address, address, length);
}

void XdmcpRegisterBroadcastAddress(const sockaddr_in *address) {
  if (X().broadcastCount < xdmcpMaxBroadcasts)
    X().broadcasts[X().broadcastCount++] = *address;
}

void XdmcpRegisterAuthorizations() {
  X().authorizationCount = 0;
  RegisterAuthorizations(XdmcpRegisterAuthorization);
}

void XdmcpRegisterAuthorization(const char *name, uint16_t length) {
  // The names are the protocol table's constants.
  if (X().authorizationCount >= sizeof X().authorizationNames / sizeof X().authorizationNames[0])
    return;
  X().authorizationNames[X().authorizationCount] = name;
  X().authorizationLengths[X().authorizationCount++] = length;
}

void XdmcpRegisterAuthentication(const XdmcpAuthentication &authentication) {
  for (uint32_t i = 0; i < X().authenticationCount; ++i)
    if (X().authentications[i].nameLength == authentication.nameLength &&
        memcmp(X().authentications[i].name, authentication.name, authentication.nameLength) == 0) {
      X().authentications[i] = authentication;
      return;
    }
  if (X().authenticationCount < xdmcpMaxAuthentications)
    X().authentications[X().authenticationCount++] = authentication;
}

void XdmcpSetAuthentication(const uint8_t *name, uint16_t length) {
  for (uint32_t i = 0; i < X().authenticationCount; ++i)
    if (X().authentications[i].nameLength == length &&
        (length == 0 || memcmp(X().authentications[i].name, name, length) == 0))
      X().current = static_cast<int>(i);
}

bool XdmcpCheckAuthentication(const uint8_t *name, uint16_t nameLength, const uint8_t *data,
                              uint16_t dataLength, uint16_t opcode) {
  const XdmcpAuthentication *a = currentAuthentication();
  // With a key, an answer without authentication does not count.
  if (X().keyRequired && (!a || !a->validate))
    return false;
  if (!a)
    return nameLength == 0;
  if (nameLength != a->nameLength || memcmp(name, a->name, nameLength) != 0)
    return false;
  return !a->validate || a->validate(a->data, a->dataLength, data, dataLength, opcode);
}

bool XdmcpAddAuthorization(const uint8_t *name, uint16_t nameLength, uint8_t *data,
                           uint16_t dataLength) {
  const XdmcpAuthentication *a = currentAuthentication();
  const char *text = reinterpret_cast<const char *>(name);
  if (a && a->addAuthorization)
    return a->addAuthorization(nameLength, text, dataLength, data);
  return AddAuthorization(nameLength, text, dataLength, data);
}

void XdmcpRegisterManufacturerDisplayID(const char *id, uint16_t length) {
  snprintf(X().displayId, sizeof X().displayId, "%.*s", static_cast<int>(length), id);
}

void XdmcpRegisterDisplayClass(const char *name, uint16_t length) {
  snprintf(X().displayClass, sizeof X().displayClass, "%.*s", static_cast<int>(length), name);
}

void resetXdmcp() {
  cancelOrder(X().timeoutOrder);
  cancelOrder(X().readOrder);
  cancelOrder(X().beforeWaitOrder);
  if (X().fd >= 0 && !X().openSocket)
    close(X().fd);
  if (X().keyText) {
    explicit_bzero(X().keyText, strlen(X().keyText));
    free(X().keyText);
  }
  explicit_bzero(X().authentications, sizeof X().authentications);
  X() = XdmcpDisplay{};
}
