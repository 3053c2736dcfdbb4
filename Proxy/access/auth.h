// Authorization: the checks of the credentials clients present in their
// connection set-up (MIT-MAGIC-COOKIE-1, XDM-AUTHORIZATION-1, SUN-DES-1)
// against the client authority file, and the credentials the proxy itself
// presents to the real server (the server authority file, its own entries,
// a generated one-entry file for a local server).
//
// Ownership: the entry lists, the replay list and the proxy's own entries
// are this unit's parts of the DisplayContext; loaded entries go at a
// reload of the file or a reset, own entries that are not permanent at a
// reset, all of them at the display context's reset. Secrets are wiped
// before their memory is freed. Records of XCredentials handed out are the
// caller's (freeXCredentials). Authority files are read and written with
// libXau on the file named here, never through XAUTHORITY. Main thread only.
#pragma once

#include "Base/error.h"
#include "Proxy/access/access.h"
#include "Proxy/model/context.h"

#include <cstdint>

// The names of the three protocols, in the table's order.
constexpr const char *mitCookieName = "MIT-MAGIC-COOKIE-1";
constexpr const char *xdmAuthorizationName = "XDM-AUTHORIZATION-1";
constexpr const char *secureRpcName = "SUN-DES-1";

// The client side.
void setXClientAuthorization(const char *file);
void InitAuthorization(const char *file);
// The set-up check's question: a refusal text, or null when the client is
// admitted.
const char *checkClientAuthorization(XClient *client, const uint8_t *name, uint16_t nameLength,
                                     const uint8_t *data, uint16_t dataLength);
const char *ClientAuthorized(const AccessControlClient *client, uint16_t nameLength,
                             const char *name, uint16_t dataLength, const uint8_t *data);
// An id (>= 0) or -1 with the reason when there is one.
int64_t CheckAuthorization(uint16_t nameLength, const char *name, uint16_t dataLength,
                           const uint8_t *data, const AccessControlClient *client,
                           const char **reason);
void ResetAuthorization();
// The display context's parts back to their start: no entry of either
// side, no authority file named, nothing generated.
void resetXAuthorization();
void resetXServerAuthorization();
bool AddAuthorization(uint16_t nameLength, const char *name, uint16_t dataLength,
                      const uint8_t *data);
int64_t AuthorizationToID(uint16_t nameLength, const char *name, uint16_t dataLength,
                          const uint8_t *data);
// The data of the entry with the id and its protocol's name; `data` points
// into the entry and stays valid until the entry goes.
bool AuthorizationFromID(int64_t id, const char **name, uint16_t *dataLength,
                         const uint8_t **data);
bool RemoveAuthorization(uint16_t nameLength, const char *name, uint16_t dataLength,
                         const uint8_t *data);
// Hands the three protocol names to a display manager's list.
void RegisterAuthorizations(void (*add)(const char *name, uint16_t length));
// XDM-AUTHENTICATION-1 towards a display manager: the key from its text
// ("0x" and up to 16 hexadecimal digits, or up to 7 characters after a
// zero byte), a fresh rho, and the authentication registered with XDMCP.
void XdmAuthenticationInit(const char *text, size_t length);
void parseXdmAuthenticationKey(const char *text, size_t length, uint8_t key[8]);
// SUN-DES-1 becomes usable once a network-name host exists.
void SecureRPCInit();

// Verifying a SUN-DES-1 credential needs the system's Secure RPC key
// service. The layer hands the decoded credential to the verifier, which
// answers an RPC authentication status (0 = valid, with the client's network
// name). This system has none: the default answers that the credential
// cannot be verified. Tests put a verifier of their own.
struct SecureRpcCredential {
  uint32_t nameKind; // 0 full name, 1 nickname
  const uint8_t *netname;
  uint32_t netnameLength;
  uint32_t nickname;
  const uint8_t *verifier;
  uint32_t verifierLength;
};
// Installs a verifier (SecureRpcVerifier, Proxy/model/context.h); null
// restores the default.
void setSecureRpcVerifier(SecureRpcVerifier verifier);

// The server side.
void setXServerAuthorization(const char *file);
bool findServerAuthorization(const char *host, uint16_t displayNumber, uint16_t family,
                             XCredentials *out);
// The credentials to send on one connection from what was found: an
// XDM-AUTHORIZATION-1 key becomes the encrypted block for this connection
// (`fd` -1: a local connection not yet made), a SUN-DES-1 net name an empty
// credential; others stay as they are.
void computeXCredentials(XCredentials *credentials, int fd, uint16_t family);
// findServerAuthorization, then computeXCredentials: what the proxy's
// connections present (the hook of the process record).
bool getServerAuthorization(const char *host, uint16_t displayNumber, uint16_t family, int fd,
                            XCredentials *out);
Error addXAuthorization(uint16_t family, const char *host, uint16_t displayNumber,
                        const char *name, uint16_t nameLength, const uint8_t *data,
                        uint16_t dataLength, bool permanent);
void removeTemporaryAuthorizations();
Error newXAuthorizationCookie(XCredentials *out);
Error writeXAuthorizationFile(const char *path, uint16_t family, const char *host,
                              uint16_t displayNumber, const XCredentials *credentials);
// The file for `serverAuthorization own` for the server of `displayNumber`;
// `path` has pathSize bytes. Its name tells whose it is: the display the
// proxy serves (`ownDisplay`) and the proxy's process id.
Error newXAuthorizationFile(unsigned displayNumber, unsigned ownDisplay, char *path);
// Removes the generated files of `ownDisplay` that a proxy no longer
// running left behind (one killed before it could remove its own); how
// many went.
unsigned removeStaleXAuthorizationFiles(unsigned ownDisplay);
const char *getGeneratedAuthorizationFile();
