// The set-up check as the proxy runs it, with no authority file and no
// host file: clients are admitted by host access alone.
#pragma once

#include "Proxy/model/upcalls.h"
#include "Proxy/access/access.h"
#include "Proxy/access/auth.h"

inline void useHostAccessAlone() {
  upcalls.checkClientAuthorization = checkClientAuthorization;
  setHostFileDirectory("/nonexistent");
  InitAuthorization(nullptr);
  ResetAuthorization();
  ResetHosts("0");
}

inline void endAuthorizationChecks() { upcalls.checkClientAuthorization = nullptr; }
