// Stand-in until host access control lands: every host is admitted.
#include "Proxy/access/access.h"

void ResetHosts(const char *) {}
void DefineSelf(int) {}
void defeatAccessControl() {}
