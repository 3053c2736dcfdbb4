/* The X transport library, compiled into the proxy from its sources: the
 * listeners and accepted connections of the proxy's display (server role)
 * and, for the connections to the real server, the client role. Functions
 * carry the _XSERVTrans prefix.
 *
 * The library's own diagnostics go to a stream of ours (xtransLogStream)
 * that hands each line to the proxy's log, instead of standard error. */
#define _GNU_SOURCE 1
#define TRANS_SERVER 1
#define TRANS_CLIENT 1
#define TCPCONN 1
#define UNIXCONN 1
#define IPv6 1
#define HAS_STICKY_DIR_BIT 1
#define HAS_FCHOWN 1
#include <stdio.h>

/* The prefix comes from the server role's name; the server's own logging
 * header is not used, so the role name is dropped once the prefix is set. */
#define XTRANSDEBUG 1
#define XSERV_t 1
#include <X11/Xtrans/Xtrans.h>
#undef XSERV_t

FILE *xtransLogStream(void);
#undef stderr
#define stderr xtransLogStream()

/* The library's host-name copy (strncpy of a length already cut to the
 * buffer, terminated on the next line) trips the optimiser's truncation check;
 * the code is the library's, so the check is off for it alone. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-truncation"
#include <X11/Xtrans/transport.c>
#pragma GCC diagnostic pop
