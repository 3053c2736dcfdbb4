#include "Proxy/connections/listeners.h"

#include "Base/filesys.h"
#include "Base/logging.h"
#include "Proxy/connections/xtransport.h"

#include <X11/X.h>
#include <X11/Xauth.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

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
