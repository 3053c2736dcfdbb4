// Stand-in until the transports land: one local socket per display, and a
// client is accepted and closed at once, since nothing serves it yet.
#include "Proxy/clientconnection.h"

#include "Base/logging.h"
#include "Proxy/xproxy.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

XClient *currentClient;

struct XListenConnection {
  int fd;
  char path[108];
};

static XListenConnection *openLocalListener(int displayNumber) {
  mkdir("/tmp/.X11-unix", 01777);
  chmod("/tmp/.X11-unix", 01777);
  XListenConnection *l = static_cast<XListenConnection *>(calloc(1, sizeof *l));
  if (!l)
    return nullptr;
  snprintf(l->path, sizeof l->path, "/tmp/.X11-unix/X%d", displayNumber);
  l->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", l->path);
  // A socket file nobody listens on any more is taken over.
  if (l->fd >= 0 && connect(l->fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
    close(l->fd);
    free(l);
    return nullptr;
  }
  if (l->fd >= 0) {
    close(l->fd);
    l->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  unlink(l->path);
  if (l->fd < 0 || bind(l->fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(l->fd, 128) != 0) {
    if (l->fd >= 0)
      close(l->fd);
    free(l);
    return nullptr;
  }
  return l;
}

XListenConnection **openListenConnections(const int *displayNumbers, int count,
                                          int *listenerCount) {
  *listenerCount = 0;
  XListenConnection **list =
      static_cast<XListenConnection **>(calloc(static_cast<size_t>(count) + 1, sizeof *list));
  if (!list)
    return nullptr;
  for (int i = count - 1; i >= 0; --i)
    if (XListenConnection *l = openLocalListener(displayNumbers[i]))
      list[(*listenerCount)++] = l;
  return list;
}

int getListenConnectionFd(const XListenConnection *listener) { return listener->fd; }
bool isListenConnectionLocal(const XListenConnection *) { return true; }
bool resetListenConnection(XListenConnection *) { return true; }

void closeListenConnection(XListenConnection *listener) {
  if (!listener)
    return;
  close(listener->fd);
  unlink(listener->path);
  free(listener);
}

XClient *newXClient(XProxyPort *port) {
  if (!port)
    return nullptr;
  int fd = accept4(getListenConnectionFd(port->listener), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0)
    close(fd);
  return nullptr;
}

void removeXClient(XClient *client, const char *, int) {
  List<XClient>::unlink(proxy.clients, client);
  proxy.clientCount--;
  if (client->fd >= 0)
    close(client->fd);
  free(client);
}
