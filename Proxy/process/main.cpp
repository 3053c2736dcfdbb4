#include "Proxy/process/xproxy.h"

int main(int argc, char **argv) {
  if (Error e = startXProxy(argc, argv))
    exitXProxy(e, 1);
  const char *reason;
  int code = 0;
  for (;;) {
    if ((reason = runXProxy()))
      break;
    if (Error e = reinitXProxy()) {
      reason = e;
      // A reset that fails is a failure, unless an exit was asked for.
      if (e != proxy.exitReason)
        code = 1;
      break;
    }
  }
  exitXProxy(reason, code);
}
