// The parts of the X transport library (Proxy/xtrans_server.c) that the
// proxy calls, declared for C++.
#pragma once

extern "C" {
#define XSERV_t 1
#define TRANS_SERVER 1
#define TRANS_CLIENT 1
#include <X11/Xtrans/Xtrans.h>
#undef XSERV_t
#undef TRANS_SERVER
#undef TRANS_CLIENT
}

// A line the library wrote for its diagnostics; logged as verbose.
void onXTransLogLine(const char *line);
