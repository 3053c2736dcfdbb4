// Stand-in until authorization lands: no client is checked.
#include "Proxy/access/auth.h"

void setXClientAuthorization(const char *) {}
void setXServerAuthorization(const char *) {}
void ResetAuthorization() {}
void removeTemporaryAuthorizations() {}
Error newXAuthorizationFile(unsigned, char *) {
  return _newError("Generated authorization files are not supported yet");
}
const char *getGeneratedAuthorizationFile() { return nullptr; }
