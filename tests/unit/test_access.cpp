// Authorization protocols and host access: the checks against blocks made
// by libXdmcp, the host list's rules, the ListHosts data and the host file.
#include <gtest/gtest.h>

#include "Proxy/access/access.h"
#include "Proxy/access/auth.h"

#include <X11/X.h>
#include <X11/Xauth.h>
extern "C" {
#define HASXDMAUTH 1
#include <X11/Xdmcp.h>
}
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

AccessControlClient ipv4Client(const char *address) {
  AccessControlClient c{};
  c.fd = -1;
  auto *in = reinterpret_cast<sockaddr_in *>(&c.peer);
  in->sin_family = AF_INET;
  inet_pton(AF_INET, address, &in->sin_addr);
  c.peerLength = sizeof *in;
  return c;
}

AccessControlClient ipv6Client(const char *address) {
  AccessControlClient c{};
  c.fd = -1;
  auto *in6 = reinterpret_cast<sockaddr_in6 *>(&c.peer);
  in6->sin6_family = AF_INET6;
  inet_pton(AF_INET6, address, &in6->sin6_addr);
  c.peerLength = sizeof *in6;
  return c;
}

int invalid(const AccessControlClient &c) {
  return InvalidHost(reinterpret_cast<const sockaddr *>(&c.peer), c.peerLength, &c);
}

const uint8_t rho[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
const uint8_t key[8] = {0x00, 0x13, 0x57, 0x9b, 0xdf, 0x24, 0x68, 0xac};

// An XDM-AUTHORIZATION-1 block as a client makes it.
Bytes xdmBlock(const uint8_t address[6], uint32_t seconds, const uint8_t *withRho = rho,
               uint8_t tail = 0) {
  uint8_t plain[24] = {};
  memcpy(plain, withRho, 8);
  memcpy(plain + 8, address, 6);
  plain[14] = static_cast<uint8_t>(seconds >> 24);
  plain[15] = static_cast<uint8_t>(seconds >> 16);
  plain[16] = static_cast<uint8_t>(seconds >> 8);
  plain[17] = static_cast<uint8_t>(seconds);
  plain[23] = tail;
  Bytes out(24);
  XdmcpWrap(plain, const_cast<uint8_t *>(key), out.data(), 24);
  return out;
}

class Access : public ::testing::Test {
protected:
  char dir[64] = "/tmp/zelvo-access-XXXXXX";
  // The display context's reset before every test left no host, no entry
  // and no authority file.
  void SetUp() override {
    ASSERT_TRUE(mkdtemp(dir));
    setHostFileDirectory(dir);
    DefineSelf(-1);
    ResetHosts("7");
  }
  void TearDown() override {
    std::string command = std::string("rm -rf ") + dir;
    ASSERT_EQ(system(command.c_str()), 0);
  }
  int64_t check(const char *name, const Bytes &data, const AccessControlClient *client,
                const char **reason) {
    return CheckAuthorization(static_cast<uint16_t>(strlen(name)), name,
                              static_cast<uint16_t>(data.size()), data.data(), client, reason);
  }
  void addXdmKey() {
    uint8_t data[16];
    memcpy(data, rho, 8);
    memcpy(data + 8, key, 8);
    ASSERT_TRUE(AddAuthorization(19, xdmAuthorizationName, 16, data));
  }
  std::string writeFile(const char *name, const std::string &text) {
    std::string path = std::string(dir) + "/" + name;
    FILE *f = fopen(path.c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
    return path;
  }
};

} // namespace

TEST_F(Access, ConnectingHostsByFamilyAndLocalAccess) {
  AccessControlClient local{};
  local.fd = -1;
  local.localTransport = true;
  reinterpret_cast<sockaddr *>(&local.peer)->sa_family = AF_UNIX;
  local.peerLength = sizeof(sa_family_t);
  uint8_t allowed[4] = {192, 0, 2, 9};
  ASSERT_EQ(AddHost(nullptr, FamilyInternet, 4, allowed), 0);
  const uint8_t interpreted[] = "hostname\0localhost";
  ASSERT_EQ(AddHost(nullptr, FamilyServerInterpreted, sizeof interpreted - 1, interpreted), 0);
  struct Case {
    const char *what;
    AccessControlClient client;
    int refused;
  } cases[] = {
      {"local without local access", local, 1},
      {"listed IPv4", ipv4Client("192.0.2.9"), 0},
      {"listed IPv4 through an IPv6 listener", ipv6Client("::ffff:192.0.2.9"), 0},
      {"unlisted IPv4", ipv4Client("192.0.2.10"), 1},
      {"unlisted mapped IPv4", ipv6Client("::ffff:192.0.2.10"), 1},
      {"a name that looks up to the address", ipv4Client("127.0.0.1"), 0},
      {"IPv6", ipv6Client("2001:db8::1"), 1},
      {"IPv6 loopback counts as local", ipv6Client("::1"), 1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(invalid(c.client), c.refused) << c.what;
  EnableLocalHost();
  EXPECT_EQ(invalid(local), 0);
  EXPECT_EQ(invalid(ipv6Client("::1")), 0);
  DisableLocalHost();
  EXPECT_EQ(invalid(local), 1);
  ASSERT_EQ(ChangeAccessControl(nullptr, 0), 0);
  EXPECT_EQ(invalid(ipv4Client("203.0.113.5")), 0); // access control off
  EXPECT_EQ(GetAccessControl(), 0);
}

TEST_F(Access, ChangingTheListIsCheckedByClientAndFamily) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  AccessControlClient sameUser{};
  sameUser.fd = pair[0];
  sameUser.localTransport = true;
  AccessControlClient remote = ipv4Client("192.0.2.7");
  // Loopback TCP is local by address, but its user cannot be known.
  AccessControlClient loopbackTcp = ipv4Client("127.0.0.1");
  uint8_t four[4] = {10, 0, 0, 1}, five[5] = {1, 2, 3, 4, 5}, sixteen[16] = {};
  const uint8_t badName[] = "hostname\0-bad";
  const uint8_t unknownType[] = "ipv9\0x";
  struct Case {
    const char *what;
    const AccessControlClient *client;
    uint16_t family, length;
    const uint8_t *address;
    int error;
  } cases[] = {
      {"Internet with 4 bytes", &sameUser, FamilyInternet, 4, four, 0},
      {"Internet with 5 bytes", &sameUser, FamilyInternet, 5, five, BadValue},
      {"IPv6", &sameUser, FamilyInternet6, 16, sixteen, BadValue},
      {"DECnet", &sameUser, FamilyDECnet, 4, four, BadValue},
      {"local host with an address", &sameUser, hostFamilyLocalHost, 4, four, BadValue},
      {"a bad host name", &sameUser, FamilyServerInterpreted, sizeof badName - 1, badName,
       BadValue},
      {"an unknown interpreted type", &sameUser, FamilyServerInterpreted,
       sizeof unknownType - 1, unknownType, BadValue},
      {"a remote client", &remote, FamilyInternet, 4, four, BadAccess},
      {"loopback TCP", &loopbackTcp, FamilyInternet, 4, four, BadAccess},
  };
  for (const Case &c : cases)
    EXPECT_EQ(AddHost(c.client, c.family, c.length, c.address), c.error) << c.what;
  EXPECT_EQ(ChangeAccessControl(&remote, 0), BadAccess);
  EXPECT_EQ(RemoveHost(&remote, FamilyInternet, 4, four), BadAccess);
  EXPECT_EQ(GetAccessControl(), 1);
  // Local host access follows the local-host entry.
  AccessControlClient local{};
  local.localTransport = true;
  local.fd = -1;
  EXPECT_EQ(invalid(local), 1);
  EXPECT_EQ(AddHost(&sameUser, hostFamilyLocalHost, 0, nullptr), 0);
  EXPECT_EQ(invalid(local), 0);
  EXPECT_EQ(RemoveHost(&sameUser, hostFamilyLocalHost, 0, nullptr), 0);
  EXPECT_EQ(invalid(local), 1);
  close(pair[0]);
  close(pair[1]);
}

TEST_F(Access, ListHostsDataNewestFirst) {
  uint8_t *data = nullptr;
  uint32_t count = 9, length = 9;
  int enabled = 0;
  ASSERT_EQ(GetHosts(&data, &count, &length, &enabled), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(enabled, 1);
  uint8_t a[4] = {10, 0, 0, 1}, b[4] = {10, 0, 0, 2};
  ASSERT_EQ(AddHost(nullptr, FamilyInternet, 4, a), 0);
  ASSERT_EQ(AddHost(nullptr, FamilyInternet, 4, b), 0);
  ASSERT_EQ(AddHost(nullptr, FamilyInternet, 4, a), 0); // already there: no change
  ASSERT_EQ(GetHosts(&data, &count, &length, &enabled), 0);
  ASSERT_EQ(count, 2u);
  ASSERT_EQ(length, 16u);
  const uint8_t expected[16] = {0, 0, 4, 0, 10, 0, 0, 2, 0, 0, 4, 0, 10, 0, 0, 1};
  EXPECT_EQ(memcmp(data, expected, 16), 0);
  free(data);
}

TEST_F(Access, TheHostFileGivesHostsLocalAccessAndNetworkNames) {
  writeFile("X7.hosts", "# comment\ninet:localhost\nLOCAL:\nsi:hostname\nnis:unix.7@example\n"
                        "someone@example\n");
  ResetHosts("7");
  AccessControlClient local{};
  local.localTransport = true;
  local.fd = -1;
  EXPECT_EQ(invalid(ipv4Client("127.0.0.1")), 0);
  DisableLocalHost(); // the file asked for local access: it stays
  EXPECT_EQ(invalid(local), 0);
  auto named = [](const char *name) {
    return ForEachHostInFamily(
        hostFamilyNetname,
        [](const uint8_t *address, uint16_t length, const void *value) {
          return strlen(static_cast<const char *>(value)) == length &&
                 memcmp(address, value, length) == 0;
        },
        name);
  };
  EXPECT_TRUE(named("unix.7@example"));
  EXPECT_TRUE(named("someone@example"));
  // Another display's file is another list.
  ResetHosts("8");
  EXPECT_EQ(invalid(ipv4Client("127.0.0.1")), 1);
  EXPECT_EQ(invalid(local), 1);
}

TEST_F(Access, CookiesAndTheirRefusals) {
  const char *reason = nullptr;
  Bytes cookie(16, 0x5a), other(16, 0x5b);
  EXPECT_EQ(CheckAuthorization(0, "", 0, nullptr, nullptr, &reason), -1);
  EXPECT_STREQ(reason, "No protocol specified\n");
  EXPECT_EQ(check("MIT-MAGIC-COOKIE-2", cookie, nullptr, &reason), -1);
  EXPECT_STREQ(reason, "Protocol not supported by server\n");
  ASSERT_TRUE(AddAuthorization(18, mitCookieName, 16, cookie.data()));
  EXPECT_GE(check(mitCookieName, cookie, nullptr, &reason), 0);
  EXPECT_EQ(check(mitCookieName, other, nullptr, &reason), -1);
  EXPECT_STREQ(reason, "Invalid MIT-MAGIC-COOKIE-1 key");
  Bytes shorter(cookie.begin(), cookie.end() - 1);
  EXPECT_EQ(check(mitCookieName, shorter, nullptr, &reason), -1);
  ASSERT_TRUE(RemoveAuthorization(18, mitCookieName, 16, cookie.data()));
  EXPECT_EQ(check(mitCookieName, cookie, nullptr, &reason), -1);
}

TEST_F(Access, XdmBlocksAreCheckedAndNeverAcceptedTwice) {
  addXdmKey();
  AccessControlClient client = ipv4Client("192.0.2.7");
  const uint8_t address[6] = {192, 0, 2, 7, 0x12, 0x34};
  auto now = static_cast<uint32_t>(time(nullptr));
  const char *reason = nullptr;
  Bytes block = xdmBlock(address, now);
  EXPECT_GE(check(xdmAuthorizationName, block, &client, &reason), 0);
  EXPECT_EQ(check(xdmAuthorizationName, block, &client, &reason), -1);
  EXPECT_STREQ(reason, "XDM authorization key matches an existing client!");
  EXPECT_GE(check(xdmAuthorizationName, xdmBlock(address, now + 1), &client, &reason), 0);
  const uint8_t otherRho[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  const uint8_t elsewhere[6] = {192, 0, 2, 8, 0x12, 0x34};
  struct Case {
    const char *what;
    Bytes data;
    const char *reason;
  } cases[] = {
      {"another rho", xdmBlock(address, now, otherRho),
       "Invalid XDM-AUTHORIZATION-1 key (failed key comparison)"},
      {"a tail that is not zero", xdmBlock(address, now + 2, rho, 1),
       "Invalid XDM-AUTHORIZATION-1 key (failed NULL check)"},
      {"another address", xdmBlock(elsewhere, now + 3),
       "Invalid XDM-AUTHORIZATION-1 key (failed address comparison)"},
      {"a time far off", xdmBlock(address, now + 1300), "Excessive XDM-AUTHORIZATION-1 time offset"},
      {"two blocks", [&] {
         Bytes b = xdmBlock(address, now + 4);
         b.insert(b.end(), 8, 0);
         return b;
       }(), "Bad XDM authorization key length"},
  };
  for (const Case &c : cases) {
    reason = nullptr;
    EXPECT_EQ(check(xdmAuthorizationName, c.data, &client, &reason), -1) << c.what;
    EXPECT_STREQ(reason, c.reason) << c.what;
  }
  // Not a whole number of DES blocks: refused without a reason, which the
  // admission turns into the general refusal for a host not allowed.
  Bytes twenty(20, 1);
  reason = nullptr;
  EXPECT_EQ(check(xdmAuthorizationName, twenty, &client, &reason), -1);
  EXPECT_EQ(reason, nullptr);
  EXPECT_STREQ(ClientAuthorized(&client, 19, xdmAuthorizationName, 20, twenty.data()),
               "Client is not authorized to connect to Server");
  // A local client's block carries no address to compare.
  AccessControlClient local{};
  local.localTransport = true;
  local.fd = -1;
  const uint8_t counter[6] = {0xff, 0xff, 0xff, 0xfe, 0x01, 0x02};
  EXPECT_GE(check(xdmAuthorizationName, xdmBlock(counter, now + 5), &local, &reason), 0);
}

TEST_F(Access, XdmBlocksTheProxyMakesForAServerCheckOut) {
  // The proxy as client: its block for a local connection, read back as a
  // server reads it.
  XCredentials made{};
  uint8_t stored[16];
  memcpy(stored, rho, 8);
  memcpy(stored + 8, key, 8);
  made.name = strdup(xdmAuthorizationName);
  made.nameLength = 19;
  made.data = static_cast<uint8_t *>(malloc(16));
  memcpy(made.data, stored, 16);
  made.dataLength = 16;
  computeXCredentials(&made, -1, hostFamilyLocal);
  ASSERT_EQ(made.dataLength, 24u);
  addXdmKey();
  AccessControlClient local{};
  local.localTransport = true;
  local.fd = -1;
  const char *reason = nullptr;
  EXPECT_GE(CheckAuthorization(19, xdmAuthorizationName, 24, made.data, &local, &reason), 0)
      << (reason ? reason : "");
  freeXCredentials(&made);
  EXPECT_EQ(made.data, nullptr);
}

namespace {

void putWord(Bytes &b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    b.push_back(static_cast<uint8_t>(v >> shift));
}

// A DES credential for the net name with an empty-looking verifier.
Bytes desCredential(const std::string &netname, uint32_t flavor = 3) {
  Bytes body;
  putWord(body, 0); // full name
  putWord(body, static_cast<uint32_t>(netname.size()));
  body.insert(body.end(), netname.begin(), netname.end());
  while (body.size() % 4)
    body.push_back(0);
  body.insert(body.end(), 8, 0xcc); // conversation key
  putWord(body, 0x01020304);        // window
  Bytes all;
  putWord(all, flavor);
  putWord(all, static_cast<uint32_t>(body.size()));
  all.insert(all.end(), body.begin(), body.end());
  putWord(all, 3);
  putWord(all, 12);
  all.insert(all.end(), 12, 0xdd);
  return all;
}

int trustingVerifier(const SecureRpcCredential *credential, char *netname, size_t size) {
  if (credential->nameKind != 0 || credential->netnameLength >= size)
    return 1;
  memcpy(netname, credential->netname, credential->netnameLength);
  netname[credential->netnameLength] = 0;
  return 0;
}

} // namespace

TEST_F(Access, SecureRpcIsDecodedButCannotBeVerifiedHere) {
  const char *reason = nullptr;
  Bytes credential = desCredential("unix.1000@example");
  EXPECT_EQ(check(secureRpcName, credential, nullptr, &reason), -1);
  EXPECT_STREQ(reason, "Secure RPC authorization not initialized");
  const uint8_t principal[] = "unix.1000@example";
  ASSERT_EQ(AddHost(nullptr, hostFamilyNetname, sizeof principal - 1, principal), 0);
  struct Case {
    const char *what;
    Bytes data;
    const char *reason;
  } cases[] = {
      {"no key service", credential, "Unable to authenticate secure RPC client (why=1)"},
      {"another flavor", desCredential("unix.1000@example", 1),
       "Unable to authenticate secure RPC client (why=5)"},
      {"cut short", Bytes(credential.begin(), credential.end() - 4),
       "Unable to authenticate secure RPC client (why=7)"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(check(secureRpcName, c.data, nullptr, &reason), -1) << c.what;
    EXPECT_STREQ(reason, c.reason) << c.what;
  }
  // With a verifier the principal is matched against the host list.
  setSecureRpcVerifier(trustingVerifier);
  EXPECT_GE(check(secureRpcName, credential, nullptr, &reason), 0);
  EXPECT_EQ(check(secureRpcName, desCredential("unix.0@example"), nullptr, &reason), -1);
  EXPECT_STREQ(reason, "Principal \"unix.0@example\" is not authorized to connect");
}

TEST_F(Access, TheAuthorityFileIsReloadedWhenItChanges) {
  std::string path = std::string(dir) + "/clients";
  auto write = [&](const Bytes &cookie) {
    FILE *f = fopen(path.c_str(), "w");
    char number[] = "7", host[] = "h", name[] = "MIT-MAGIC-COOKIE-1";
    Xauth entry{};
    entry.family = FamilyLocal;
    entry.address = host;
    entry.address_length = 1;
    entry.number = number;
    entry.number_length = 1;
    entry.name = name;
    entry.name_length = 18;
    entry.data = reinterpret_cast<char *>(const_cast<uint8_t *>(cookie.data()));
    entry.data_length = static_cast<unsigned short>(cookie.size());
    XauWriteAuth(f, &entry);
    fclose(f);
  };
  Bytes first(16, 1), second(16, 2);
  write(first);
  InitAuthorization(path.c_str());
  const char *reason = nullptr;
  AccessControlClient local{};
  local.localTransport = true;
  local.fd = -1;
  EXPECT_GE(check(mitCookieName, first, &local, &reason), 0);
  // Entries in the file take local access away.
  EXPECT_EQ(invalid(local), 1);
  write(second);
  EXPECT_EQ(check(mitCookieName, first, &local, &reason), -1);
  EXPECT_GE(check(mitCookieName, second, &local, &reason), 0);
  // A file that goes away leaves no cookie of it and no open door.
  unlink(path.c_str());
  EXPECT_EQ(check(mitCookieName, second, &local, &reason), -1);
  EXPECT_EQ(invalid(local), 1);
}

TEST_F(Access, ServerCredentialsPreferXdmOverMitAndFallBackToOwnEntries) {
  std::string path = std::string(dir) + "/server";
  XCredentials mit{}, xdm{};
  ASSERT_EQ(newXAuthorizationCookie(&mit), nullptr);
  EXPECT_EQ(mit.dataLength, 16u);
  ASSERT_EQ(writeXAuthorizationFile(path.c_str(), FamilyLocal, "hostA", 3, &mit), nullptr);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second entry for the same display, of the preferred protocol.
  xdm.name = strdup(xdmAuthorizationName);
  xdm.nameLength = 19;
  xdm.data = static_cast<uint8_t *>(calloc(1, 16));
  xdm.dataLength = 16;
  FILE *f = fopen(path.c_str(), "a");
  char host[] = "hostA", number[] = "3";
  Xauth entry{FamilyLocal, 5, host, 1, number, 19, xdm.name, 16,
              reinterpret_cast<char *>(xdm.data)};
  XauWriteAuth(f, &entry);
  fclose(f);
  char *savedFile = proxy.serverAuthorizationFile;
  proxy.serverAuthorizationFile = strdup(path.c_str());
  XCredentials found{};
  ASSERT_TRUE(findServerAuthorization("hostA", 3, FamilyLocal, &found));
  EXPECT_EQ(std::string(found.name), xdmAuthorizationName);
  freeXCredentials(&found);
  EXPECT_FALSE(findServerAuthorization("hostB", 3, FamilyLocal, &found));
  free(proxy.serverAuthorizationFile);
  proxy.serverAuthorizationFile = savedFile;
  // The proxy's own entries: by display number and host in any case.
  ASSERT_EQ(addXAuthorization(FamilyLocal, "HostB", 4, mit.name, mit.nameLength, mit.data,
                              mit.dataLength, false),
            nullptr);
  ASSERT_TRUE(findServerAuthorization("hostb", 4, FamilyLocal, &found));
  EXPECT_EQ(found.dataLength, 16u);
  EXPECT_EQ(memcmp(found.data, mit.data, 16), 0);
  freeXCredentials(&found);
  removeTemporaryAuthorizations();
  EXPECT_FALSE(findServerAuthorization("hostb", 4, FamilyLocal, &found));
  freeXCredentials(&mit);
  freeXCredentials(&xdm);
}
