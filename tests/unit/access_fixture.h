// The set-up check as the proxy runs it, with no authority file and no
// host file: clients are admitted by host access alone.
#pragma once

#include "Proxy/access/access.h"
#include "Proxy/access/auth.h"
#include "Proxy/model/context.h"

inline void useHostAccessAlone() {
  proxy.checkClientAuthorization = checkClientAuthorization;
  setHostFileDirectory("/nonexistent");
  InitAuthorization(nullptr);
  ResetAuthorization();
  ResetHosts("0");
}

inline void endAuthorizationChecks() { proxy.checkClientAuthorization = nullptr; }
