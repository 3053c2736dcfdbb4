#include "Proxy/access/access.h"

#include "Base/base.h"
#include "Base/fd.h"
#include "Base/logging.h"
#include "Base/process.h"
#include "Proxy/access/auth.h"
#include "Proxy/access/xdmcp.h"
#include "Proxy/model/xclient.h"
#include "Proxy/connections/xtransport.h"
#include "Proxy/model/context.h"

#include <X11/X.h>
#include <X11/Xproto.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// One host of the access list or of the proxy's own addresses; the display
// context holds both lists.
struct HostEntry {
  HostEntry *next;
  HostEntry *previous;
  uint16_t family;
  uint16_t length;
  uint32_t requested; // a self host also added explicitly: kept when local access goes
  uint8_t address[];
};

namespace {

// Named limits on what clients can make the proxy keep.
constexpr uint32_t maxValidHosts = 1024;
constexpr uint32_t maxHostAddressLength = 1100; // "hostname", a NUL and 1024 characters
constexpr size_t maxHostNameLength = 1024;
constexpr size_t maxUserNameLength = 256;
constexpr size_t hostFileLineSize = 120;

XHostAccess &hosts() { return displayContext->hostAccess; }

HostEntry *newHostEntry(uint16_t family, uint16_t length, const uint8_t *address) {
  auto *entry = static_cast<HostEntry *>(calloc(1, sizeof(HostEntry) + length));
  if (!entry)
    return nullptr;
  entry->family = family;
  entry->length = length;
  if (length)
    memcpy(entry->address, address, length);
  return entry;
}

bool sameHost(const HostEntry *entry, uint16_t family, uint16_t length, const uint8_t *address) {
  return entry->family == family && entry->length == length &&
         (length == 0 || memcmp(entry->address, address, length) == 0);
}

HostEntry *findHost(HostEntry *list, uint16_t family, uint16_t length, const uint8_t *address) {
  for (HostEntry *h = list; h; h = h->next)
    if (sameHost(h, family, length, address))
      return h;
  return nullptr;
}

bool isValidHostnameValue(const uint8_t *value, uint16_t length) {
  if (length < 1 || length > maxHostNameLength)
    return false;
  bool labelStart = true;
  for (uint16_t i = 0; i < length; ++i) {
    uint8_t c = value[i];
    if (c == '.') {
      if (labelStart || value[i - 1] == '-')
        return false;
      labelStart = true;
      continue;
    }
    bool plain = isalnum(c) || c == ':';
    if (!plain && !(c == '-' && !labelStart))
      return false;
    labelStart = false;
  }
  return !labelStart;
}

bool hostnameHasAddress(const uint8_t *value, uint16_t length, const uint8_t ipv4[4]) {
  char name[maxHostNameLength + 1];
  if (length > maxHostNameLength)
    return false;
  memcpy(name, value, length);
  name[length] = 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo *list = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &list) != 0)
    return false;
  bool found = false;
  for (addrinfo *a = list; a && !found; a = a->ai_next)
    found = memcmp(&reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr, ipv4, 4) == 0;
  freeaddrinfo(list);
  return found;
}

// A local user or group: a name, or "#" and a number.
bool localCredentialId(const uint8_t *value, uint16_t length, bool group, uint32_t *id) {
  char name[maxUserNameLength + 1];
  if (length < 1 || length > maxUserNameLength || memchr(value, 0, length))
    return false;
  memcpy(name, value, length);
  name[length] = 0;
  if (name[0] != '#') {
    uid_t uid;
    gid_t gid;
    bool found = group ? findGroupId(name, &gid) : findUserId(name, &uid);
    *id = group ? gid : uid;
    return found;
  }
  char *end = nullptr;
  errno = 0;
  unsigned long number = strtoul(name + 1, &end, 10);
  if (!isdigit(static_cast<unsigned char>(name[1])) || *end || errno || number >= 0xffffffffUL)
    return false;
  *id = static_cast<uint32_t>(number);
  return true;
}

template <bool group> bool isKnownLocalCredential(const uint8_t *value, uint16_t length) {
  uint32_t id;
  return localCredentialId(value, length, group, &id);
}

// The groups of the process on the other end of a local connection, its
// supplementary ones where the system tells them.
bool peerHasGroup(const AccessControlClient *client, gid_t gid, gid_t wanted) {
  if (gid == wanted)
    return true;
  gid_t groups[256];
  socklen_t size = sizeof groups;
  if (getsockopt(client->fd, SOL_SOCKET, SO_PEERGROUPS, groups, &size) != 0)
    return false;
  for (socklen_t i = 0; i < size / sizeof(gid_t); ++i)
    if (groups[i] == wanted)
      return true;
  return false;
}

// Matching: a client of an Internet address gives its four bytes, one of a
// local transport none.
bool hostnameMatches(const uint8_t *value, uint16_t length, const AccessControlClient *,
                     const uint8_t *ipv4) {
  return ipv4 && hostnameHasAddress(value, length, ipv4);
}

// Only a local connection tells who is on the other end.
template <bool group>
bool localCredentialMatches(const uint8_t *value, uint16_t length, const AccessControlClient *client,
                            const uint8_t *ipv4) {
  uint32_t wanted;
  uid_t uid;
  gid_t gid;
  if (ipv4 || !localCredentialId(value, length, group, &wanted) ||
      LocalClientCred(client, &uid, &gid) != 0)
    return false;
  return group ? peerHasGroup(client, gid, wanted) : uid == wanted;
}

// The server-interpreted address types. A host name's lookup blocks the
// loop, as in any X server.
struct InterpretedType {
  const char *name;
  bool (*check)(const uint8_t *value, uint16_t length);
  bool (*matches)(const uint8_t *value, uint16_t length, const AccessControlClient *client,
                  const uint8_t *ipv4);
};
constexpr InterpretedType interpretedTypes[] = {
    {"hostname", isValidHostnameValue, hostnameMatches},
    {"localuser", isKnownLocalCredential<false>, localCredentialMatches<false>},
    {"localgroup", isKnownLocalCredential<true>, localCredentialMatches<true>},
};

// A server-interpreted address is "type", a NUL byte and "value"; the type
// must be one of ours.
const InterpretedType *splitInterpreted(const uint8_t *address, uint16_t length,
                                        const uint8_t **value, uint16_t *valueLength) {
  const void *nul = address ? memchr(address, 0, length) : nullptr;
  if (!nul)
    return nullptr;
  auto typeLength = static_cast<size_t>(static_cast<const uint8_t *>(nul) - address);
  for (const InterpretedType &type : interpretedTypes)
    if (strlen(type.name) == typeLength && memcmp(address, type.name, typeLength) == 0) {
      *value = address + typeLength + 1;
      *valueLength = static_cast<uint16_t>(length - typeLength - 1);
      return &type;
    }
  return nullptr;
}

bool interpretedHostMatches(const HostEntry *host, const AccessControlClient *client,
                            const uint8_t *ipv4) {
  const uint8_t *value;
  uint16_t valueLength;
  if (host->family != FamilyServerInterpreted)
    return false;
  const InterpretedType *type = splitInterpreted(host->address, host->length, &value, &valueLength);
  return type && type->matches(value, valueLength, client, ipv4);
}

// Inserts at the front of the valid hosts; a self host equal to an
// explicit addition is marked as requested.
int addValidHost(uint16_t family, uint16_t length, const uint8_t *address, bool fromSelf) {
  if (findHost(hosts().validHosts, family, length, address))
    return 0;
  if (hosts().validHostCount >= maxValidHosts || length > maxHostAddressLength)
    return BadAlloc;
  HostEntry *entry = newHostEntry(family, length, address);
  if (!entry)
    return BadAlloc;
  if (!fromSelf)
    if (HostEntry *self = findHost(hosts().selfHosts, family, length, address))
      self->requested = 1;
  List<HostEntry>::prepend(hosts().validHosts, entry);
  ++hosts().validHostCount;
  return 0;
}

void removeValidHost(uint16_t family, uint16_t length, const uint8_t *address) {
  if (family == hostFamilyLocalHost)
    hosts().localHostEnabled = false;
  if (HostEntry *entry = findHost(hosts().validHosts, family, length, address)) {
    List<HostEntry>::unlink(hosts().validHosts, entry);
    free(entry);
    --hosts().validHostCount;
  }
}

void freeValidHosts() {
  while (HostEntry *entry = hosts().validHosts) {
    List<HostEntry>::unlink(hosts().validHosts, entry);
    free(entry);
  }
  hosts().validHostCount = 0;
}

// True when the address was new.
bool addSelfHost(uint16_t family, uint16_t length, const uint8_t *address) {
  if (findHost(hosts().selfHosts, family, length, address))
    return false;
  if (HostEntry *entry = newHostEntry(family, length, address)) {
    List<HostEntry>::prepend(hosts().selfHosts, entry);
    return true;
  }
  logProblem(outOfMemoryError());
  return false;
}

// A peer address in host-list terms. IPv4 peers on an IPv6 listener
// (::ffff:a.b.c.d) count as IPv4, and the IPv6 loopback as local, as the
// transport library treats them.
enum class PeerKind { local, internet, other };

PeerKind convertPeer(const sockaddr *address, socklen_t length, uint8_t ipv4[4]) {
  if (!address || length == 0)
    return PeerKind::local;
  switch (address->sa_family) {
  case AF_UNSPEC:
  case AF_UNIX:
    return PeerKind::local;
  case AF_INET:
    if (length < static_cast<socklen_t>(sizeof(sockaddr_in)))
      return PeerKind::other;
    memcpy(ipv4, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, 4);
    return PeerKind::internet;
  case AF_INET6: {
    if (length < static_cast<socklen_t>(sizeof(sockaddr_in6)))
      return PeerKind::other;
    const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      memcpy(ipv4, a.s6_addr + 12, 4);
      return PeerKind::internet;
    }
    return IN6_IS_ADDR_LOOPBACK(&a) ? PeerKind::local : PeerKind::other;
  }
  default:
    return PeerKind::other;
  }
}

// Changing the list needs the proxy itself, access control off, or a
// client of this host's local transport run by the same user (or root):
// any other user who got in must not open the display to the network.
bool mayChangeHosts(const AccessControlClient *client) {
  if (!client || hosts().accessDefeated)
    return true;
  if (!LocalClient(client))
    return false;
  uid_t uid;
  gid_t gid;
  if (LocalClientCred(client, &uid, &gid) != 0)
    return false;
  return uid == 0 || uid == geteuid();
}

void addInternetHostByName(const char *name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *list = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &list) != 0)
    return;
  for (addrinfo *a = list; a; a = a->ai_next) {
    const auto *bytes =
        reinterpret_cast<const uint8_t *>(&reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr);
    if (addValidHost(FamilyInternet, 4, bytes, false))
      logProblem(outOfMemoryError());
  }
  freeaddrinfo(list);
}

void addNetnameHost(const char *name) {
  SecureRPCInit();
  size_t n = strlen(name);
  if (n && n <= 255 && addValidHost(hostFamilyNetname, static_cast<uint16_t>(n),
                                    reinterpret_cast<const uint8_t *>(name), false))
    logProblem(outOfMemoryError());
}

void readHostFile(FILE *file) {
  char line[hostFileLineSize];
  while (fgets(line, sizeof line, file)) {
    if (line[0] == '#')
      continue;
    if (char *newline = strchr(line, '\n'))
      *newline = 0;
    char lower[hostFileLineSize];
    for (size_t i = 0; i < sizeof lower; ++i) {
      lower[i] = static_cast<char>(tolower(static_cast<unsigned char>(line[i])));
      if (!line[i])
        break;
    }
    if (strncmp(lower, "local:", 6) == 0) {
      if (addValidHost(hostFamilyLocalHost, 0, nullptr, false))
        logProblem(outOfMemoryError());
      hosts().localHostRequested = true;
    } else if (strncmp(lower, "inet:", 5) == 0) {
      addInternetHostByName(line + 5);
    } else if (strncmp(lower, "nis:", 4) == 0) {
      addNetnameHost(line + 4);
    } else if (strncmp(lower, "si:", 3) == 0) {
      // A text line cannot carry the NUL between type and value.
    } else if (strchr(line, '@')) {
      addNetnameHost(line);
    } else if (line[0]) {
      addInternetHostByName(line);
    }
  }
}

} // namespace

AccessControlClient getAccessControlClient(const XClient *client) {
  AccessControlClient result{};
  result.fd = -1;
  if (!client || client->fd < 0)
    return result;
  if (client->transport) {
    int family = 0, length = 0;
    Xtransaddr *address = nullptr;
    if (_XSERVTransGetPeerAddr(client->transport, &family, &length, &address) >= 0 && address &&
        length > 0 && static_cast<size_t>(length) <= sizeof result.peer) {
      memcpy(&result.peer, address, static_cast<size_t>(length));
      result.peerLength = static_cast<socklen_t>(length);
    }
    free(address);
  } else {
    socklen_t size = sizeof result.peer;
    if (getpeername(client->fd, reinterpret_cast<sockaddr *>(&result.peer), &size) == 0)
      result.peerLength = size;
  }
  result.localTransport = client->local || (result.peerLength && result.peer.ss_family == AF_UNIX);
  result.fd = client->fd;
  return result;
}

void setHostFileDirectory(const char *directory) {
  snprintf(hosts().hostFileDirectory, sizeof hosts().hostFileDirectory, "%s",
           directory ? directory : "/etc");
}

void resetXHostAccess() {
  freeValidHosts();
  while (HostEntry *entry = hosts().selfHosts) {
    List<HostEntry>::unlink(hosts().selfHosts, entry);
    free(entry);
  }
  hosts() = XHostAccess{};
}

void resetXAccess() {
  resetXdmcp();
  resetXHostAccess();
  resetXAuthorization();
  resetXServerAuthorization();
}

void defeatAccessControl() { hosts().accessDefeated = true; }

void AccessUsingXdmcp() {
  hosts().usingXdmcp = true;
  DisableLocalHost();
}

void ResetHosts(const char *displayNumber) {
  hosts().accessEnabled = hosts().accessDefeated ? 0 : 1;
  hosts().localHostEnabled = false;
  hosts().localHostRequested = false;
  freeValidHosts();
  char path[1025];
  int n = snprintf(path, sizeof path, "%s/X%s.hosts", hosts().hostFileDirectory, displayNumber);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
    logError("Display name `%s' is too long\n", displayNumber);
    return;
  }
  FILE *file = fopen(path, "re");
  if (!file)
    return;
  readHostFile(file);
  fclose(file);
}

void DefineSelf(int) {
  // The interfaces of the whole machine, whichever listener asks.
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) {
    logError("Getting interface configuration (4)");
  } else {
    for (ifaddrs *i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
        continue;
      const auto *bytes = reinterpret_cast<const uint8_t *>(
          &reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr);
      if (!addSelfHost(FamilyInternet, 4, bytes))
        continue;
      // A display manager is told the addresses it can reach the display
      // on: neither the loopback address nor the unspecified one.
      static const uint8_t loopback[4] = {127, 0, 0, 1}, unspecified[4] = {0, 0, 0, 0};
      if (memcmp(bytes, loopback, 4) == 0 || memcmp(bytes, unspecified, 4) == 0)
        continue;
      XdmcpRegisterConnection(FamilyInternet, bytes, 4);
      if ((i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr &&
          i->ifa_broadaddr->sa_family == AF_INET)
        XdmcpRegisterBroadcastAddress(reinterpret_cast<const sockaddr_in *>(i->ifa_broadaddr));
    }
    freeifaddrs(list);
  }
  addSelfHost(hostFamilyLocalHost, 0, nullptr);
}

void AugmentSelf(const sockaddr *address, socklen_t length) {
  uint8_t ipv4[4];
  if (convertPeer(address, length, ipv4) == PeerKind::internet)
    addSelfHost(FamilyInternet, 4, ipv4);
}

void AddLocalHosts() {
  for (HostEntry *self = hosts().selfHosts; self; self = self->next)
    if (addValidHost(self->family, self->length, self->address, true))
      logProblem(outOfMemoryError());
}

void EnableLocalHost() {
  // Under a display manager its authorization alone admits clients.
  if (hosts().usingXdmcp)
    return;
  hosts().localHostEnabled = true;
  AddLocalHosts();
}

void DisableLocalHost() {
  if (!hosts().localHostRequested)
    hosts().localHostEnabled = false;
  for (HostEntry *self = hosts().selfHosts; self; self = self->next)
    if (!self->requested)
      removeValidHost(self->family, self->length, self->address);
}

int InvalidHost(const sockaddr *address, socklen_t length, const AccessControlClient *client) {
  if (!hosts().accessEnabled)
    return 0;
  uint8_t ipv4[4];
  switch (convertPeer(address, length, ipv4)) {
  case PeerKind::local:
    if (hosts().localHostEnabled)
      return 0;
    for (HostEntry *self = hosts().selfHosts; self; self = self->next)
      if (findHost(hosts().validHosts, self->family, self->length, self->address))
        return 0;
    // A local user listed is known by the connection's peer credentials.
    for (HostEntry *h = hosts().validHosts; h; h = h->next)
      if (interpretedHostMatches(h, client, nullptr))
        return 0;
    return 1;
  case PeerKind::internet:
    for (HostEntry *h = hosts().validHosts; h; h = h->next)
      if (sameHost(h, FamilyInternet, 4, ipv4) || interpretedHostMatches(h, client, ipv4))
        return 0;
    return 1;
  case PeerKind::other:
    break;
  }
  return 1;
}

bool LocalClient(const AccessControlClient *client) {
  if (!client)
    return false;
  if (client->localTransport)
    return true;
  if (client->peerLength == 0)
    return false;
  uint8_t ipv4[4];
  const auto *peer = reinterpret_cast<const sockaddr *>(&client->peer);
  switch (convertPeer(peer, client->peerLength, ipv4)) {
  case PeerKind::local:
    return true;
  case PeerKind::internet:
    return findHost(hosts().selfHosts, FamilyInternet, 4, ipv4) != nullptr;
  case PeerKind::other:
    break;
  }
  return false;
}

bool getAccessControlClientIPv4(const AccessControlClient *client, uint8_t ipv4[4]) {
  if (!client || client->localTransport || client->peerLength == 0)
    return false;
  return convertPeer(reinterpret_cast<const sockaddr *>(&client->peer), client->peerLength,
                     ipv4) == PeerKind::internet;
}

int LocalClientCred(const AccessControlClient *client, uid_t *uid, gid_t *gid) {
  if (!client || client->fd < 0 || !client->localTransport)
    return -1;
  PeerCredentials credentials;
  if (!getPeerCredentials(client->fd, &credentials))
    return -1;
  *uid = credentials.uid;
  *gid = credentials.gid;
  return 0;
}

namespace {

// The tests of an address by family shared by adding and removing.
int checkHostAddress(uint16_t family, uint16_t length, const uint8_t *address) {
  switch (family) {
  case FamilyInternet:
    return length == 4 ? 0 : BadValue;
  case FamilyServerInterpreted: {
    const uint8_t *value;
    uint16_t valueLength;
    const InterpretedType *type = splitInterpreted(address, length, &value, &valueLength);
    return type && type->check(value, valueLength) ? 0 : BadValue;
  }
  case hostFamilyLocalHost:
    return length == 0 ? 0 : BadValue;
  case hostFamilyNetname:
    return length <= 255 ? 0 : BadValue;
  default:
    return BadValue;
  }
}

} // namespace

int AddHost(const AccessControlClient *client, uint16_t family, uint16_t length,
            const uint8_t *address) {
  if (!mayChangeHosts(client))
    return BadAccess;
  if (int error = checkHostAddress(family, length, address))
    return error;
  if (family == hostFamilyLocalHost)
    hosts().localHostEnabled = true;
  if (family == hostFamilyNetname)
    SecureRPCInit();
  return addValidHost(family, length, address, false);
}

int RemoveHost(const AccessControlClient *client, uint16_t family, uint16_t length,
               const uint8_t *address) {
  if (!mayChangeHosts(client))
    return BadAccess;
  if (int error = checkHostAddress(family, length, address))
    return error;
  removeValidHost(family, length, address);
  return 0;
}

int ChangeAccessControl(const AccessControlClient *client, int mode) {
  if (!mayChangeHosts(client))
    return BadAccess;
  hosts().accessEnabled = mode ? 1 : 0;
  return 0;
}

int GetAccessControl() { return static_cast<int>(hosts().accessEnabled); }

int GetHosts(uint8_t **data, uint32_t *count, uint32_t *length, int *enabled) {
  *enabled = static_cast<int>(hosts().accessEnabled);
  *data = nullptr;
  *count = 0;
  *length = 0;
  uint64_t size = 0;
  uint32_t n = 0;
  for (HostEntry *h = hosts().validHosts; h; h = h->next) {
    size += 4 + ((h->length + 3u) & ~3u);
    ++n;
  }
  if (n == 0)
    return 0;
  auto *block = static_cast<uint8_t *>(calloc(1, size));
  if (!block)
    return BadAlloc;
  uint8_t *p = block;
  for (HostEntry *h = hosts().validHosts; h; h = h->next) {
    p[0] = static_cast<uint8_t>(h->family);
    storeField<uint16_t>(p + 2, h->length);
    if (h->length)
      memcpy(p + 4, h->address, h->length);
    p += 4 + ((h->length + 3u) & ~3u);
  }
  *data = block;
  *count = n;
  *length = static_cast<uint32_t>(size);
  return 0;
}

bool ForEachHostInFamily(uint16_t family, HostMatch match, const void *value) {
  for (HostEntry *h = hosts().validHosts; h; h = h->next)
    if (h->family == family && match(h->address, h->length, value))
      return true;
  return false;
}
