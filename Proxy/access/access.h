// Host access control: which hosts may connect without valid authorization.
// The valid hosts come from the host file "/etc/X<display>.hosts" at start-up
// and at every reset and are changed by clients (ChangeHosts,
// SetAccessControl); the self hosts are this machine's own addresses,
// allowed while local-host access is enabled (no client authority entries).
// Server-interpreted entries name a host ("hostname", matched by its IPv4
// addresses) or a local user or group ("localuser", "localgroup": a name or
// "#" and a number, matched by the peer credentials of a local connection).
//
// Ownership: every host entry belongs to its list in the DisplayContext;
// the valid hosts are freed by ResetHosts, the self hosts live until the
// display context's reset (resetXHostAccess), which a proxy's reset skips. GetHosts hands
// out a heap block the caller frees. Main thread only.
#pragma once

#include "Proxy/wire/records.h"

#include <cstdint>
#include <sys/socket.h>

// Families of host entries besides those of X.h (Internet 0,
// ServerInterpreted 5): the local host (connections over local
// transports), a secure-RPC network name, and the family of a connection
// over a local transport, which is never stored.
enum : uint16_t { hostFamilyLocalHost = 252, hostFamilyNetname = 254, hostFamilyLocal = 256 };

// What the host check knows of a connecting or requesting client: its
// peer address as the socket layer gives it (length 0: none could be had)
// and, for a local transport, the descriptor whose peer credentials name
// the user on the other end (-1: none).
struct AccessControlClient {
  sockaddr_storage peer;
  socklen_t peerLength;
  int fd;
  bool localTransport;
};

// The record for a client of the proxy (null client: none at all).
AccessControlClient getAccessControlClient(const XClient *client);

void ResetHosts(const char *displayNumber);
void DefineSelf(int fd);
void AugmentSelf(const sockaddr *address, socklen_t length);
void AddLocalHosts();
void EnableLocalHost();
void DisableLocalHost();
// 0 allowed, 1 refused.
int InvalidHost(const sockaddr *address, socklen_t length, const AccessControlClient *client);
bool LocalClient(const AccessControlClient *client);
// The client's IPv4 address (also when it reached an IPv6 listener); false
// for a client of a local transport or of another family.
bool getAccessControlClientIPv4(const AccessControlClient *client, uint8_t ipv4[4]);
// The user and group on the other end of a local transport; -1 when the
// system cannot tell (not a local socket).
int LocalClientCred(const AccessControlClient *client, uid_t *uid, gid_t *gid);

// X error codes (0 = done). A null client is the proxy itself.
int AddHost(const AccessControlClient *client, uint16_t family, uint16_t length,
            const uint8_t *address);
int RemoveHost(const AccessControlClient *client, uint16_t family, uint16_t length,
               const uint8_t *address);
int ChangeAccessControl(const AccessControlClient *client, int mode);
int GetAccessControl();
// The ListHosts data of the valid hosts, newest first, in the proxy's order.
int GetHosts(uint8_t **data, uint32_t *count, uint32_t *length, int *enabled);
using HostMatch = bool (*)(const uint8_t *address, uint16_t length, const void *value);
bool ForEachHostInFamily(uint16_t family, HostMatch match, const void *value);

// The switch of the `accessControl` setting: off admits every host and
// lets any client change the list (kept over resets).
void defeatAccessControl();
// The folder of the host file; "/etc" unless tests point elsewhere.
void setHostFileDirectory(const char *directory);
// The display context's part back to its start: no host listed, none of
// the proxy's own addresses known, access control on, the host file in
// "/etc".
void resetXHostAccess();
// The access layer's parts of the display context back to their start: the
// XDMCP display (resetXdmcp, Proxy/access/xdmcp.h), the host list
// (resetXHostAccess) and both sides of the authorization
// (resetXAuthorization, resetXServerAuthorization, Proxy/access/auth.h).
void resetXAccess();
// A display manager manages the display: from now on local-host access
// stays disabled, so that only the authorization the manager hands over
// (or the host list) admits clients.
void AccessUsingXdmcp();
