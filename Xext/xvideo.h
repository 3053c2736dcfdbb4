// XVideo, forwarded per head. Video ports are numbered per head on the
// real server; clients see the ports of one head of each meta screen, its
// colour head, and the proxy keeps a table of the adaptors it offers that
// says which port of every other head stands for each of them. An adaptor
// of the colour head is offered only when every head of its meta screen
// has an adaptor of at least its type bits. Requests that show video on a
// drawable, grab a port or set its attributes go to every head of the
// port's meta screen; queries go to the colour head alone. A port that no
// offered adaptor owns names nothing: it is refused, never forwarded.
//
// Ownership: each head's list of its server's adaptors (XHead's
// videoAdaptors, an array of XVideoHeadAdaptor) and the list of offered
// adaptors are made by the module's start and freed by its reset, which
// also clears its module word. Main thread only.
#pragma once

#include "Base/error.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/wire/records.h"

#include <cstdint>

// One adaptor of a head's server, as the server reports it.
struct XVideoHeadAdaptor {
  uint32_t basePort;
  uint16_t portCount;
  uint8_t type; // input, output, video, still, image bits
};

// One adaptor offered to clients.
struct XVideoAdaptor {
  XVideoAdaptor *next;
  XVideoAdaptor *previous;
  XScreen *screen;
  uint32_t index; // in the colour head's list, for messages
  uint32_t basePort; // the colour head's, which clients see
  uint16_t portCount;
  uint8_t type;
  uint32_t serverBasePorts[maxXHeads]; // by head number
};

// Where the module's start reads a head's adaptors: a heap array (freed
// with free) and its count; false when the head's server has no XVideo.
// The default asks the head's master display; tests give their own, null
// restores it.
using XVideoAdaptorReader = bool (*)(XHead *head, XVideoHeadAdaptor **adaptors, uint32_t *count);
void setXVideoAdaptorReader(XVideoAdaptorReader reader);

// The offered adaptor of `screen` whose first port is `basePort`, made
// when none is; none when memory fails.
XVideoAdaptor *addXVideoAdaptor(XScreen *screen, uint32_t index, uint32_t basePort, uint16_t portCount,
                                uint8_t type);
// The offered adaptor whose ports hold the port, else none.
XVideoAdaptor *findXVideoAdaptor(uint32_t port);
// Finds the head's first adaptor with every type bit of the offered one
// and takes its first port for the head; the error text when none has.
Error matchXVideoAdaptor(XVideoAdaptor *adaptor, const XHead *head);
// A client's port on a head; a port no offered adaptor owns unchanged,
// with a hint in the log.
uint32_t xvPort2server(uint32_t port, const XHead *head);
// A server's port in the client's view: the offered port that stands for
// it on whichever head it is; unchanged when none does.
uint32_t xvPort2client(uint32_t serverPort);

// XVideo's own errors, by index from its first error code.
enum : uint32_t { xvBadPort = 0, xvBadEncoding = 1, xvBadControl = 2 };
