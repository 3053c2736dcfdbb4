// The set-up check as the proxy runs it, with no authority file and no
// host file: clients are admitted by host access alone. Called after the
// display context's reset, which left no authority file and no entry.
#pragma once

#include "Proxy/model/upcalls.h"
#include "Proxy/access/access.h"
#include "Proxy/access/auth.h"

inline void useHostAccessAlone() {
  upcalls.checkClientAuthorization = checkClientAuthorization;
  setHostFileDirectory("/nonexistent");
  ResetHosts("0");
}

inline void endAuthorizationChecks() { upcalls.checkClientAuthorization = nullptr; }
