// How the connection gets to the X library (libX11 1.8 on libxcb, Debian 12):
// the library's display open makes its connection only through the libxcb
// calls xcb_connect and xcb_connect_to_display_with_auth_info, with no hook
// of its own. This unit defines both; the program's own definitions come
// before libxcb's in the dynamic symbol search, so the library's open lands
// here. Without a request on the calling thread they forward to libxcb's
// (found with dlsym(RTLD_NEXT)). With one, the connector
//   1. connects the socket itself without blocking (abstract, then path
//      Unix socket, or TCP), bounded by the request's monotonic deadline;
//   2. writes the set-up prefix (with the marker when asked) and the
//      authorization;
//   3. reads the server's whole set-up reply, again bounded by the deadline;
//   4. hands over: libxcb's xcb_connect_to_fd gets one end of a socketpair
//      whose other end replays that reply (libxcb's own prefix goes into the
//      pair and is dropped), and once libxcb holds the connection, dup3 puts
//      the real socket over the pair's descriptor.
// A refused set-up is replayed the same way, so libxcb prints the server's
// reason on standard error and fails as it would on its own. Nothing here
// blocks past the deadline and nothing needs a signal to cut it off.
#include "XToolkit/xconnect.h"

#include "Base/fd.h"
#include "Base/orders.h"
#include "XToolkit/misc.h"

#include <X11/Xauth.h>
#include <X11/Xdefs.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

thread_local const XConnectRequest *activeRequest;

constexpr char cookieName[] = "MIT-MAGIC-COOKIE-1";

// Milliseconds left until the deadline, 0 when it has come.
int remainingMs(const XConnectRequest *request) {
  uint64_t now = getMonotonicMilliseconds();
  if (now >= request->deadline)
    return 0;
  uint64_t left = request->deadline - now;
  return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

// Waits until the descriptor is ready for `events` or the deadline comes;
// the wait also watches the signal pipe, so an exit signal ends it.
bool awaitReady(int fd, short events, const XConnectRequest *request) {
  int left = remainingMs(request);
  if (left == 0)
    return false;
  return events == POLLOUT ? awaitFileDescriptorWriteable(fd, static_cast<uint64_t>(left))
                           : awaitFileDescriptorReadable(fd, static_cast<uint64_t>(left));
}

int connectUnix(const char *path, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  size_t n = strlen(path);
  size_t offset = abstract ? 1 : 0;
  if (n + offset >= sizeof address.sun_path)
    return -1;
  memcpy(address.sun_path + offset, path, n);
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + n +
                                            (abstract ? 0 : 1));
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int connectTcp(const char *host, int display, const XConnectRequest *request) {
  char port[16];
  snprintf(port, sizeof port, "%d", 6000 + display);
  // A bracketed IPv6 address loses its brackets.
  char name[256];
  snprintf(name, sizeof name, "%s", host);
  size_t n = strlen(name);
  if (n >= 2 && name[0] == '[' && name[n - 1] == ']') {
    memmove(name, name + 1, n - 2);
    name[n - 2] = 0;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo *list = nullptr;
  if (getaddrinfo(name, port, &hints, &list) != 0)
    return -1;
  int fd = -1;
  for (addrinfo *a = list; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0)
      continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0)
      break;
    int problem = errno;
    if (problem == EINPROGRESS && awaitReady(fd, POLLOUT, request)) {
      socklen_t size = sizeof problem;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &problem, &size) == 0 && problem == 0)
        break;
    }
    close(fd);
    fd = -1;
  }
  freeaddrinfo(list);
  return fd;
}

// The transport connection of the name, or -1.
int connectTransport(const XDisplayNameParts &parts, const XConnectRequest *request) {
  bool unixProtocol = strcmp(parts.protocol, "unix") == 0 || strcmp(parts.protocol, "local") == 0;
  if (parts.decnet)
    return -1;
  if (unixProtocol || !parts.host[0] || strcmp(parts.host, "unix") == 0) {
    char path[64];
    snprintf(path, sizeof path, "/tmp/.X11-unix/X%d", parts.display);
    int fd = connectUnix(path, true);
    if (fd < 0)
      fd = connectUnix(path, false);
    return fd;
  }
  if (parts.display > 65535 - 6000)
    return -1;
  return connectTcp(parts.host, parts.display, request);
}

struct Cookie {
  std::vector<char> name, data;
};

// What the library would find in the authority file for this connection.
bool lookUpAuthorization(int fd, int display, Cookie *cookie) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &size) != 0)
    return false;
  unsigned short family = FamilyLocal;
  const char *address = nullptr;
  unsigned short addressLength = 0;
  char host[256] = "";
  in_addr v4;
  if (peer.ss_family == AF_INET) {
    v4 = reinterpret_cast<sockaddr_in *>(&peer)->sin_addr;
    if ((ntohl(v4.s_addr) >> 24) != 127) {
      family = FamilyInternet;
      address = reinterpret_cast<const char *>(&v4);
      addressLength = 4;
    }
  } else if (peer.ss_family == AF_INET6) {
    const in6_addr &a = reinterpret_cast<sockaddr_in6 *>(&peer)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] != 127) {
      family = FamilyInternet;
      address = reinterpret_cast<const char *>(a.s6_addr + 12);
      addressLength = 4;
    } else if (!IN6_IS_ADDR_LOOPBACK(&a) && !IN6_IS_ADDR_V4MAPPED(&a)) {
      family = FamilyInternet6;
      address = reinterpret_cast<const char *>(a.s6_addr);
      addressLength = 16;
    }
  }
  if (family == FamilyLocal) {
    if (gethostname(host, sizeof host - 1) != 0)
      return false;
    address = host;
    addressLength = static_cast<unsigned short>(strlen(host));
  }
  char number[16];
  snprintf(number, sizeof number, "%d", display);
  char *types[] = {const_cast<char *>(cookieName)};
  int typeLengths[] = {static_cast<int>(sizeof cookieName - 1)};
  Xauth *entry = XauGetBestAuthByAddr(family, addressLength, address,
                                      static_cast<unsigned short>(strlen(number)), number, 1,
                                      types, typeLengths);
  if (!entry)
    return false;
  cookie->name.assign(entry->name, entry->name + entry->name_length);
  cookie->data.assign(entry->data, entry->data + entry->data_length);
  XauDisposeAuth(entry);
  return true;
}

bool sendAll(int fd, const uint8_t *bytes, size_t length, const XConnectRequest *request) {
  while (length > 0) {
    ssize_t n = send(fd, bytes, length, MSG_NOSIGNAL);
    if (n > 0) {
      bytes += n;
      length -= static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!awaitReady(fd, POLLOUT, request))
        return false;
    } else
      return false;
  }
  return true;
}

bool receiveAll(int fd, uint8_t *bytes, size_t length, const XConnectRequest *request) {
  while (length > 0) {
    ssize_t n = recv(fd, bytes, length, 0);
    if (n > 0) {
      bytes += n;
      length -= static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!awaitReady(fd, POLLIN, request))
        return false;
    } else
      return false;
  }
  return true;
}

void appendPadded(std::vector<uint8_t> &out, const char *bytes, size_t length) {
  out.insert(out.end(), bytes, bytes + length);
  out.resize((out.size() + 3) & ~size_t{3}, 0);
}

// The handshake: prefix and authorization out, the whole set-up reply in.
bool handshake(int fd, const Cookie &cookie, const XConnectRequest *request,
               std::vector<uint8_t> *reply) {
  if (cookie.name.size() > 0xFFFF || cookie.data.size() > 0xFFFF)
    return false;
  std::vector<uint8_t> out(xConnectionPrefixSize);
  buildXConnectionPrefix(out.data(), request->marker, static_cast<uint16_t>(cookie.name.size()),
                         static_cast<uint16_t>(cookie.data.size()));
  appendPadded(out, cookie.name.data(), cookie.name.size());
  appendPadded(out, cookie.data.data(), cookie.data.size());
  if (!sendAll(fd, out.data(), out.size(), request))
    return false;
  reply->resize(8);
  if (!receiveAll(fd, reply->data(), 8, request))
    return false;
  uint16_t units = loadField<uint16_t>(reply->data() + 6);
  reply->resize(8 + size_t{units} * 4);
  return receiveAll(fd, reply->data() + 8, size_t{units} * 4, request);
}

using ConnectFunction = xcb_connection_t *(*)(const char *, int *);
using ConnectWithAuthFunction = xcb_connection_t *(*)(const char *, xcb_auth_info_t *, int *);

xcb_connection_t *failedConnection() {
  // libxcb answers an unusable descriptor with its static error connection,
  // which is what the library expects of a failed connect.
  return xcb_connect_to_fd(-1, nullptr);
}

// Lets libxcb read the reply from a socketpair, then swaps in the real
// socket. Takes over `fd`.
xcb_connection_t *handOver(int fd, const std::vector<uint8_t> &reply) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    close(fd);
    return failedConnection();
  }
  // The reply must not reach the pair before libxcb has written its own
  // set-up request: while libxcb writes, it also reads whatever arrives and
  // takes it for ordinary replies, so an early set-up reply is eaten and the
  // open then waits for ever. The writer first reads libxcb's request (12
  // bytes and the padded authorization) and only then answers.
  auto answer = [&reply, end = pair[1]] {
    auto receive = [end](uint8_t *into, size_t n) {
      for (size_t got = 0; got < n;) {
        ssize_t r = recv(end, into + got, n - got, 0);
        if (r > 0)
          got += static_cast<size_t>(r);
        else if (!(r < 0 && errno == EINTR))
          return false;
      }
      return true;
    };
    uint8_t request[12];
    if (!receive(request, sizeof request))
      return;
    bool msbFirst = request[0] == 'B';
    auto card16 = [msbFirst](const uint8_t *p) {
      return static_cast<size_t>(msbFirst ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]));
    };
    size_t rest = ((card16(request + 6) + 3) & ~size_t{3}) + ((card16(request + 8) + 3) & ~size_t{3});
    std::vector<uint8_t> authorization(rest);
    if (rest && !receive(authorization.data(), rest))
      return;
    size_t done = 0;
    while (done < reply.size()) {
      ssize_t n = send(end, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
      if (n > 0)
        done += static_cast<size_t>(n);
      else if (n < 0 && errno == EINTR)
        continue;
      else
        break;
    }
  };
  // This runs inside libX11's C frames: a thread that cannot start is a
  // failed open, never an exception.
  std::thread writer;
  try {
    writer = std::thread(answer);
  } catch (...) {
    close(pair[0]);
    close(pair[1]);
    close(fd);
    return failedConnection();
  }
  xcb_connection_t *connection = xcb_connect_to_fd(pair[0], nullptr);
  if (xcb_connection_has_error(connection))
    shutdown(pair[1], SHUT_RDWR); // the writer must not wait for a reader
  writer.join();
  close(pair[1]);
  if (xcb_connection_has_error(connection) || reply[0] != 1) {
    close(fd);
    return connection;
  }
  int held = xcb_get_file_descriptor(connection);
  // libxcb set non-blocking mode on the pair's end; the real socket was
  // made non-blocking when it was opened.
  if (held < 0 || dup3(fd, held, O_CLOEXEC) < 0) {
    close(fd);
    xcb_disconnect(connection);
    return failedConnection();
  }
  close(fd);
  return connection;
}

xcb_connection_t *connectForRequest(const char *name, xcb_auth_info_t *libraryAuth, int *screen,
                                    const XConnectRequest *request) {
  if (!name || !*name)
    name = getenv("DISPLAY");
  XDisplayNameParts parts;
  if (!name || !parseXDisplayName(name, &parts) || remainingMs(request) == 0)
    return failedConnection();
  int fd = connectTransport(parts, request);
  if (fd < 0)
    return failedConnection();
  Cookie cookie;
  if (request->authorizationName) {
    cookie.name.assign(request->authorizationName,
                       request->authorizationName + request->authorizationNameLength);
    if (request->authorizationData && request->authorizationDataLength > 0)
      cookie.data.assign(request->authorizationData,
                         request->authorizationData + request->authorizationDataLength);
  } else if (libraryAuth && libraryAuth->name) {
    cookie.name.assign(libraryAuth->name, libraryAuth->name + libraryAuth->namelen);
    cookie.data.assign(libraryAuth->data, libraryAuth->data + libraryAuth->datalen);
  } else
    lookUpAuthorization(fd, parts.display, &cookie);
  std::vector<uint8_t> reply;
  if (!handshake(fd, cookie, request, &reply)) {
    close(fd);
    return failedConnection();
  }
  if (screen)
    *screen = parts.screen;
  return handOver(fd, reply);
}

} // namespace

void setXConnectRequest(const XConnectRequest *request) { activeRequest = request; }

void buildXConnectionPrefix(uint8_t prefix[xConnectionPrefixSize], bool marker,
                            uint16_t nameLength, uint16_t dataLength) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
  prefix[0] = 0x6C; // least significant byte first
  prefix[1] = marker ? 0x2A : 0;
  storeField<uint16_t>(prefix + 2, 11);
  storeField<uint16_t>(prefix + 4, 0);
  storeField<uint16_t>(prefix + 6, nameLength);
  storeField<uint16_t>(prefix + 8, dataLength);
  storeField<uint16_t>(prefix + 10, marker ? 0xFFFF : 0);
}

extern "C" xcb_connection_t *xcb_connect_to_display_with_auth_info(const char *name,
                                                                   xcb_auth_info_t *auth,
                                                                   int *screen) {
  if (const XConnectRequest *request = activeRequest)
    return connectForRequest(name, auth, screen, request);
  static const auto library = reinterpret_cast<ConnectWithAuthFunction>(
      dlsym(RTLD_NEXT, "xcb_connect_to_display_with_auth_info"));
  return library ? library(name, auth, screen) : failedConnection();
}

extern "C" xcb_connection_t *xcb_connect(const char *name, int *screen) {
  if (const XConnectRequest *request = activeRequest)
    return connectForRequest(name, nullptr, screen, request);
  static const auto library = reinterpret_cast<ConnectFunction>(dlsym(RTLD_NEXT, "xcb_connect"));
  return library ? library(name, screen) : failedConnection();
}
