#include "Proxy/access/auth.h"

#include "Base/base.h"
#include "Base/filesys.h"
#include "Base/logging.h"
#include "Proxy/access/xdmcp.h"
#include "Proxy/connections/clients.h"

#include <X11/Xauth.h>
extern "C" {
#define HASXDMAUTH 1
#include <X11/Xdmcp.h>
}
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// A comparison of secrets whose time does not depend on where they differ.
bool sameSecret(const uint8_t *a, const uint8_t *b, size_t n) {
  volatile uint8_t difference = 0;
  for (size_t i = 0; i < n; ++i)
    difference = static_cast<uint8_t>(difference | (a[i] ^ b[i]));
  return difference == 0;
}

void wipeAndFree(void *block, size_t n) {
  if (!block)
    return;
  explicit_bzero(block, n);
  free(block);
}

int64_t newAuthorizationId() { return ++proxy.lastInternalId; }

XAuthorization &state() { return displayContext->authorization; }

} // namespace

// MIT-MAGIC-COOKIE-1.

struct MitEntry {
  MitEntry *next;
  MitEntry *previous;
  int64_t id;
  bool fromFile;
  uint16_t length;
  uint8_t data[];
};

namespace {

void freeMitEntry(MitEntry *e) {
  List<MitEntry>::unlink(state().mitEntries, e);
  wipeAndFree(e, sizeof *e + e->length);
}

bool MitAddCookie(uint16_t length, const uint8_t *data, int64_t id) {
  auto *e = static_cast<MitEntry *>(malloc(sizeof(MitEntry) + length));
  if (!e)
    return false;
  e->id = id;
  e->fromFile = state().loadingFile;
  e->length = length;
  if (length)
    memcpy(e->data, data, length);
  List<MitEntry>::prepend(state().mitEntries, e);
  return true;
}

MitEntry *findMitEntry(uint16_t length, const uint8_t *data) {
  // Every entry is compared whole, so the time says nothing of a match.
  MitEntry *found = nullptr;
  for (MitEntry *e = state().mitEntries; e; e = e->next)
    if (e->length == length && sameSecret(e->data, data, length) && !found)
      found = e;
  return found;
}

int64_t MitCheckCookie(uint16_t length, const uint8_t *data, const AccessControlClient *,
                       const char **reason) {
  if (MitEntry *e = findMitEntry(length, data))
    return e->id;
  *reason = "Invalid MIT-MAGIC-COOKIE-1 key";
  return -1;
}

void MitResetCookie() {
  while (state().mitEntries)
    freeMitEntry(state().mitEntries);
}

int64_t MitToID(uint16_t length, const uint8_t *data) {
  MitEntry *e = findMitEntry(length, data);
  return e ? e->id : -1;
}

bool MitFromID(int64_t id, uint16_t *length, const uint8_t **data) {
  for (MitEntry *e = state().mitEntries; e; e = e->next)
    if (e->id == id) {
      *length = e->length;
      *data = e->data;
      return true;
    }
  return false;
}

bool MitRemoveCookie(uint16_t length, const uint8_t *data) {
  if (MitEntry *e = findMitEntry(length, data)) {
    freeMitEntry(e);
    return true;
  }
  return false;
}

} // namespace

// XDM-AUTHORIZATION-1.

struct XdmEntry {
  XdmEntry *next;
  XdmEntry *previous;
  int64_t id;
  bool fromFile;
  uint8_t rho[8];
  uint8_t key[8];
};

// Blocks already accepted, so that none is accepted twice.
struct XdmReplay {
  XdmReplay *next;
  XdmReplay *previous;
  uint8_t rho[8];
  uint8_t address[6];
  uint32_t time;
};

namespace {

constexpr int64_t xdmReplayKeep = 1500;   // seconds
constexpr int64_t xdmTimeAllowance = 1200; // seconds

void freeXdmEntry(XdmEntry *e) {
  List<XdmEntry>::unlink(state().xdmEntries, e);
  wipeAndFree(e, sizeof *e);
}

void freeXdmReplay(XdmReplay *r) {
  List<XdmReplay>::unlink(state().xdmReplays, r);
  wipeAndFree(r, sizeof *r);
}

bool XdmAddCookie(uint16_t length, const uint8_t *data, int64_t id) {
  uint8_t rho[8], key[8];
  if (length == 16 && !state().addingFromXdmcp) {
    memcpy(rho, data, 8);
    memcpy(key, data + 8, 8);
  } else if ((length == 16 || length == 8) && state().addingFromXdmcp && state().haveXdmcpRho) {
    memcpy(rho, state().xdmcpRho, 8);
    memcpy(key, data, 8);
    if (length == 16)
      key[0] = 0;
  } else {
    return false;
  }
  // A DES key of 56 bits leaves the first byte 0.
  if (key[0] != 0) {
    explicit_bzero(key, sizeof key);
    return false;
  }
  auto *e = static_cast<XdmEntry *>(calloc(1, sizeof(XdmEntry)));
  if (!e) {
    explicit_bzero(key, sizeof key);
    return false;
  }
  e->id = id;
  e->fromFile = state().loadingFile;
  memcpy(e->rho, rho, 8);
  memcpy(e->key, key, 8);
  explicit_bzero(key, sizeof key);
  explicit_bzero(rho, sizeof rho);
  List<XdmEntry>::prepend(state().xdmEntries, e);
  return true;
}

uint32_t load32BigEndian(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Checks one decrypted block; on success `replay` holds what identifies it.
bool validateXdmAuthorization(const uint8_t *plain, uint32_t length, const XdmEntry *e,
                              const AccessControlClient *client, const char **reason,
                              XdmReplay *replay) {
  if (length != 24) {
    *reason = "Bad XDM authorization key length";
    return false;
  }
  if (!sameSecret(plain, e->rho, 8)) {
    *reason = "Invalid XDM-AUTHORIZATION-1 key (failed key comparison)";
    return false;
  }
  for (uint32_t i = 18; i < 24; ++i)
    if (plain[i]) {
      *reason = "Invalid XDM-AUTHORIZATION-1 key (failed NULL check)";
      return false;
    }
  uint8_t ipv4[4];
  if (client && getAccessControlClientIPv4(client, ipv4) && memcmp(ipv4, plain + 8, 4) != 0) {
    *reason = "Invalid XDM-AUTHORIZATION-1 key (failed address comparison)";
    return false;
  }
  uint32_t blockTime = load32BigEndian(plain + 14);
  int64_t wall = static_cast<int64_t>(time(nullptr));
  if (!state().xdmClockKnown) {
    state().xdmClockOffset = static_cast<int64_t>(blockTime) - wall;
    state().xdmClockKnown = true;
  }
  int64_t now = wall + state().xdmClockOffset;
  for (XdmReplay *r = state().xdmReplays, *next; r; r = next) {
    next = r->next;
    if (llabs(static_cast<int64_t>(r->time) - now) > xdmReplayKeep)
      freeXdmReplay(r);
  }
  if (llabs(static_cast<int64_t>(blockTime) - now) > xdmTimeAllowance) {
    *reason = "Excessive XDM-AUTHORIZATION-1 time offset";
    return false;
  }
  for (XdmReplay *r = state().xdmReplays; r; r = r->next)
    if (r->time == blockTime && memcmp(r->rho, plain, 8) == 0 &&
        memcmp(r->address, plain + 8, 6) == 0) {
      *reason = "XDM authorization key matches an existing client!";
      return false;
    }
  memcpy(replay->rho, plain, 8);
  memcpy(replay->address, plain + 8, 6);
  replay->time = blockTime;
  return true;
}

// Decrypts with each key in turn; the first block that validates names
// the entry. The scratch copy is wiped and freed on every path.
XdmEntry *findXdmEntry(uint16_t length, const uint8_t *data, const AccessControlClient *client,
                       const char **reason, XdmReplay *replay) {
  if (length == 0 || length % 8 != 0)
    return nullptr;
  auto *plain = static_cast<uint8_t *>(malloc(length));
  if (!plain) {
    logProblem(outOfMemoryError());
    return nullptr;
  }
  const char *ignored = nullptr;
  XdmEntry *found = nullptr;
  for (XdmEntry *e = state().xdmEntries; e && !found; e = e->next) {
    XdmcpUnwrap(const_cast<uint8_t *>(data), e->key, plain, length);
    if (validateXdmAuthorization(plain, length, e, client, reason ? reason : &ignored, replay))
      found = e;
  }
  wipeAndFree(plain, length);
  return found;
}

int64_t XdmCheckCookie(uint16_t length, const uint8_t *data, const AccessControlClient *client,
                       const char **reason) {
  XdmReplay replay{};
  XdmEntry *e = findXdmEntry(length, data, client, reason, &replay);
  if (!e)
    return -1;
  auto *kept = static_cast<XdmReplay *>(calloc(1, sizeof(XdmReplay)));
  if (!kept) {
    // Unable to remember it, the block could be used again: refused.
    logProblem(outOfMemoryError());
    *reason = "Out of memory";
    return -1;
  }
  memcpy(kept->rho, replay.rho, 8);
  memcpy(kept->address, replay.address, 6);
  kept->time = replay.time;
  explicit_bzero(&replay, sizeof replay);
  List<XdmReplay>::prepend(state().xdmReplays, kept);
  return e->id;
}

void XdmResetCookie() {
  while (state().xdmEntries)
    freeXdmEntry(state().xdmEntries);
  while (state().xdmReplays)
    freeXdmReplay(state().xdmReplays);
}

int64_t XdmToID(uint16_t length, const uint8_t *data) {
  XdmReplay replay{};
  XdmEntry *e = findXdmEntry(length, data, nullptr, nullptr, &replay);
  explicit_bzero(&replay, sizeof replay);
  return e ? e->id : -1;
}

bool XdmFromID(int64_t id, uint16_t *length, const uint8_t **data) {
  for (XdmEntry *e = state().xdmEntries; e; e = e->next)
    if (e->id == id) {
      // rho and key lie next to each other in the entry.
      static_assert(offsetof(XdmEntry, key) == offsetof(XdmEntry, rho) + 8);
      *length = 16;
      *data = e->rho;
      return true;
    }
  return false;
}

bool XdmRemoveCookie(uint16_t length, const uint8_t *data) {
  const uint8_t *rho, *key;
  if (length == 16) {
    rho = data;
    key = data + 8;
  } else if (length == 8 && state().haveXdmcpRho) {
    rho = state().xdmcpRho;
    key = data;
  } else {
    return false;
  }
  for (XdmEntry *e = state().xdmEntries; e; e = e->next)
    if (sameSecret(e->rho, rho, 8) && sameSecret(e->key, key, 8)) {
      freeXdmEntry(e);
      return true;
    }
  return false;
}

// SUN-DES-1.

// RPC authentication statuses.
enum : int { rpcAuthBadCredential = 1, rpcAuthTooWeak = 5, rpcAuthFailed = 7 };
constexpr uint32_t rpcFlavorDes = 3;
constexpr uint32_t rpcMaxAuthBytes = 400;
constexpr uint32_t maxNetnameLength = 255;

int cannotVerify(const SecureRpcCredential *, char *, size_t) {
  // No key service here to decrypt the conversation key with.
  return rpcAuthBadCredential;
}

// XDR reading: big-endian words, opaque data padded to words.
struct XdrReader {
  const uint8_t *p, *end;
  bool word(uint32_t *v) {
    if (end - p < 4)
      return false;
    *v = load32BigEndian(p);
    p += 4;
    return true;
  }
  bool opaque(uint32_t length, const uint8_t **bytes) {
    uint32_t padded = (length + 3) & ~3u;
    if (length > rpcMaxAuthBytes || static_cast<size_t>(end - p) < padded)
      return false;
    *bytes = p;
    p += padded;
    return true;
  }
};

// Decodes credential and verifier; an RPC status when they do not hold a
// DES credential.
int decodeSecureRpcAuth(uint16_t length, const uint8_t *data, SecureRpcCredential *credential) {
  XdrReader in{data, data + length};
  uint32_t flavor, bodyLength, verifierFlavor, verifierLength;
  const uint8_t *body, *verifier;
  if (!in.word(&flavor) || !in.word(&bodyLength) || !in.opaque(bodyLength, &body) ||
      !in.word(&verifierFlavor) || !in.word(&verifierLength) ||
      !in.opaque(verifierLength, &verifier))
    return rpcAuthFailed;
  if (flavor != rpcFlavorDes)
    return rpcAuthTooWeak;
  XdrReader cred{body, body + bodyLength};
  *credential = {};
  if (!cred.word(&credential->nameKind))
    return rpcAuthFailed;
  if (credential->nameKind == 0) {
    uint32_t nameLength, window;
    const uint8_t *key;
    if (!cred.word(&nameLength) || nameLength > maxNetnameLength ||
        !cred.opaque(nameLength, &credential->netname) || !cred.opaque(8, &key) ||
        !cred.word(&window))
      return rpcAuthFailed;
    credential->netnameLength = nameLength;
  } else if (credential->nameKind == 1) {
    if (!cred.word(&credential->nickname))
      return rpcAuthFailed;
  } else {
    return rpcAuthFailed;
  }
  credential->verifier = verifier;
  credential->verifierLength = verifierLength;
  return 0;
}

bool SecureRPCAdd(uint16_t length, const uint8_t *data, int64_t id) {
  state().secureRpcId = id;
  if (length) {
    // A network name of the authority file is a principal that may connect.
    if (AddHost(nullptr, hostFamilyNetname, length, data) != 0)
      return false;
  }
  return true;
}

bool matchNetname(const uint8_t *address, uint16_t length, const void *value) {
  const char *name = static_cast<const char *>(value);
  return strlen(name) == length && memcmp(address, name, length) == 0;
}

int64_t SecureRPCCheck(uint16_t length, const uint8_t *data, const AccessControlClient *,
                       const char **reason) {
  if (state().secureRpcId < 0) {
    *reason = "Secure RPC authorization not initialized";
    return -1;
  }
  SecureRpcCredential credential;
  char netname[maxNetnameLength + 1] = "";
  int status = decodeSecureRpcAuth(length, data, &credential);
  if (status == 0)
    status = (state().secureRpcVerifier ? state().secureRpcVerifier
                                        : cannotVerify)(&credential, netname, sizeof netname);
  if (status != 0) {
    char *text = newTempString(64);
    snprintf(text, 64, "Unable to authenticate secure RPC client (why=%d)", status);
    *reason = text;
    return -1;
  }
  netname[sizeof netname - 1] = 0;
  if (ForEachHostInFamily(hostFamilyNetname, matchNetname, netname))
    return state().secureRpcId;
  char shown[sizeof netname];
  setXClientName(shown, sizeof shown, reinterpret_cast<const uint8_t *>(netname), strlen(netname));
  char *text = newTempString(sizeof shown + 64);
  snprintf(text, sizeof shown + 64, "Principal \"%s\" is not authorized to connect", shown);
  *reason = text;
  return -1;
}

void SecureRPCReset() { state().secureRpcId = -1; }
int64_t SecureRPCToID(uint16_t, const uint8_t *) { return state().secureRpcId; }
bool SecureRPCFromID(int64_t, uint16_t *, const uint8_t **) { return false; }
bool SecureRPCRemove(uint16_t, const uint8_t *) { return false; }

// The table of protocols.

struct AuthorizationProtocol {
  uint16_t nameLength;
  const char *name;
  bool (*add)(uint16_t length, const uint8_t *data, int64_t id);
  int64_t (*check)(uint16_t length, const uint8_t *data, const AccessControlClient *client,
                   const char **reason);
  void (*reset)();
  int64_t (*toId)(uint16_t length, const uint8_t *data);
  bool (*fromId)(int64_t id, uint16_t *length, const uint8_t **data);
  bool (*remove)(uint16_t length, const uint8_t *data);
};

const AuthorizationProtocol protocols[] = {
    {18, mitCookieName, MitAddCookie, MitCheckCookie, MitResetCookie, MitToID, MitFromID,
     MitRemoveCookie},
    {19, xdmAuthorizationName, XdmAddCookie, XdmCheckCookie, XdmResetCookie, XdmToID, XdmFromID,
     XdmRemoveCookie},
    {9, secureRpcName, SecureRPCAdd, SecureRPCCheck, SecureRPCReset, SecureRPCToID,
     SecureRPCFromID, SecureRPCRemove},
};

const AuthorizationProtocol *findProtocol(uint16_t length, const char *name) {
  for (const AuthorizationProtocol &p : protocols)
    if (p.nameLength == length && name && memcmp(p.name, name, length) == 0)
      return &p;
  return nullptr;
}

bool isTimeKnown(const timespec &t) { return t.tv_sec || t.tv_nsec; }

// A reload replaces what the last load brought: an entry removed from the
// file must stop working. Entries from a display manager stay.
void dropLoadedEntries() {
  for (MitEntry *e = state().mitEntries, *next; e; e = next) {
    next = e->next;
    if (e->fromFile)
      freeMitEntry(e);
  }
  for (XdmEntry *e = state().xdmEntries, *next; e; e = next) {
    next = e->next;
    if (e->fromFile)
      freeXdmEntry(e);
  }
}

int loadAuthorizationFile() {
  state().loadWanted = false;
  dropLoadedEntries();
  if (!state().authorityFile)
    return 0;
  FILE *file = fopen(state().authorityFile, "re");
  if (!file)
    return -1;
  int count = 0;
  state().loadingFile = true;
  while (Xauth *entry = XauReadAuth(file)) {
    if (const AuthorizationProtocol *p = findProtocol(entry->name_length, entry->name)) {
      ++count;
      if (!p->add(entry->data_length, reinterpret_cast<const uint8_t *>(entry->data),
                  newAuthorizationId()))
        logTo(logVerboses, "Skipping an unusable %s entry of %s", p->name, state().authorityFile);
    }
    if (entry->data)
      explicit_bzero(entry->data, entry->data_length);
    XauDisposeAuth(entry);
  }
  state().loadingFile = false;
  bool failed = ferror(file) != 0;
  fclose(file);
  return failed ? -1 : count;
}

bool sameTime(const timespec &a, const timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

void setXClientAuthorization(const char *file) {
  if (!file || !*file)
    return;
  const char *absolute = getAbsoluteFilename(file);
  if (!absolute) {
    logUNE();
    return;
  }
  free(proxy.clientAuthorizationFile);
  proxy.clientAuthorizationFile = strdup(absolute);
  InitAuthorization(proxy.clientAuthorizationFile);
}

void InitAuthorization(const char *file) {
  free(state().authorityFile);
  state().authorityFile = file && *file ? strdup(file) : nullptr;
  state().authorityFileTime = {};
  state().loadWanted = true;
}

const char *checkClientAuthorization(XClient *client, const uint8_t *name, uint16_t nameLength,
                                     const uint8_t *data, uint16_t dataLength) {
  AccessControlClient peer = getAccessControlClient(client);
  return ClientAuthorized(&peer, nameLength, reinterpret_cast<const char *>(name), dataLength,
                          data);
}

int64_t CheckAuthorization(uint16_t nameLength, const char *name, uint16_t dataLength,
                           const uint8_t *data, const AccessControlClient *client,
                           const char **reason) {
  struct stat st;
  if (!state().authorityFile || stat(state().authorityFile, &st) != 0) {
    if (isTimeKnown(state().authorityFileTime)) {
      state().authorityFileTime = {};
      state().loadWanted = true;
    }
  } else if (!sameTime(st.st_mtim, state().authorityFileTime)) {
    // Any change counts, also a copy put back with an older time.
    state().authorityFileTime = st.st_mtim;
    state().loadWanted = true;
  }
  if (state().loadWanted) {
    int count = loadAuthorizationFile();
    if (count >= 1) {
      DisableLocalHost();
      state().loadEverFound = true;
    } else if (count == 0 || !state().loadEverFound) {
      EnableLocalHost();
    }
  }
  if (nameLength == 0) {
    *reason = "No protocol specified\n";
    return -1;
  }
  const AuthorizationProtocol *p = findProtocol(nameLength, name);
  if (!p) {
    *reason = "Protocol not supported by server\n";
    return -1;
  }
  *reason = nullptr;
  return p->check(dataLength, data, client, reason);
}

const char *ClientAuthorized(const AccessControlClient *client, uint16_t nameLength,
                             const char *name, uint16_t dataLength, const uint8_t *data) {
  const char *reason = nullptr;
  int64_t id = CheckAuthorization(nameLength, name, dataLength, data, client, &reason);
  if (id == -1 && client && (client->peerLength > 0 || client->localTransport)) {
    const auto *peer = reinterpret_cast<const sockaddr *>(&client->peer);
    if (InvalidHost(peer, client->peerLength, client) == 0)
      id = 0;
  }
  if (id == -1)
    return reason ? reason : "Client is not authorized to connect to Server";
  XdmcpOpenDisplay(client ? client->fd : -1);
  return nullptr;
}

void ResetAuthorization() {
  for (const AuthorizationProtocol &p : protocols)
    p.reset();
  state().xdmClockKnown = false;
  state().loadWanted = true;
}

void resetXAuthorization() {
  for (const AuthorizationProtocol &p : protocols)
    p.reset();
  free(state().authorityFile);
  explicit_bzero(state().xdmAuthenticationKey, sizeof state().xdmAuthenticationKey);
  state() = XAuthorization{};
}

bool AddAuthorization(uint16_t nameLength, const char *name, uint16_t dataLength,
                      const uint8_t *data) {
  const AuthorizationProtocol *p = findProtocol(nameLength, name);
  return p && p->add(dataLength, data, newAuthorizationId());
}

int64_t AuthorizationToID(uint16_t nameLength, const char *name, uint16_t dataLength,
                          const uint8_t *data) {
  const AuthorizationProtocol *p = findProtocol(nameLength, name);
  return p ? p->toId(dataLength, data) : -1;
}

bool AuthorizationFromID(int64_t id, const char **name, uint16_t *dataLength,
                         const uint8_t **data) {
  for (const AuthorizationProtocol &p : protocols)
    if (p.fromId(id, dataLength, data)) {
      *name = p.name;
      return true;
    }
  return false;
}

bool RemoveAuthorization(uint16_t nameLength, const char *name, uint16_t dataLength,
                         const uint8_t *data) {
  const AuthorizationProtocol *p = findProtocol(nameLength, name);
  return p && p->remove(dataLength, data);
}

void RegisterAuthorizations(void (*add)(const char *name, uint16_t length)) {
  for (const AuthorizationProtocol &p : protocols)
    add(p.name, p.nameLength);
}

void SecureRPCInit() {
  if (state().secureRpcId < 0)
    AddAuthorization(9, secureRpcName, 0, nullptr);
}

void setSecureRpcVerifier(SecureRpcVerifier verifier) { state().secureRpcVerifier = verifier; }

// XDM-AUTHENTICATION-1: the display and the manager share a DES key; the
// display proves itself by sending a fresh rho under the key, the manager by
// answering rho + 1 under it, and hands over the session's authorization
// encrypted with it.

void parseXdmAuthenticationKey(const char *text, size_t length, uint8_t key[8]) {
  memset(key, 0, 8);
  if (length > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    auto digit = [](char c) {
      return c >= '0' && c <= '9'   ? c - '0'
             : c >= 'a' && c <= 'f' ? c - 'a' + 10
             : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                    : -1;
    };
    for (size_t i = 2; i < length && i - 2 < 16; ++i) {
      int d = digit(text[i]);
      if (d < 0)
        break;
      size_t n = (i - 2) / 2;
      key[n] = static_cast<uint8_t>(key[n] | (((i - 2) % 2) ? d : d << 4));
    }
  } else {
    memcpy(key + 1, text, length < 7 ? length : 7);
  }
}

namespace {

void xdmAuthenticationGenerate(const uint8_t *rho, uint16_t, uint16_t opcode, uint8_t *out,
                               uint16_t *outLength) {
  *outLength = 0;
  if (opcode != REQUEST)
    return;
  XdmcpWrap(const_cast<uint8_t *>(rho), state().xdmAuthenticationKey, out, 8);
  *outLength = 8;
}

bool xdmAuthenticationValidate(const uint8_t *rho, uint16_t, const uint8_t *data,
                               uint16_t length, uint16_t opcode) {
  if (opcode != ACCEPT || length != 8)
    return false;
  XdmAuthKeyRec answer;
  XdmcpUnwrap(const_cast<uint8_t *>(data), state().xdmAuthenticationKey, answer.data, 8);
  XdmcpDecrementKey(&answer);
  bool valid = sameSecret(answer.data, rho, 8);
  explicit_bzero(&answer, sizeof answer);
  return valid;
}

bool xdmAuthenticationAdd(uint16_t nameLength, const char *name, uint16_t dataLength,
                          uint8_t *data) {
  if (dataLength % 8)
    return false;
  XdmcpUnwrap(data, state().xdmAuthenticationKey, data, dataLength);
  state().addingFromXdmcp = true;
  bool added = AddAuthorization(nameLength, name, dataLength, data);
  state().addingFromXdmcp = false;
  return added;
}

} // namespace

void XdmAuthenticationInit(const char *text, size_t length) {
  parseXdmAuthenticationKey(text, length, state().xdmAuthenticationKey);
  XdmAuthKeyRec rho;
  XdmcpGenerateKey(&rho);
  memcpy(state().xdmcpRho, rho.data, 8);
  state().haveXdmcpRho = true;
  XdmcpAuthentication a{};
  a.name = xdmAuthenticationName;
  a.nameLength = static_cast<uint16_t>(strlen(xdmAuthenticationName));
  memcpy(a.data, rho.data, 8);
  a.dataLength = 8;
  a.generate = xdmAuthenticationGenerate;
  a.validate = xdmAuthenticationValidate;
  a.addAuthorization = xdmAuthenticationAdd;
  XdmcpRegisterAuthentication(a);
  explicit_bzero(&rho, sizeof rho);
}
