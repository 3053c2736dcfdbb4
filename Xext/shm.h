// MIT-SHM, answered by the proxy. A client's System V segment is attached
// into the proxy when the client attaches it, once per segment however
// many clients and ids name it, so that the proxy can read images out of
// it and write images into it for any head; the requests go on to the
// real server only where it shares memory with the proxy (it is local and
// attached a test segment) and the head needs no converted pixels.
// Everywhere else the proxy puts and gets the pixels with core requests.
// The proxy also sends large core images to such a server through fresh
// segments of its own.
//
// A client attaches only what its own user may: its socket's credentials
// against the segment's owner, group and mode, read permission for a
// read-only attach and write permission beside it otherwise; a client
// without local credentials (TCP) only segments open to all. Every image
// the proxy reads or writes lies wholly inside its segment.
//
// Ownership: an XShmSegment (one mapping) is made by the first ShmAttach of
// its segment and lives while any XShmAttachment (one client id, resource
// type 17, registered in the client's slot) or pending ShmGetImage piece
// holds it; the last one detaches it. The proxy's own segments live from
// the image they carry until the server has answered the round trip after
// it; their ids go at once, so the system frees them whatever becomes of
// the proxy. The module's state (its record, the list of mappings, the
// smallest image sent through a segment of the proxy's own) is in its
// module word, made by its start and freed by its reset. Main thread only.
#pragma once

#include "Base/error.h"
#include "Base/fd.h"
#include "Proxy/wire/records.h"

#include <sys/shm.h>

#include <cstddef>
#include <cstdint>

// One segment attached in the proxy.
struct XShmSegment {
  XShmSegment *next;
  XShmSegment *previous;
  uint32_t id; // the client id it was first attached under (for logs)
  int32_t shmid;
  uint32_t extraUses; // uses beyond the first: further ids, pending pieces
  uint8_t readOnly;   // mapped read-only
  uint8_t listed;     // on the module's list (not after a reset)
  uint8_t *address;
  uint64_t size; // the segment's size when it was attached
};

// One client id naming a segment (resource type 17), with the access that
// client was given.
struct XShmAttachment {
  XShmSegment *segment;
  uint8_t readOnly;
};

// Whether a client of these credentials (none: a client without local
// credentials) may attach a segment of this status, read-only or
// read-write, as the system would let that user attach it.
bool mayAttachXShmSegment(const ipc_perm &permission, const PeerCredentials *peer, bool readOnly);

// The attachment a client id names, or none.
XShmAttachment *findXShmAttachment(uint32_t id);
// Whether an image of `size` bytes at `offset` lies wholly inside the
// segment.
bool isInsideXShmSegment(const XShmSegment *segment, uint32_t offset, uint64_t size);
// The size of a segment by its status; 0 when the status cannot be read.
uint64_t getXSharedMemorySize(int32_t shmid);
// MIT-SHM's major opcode as offered, 0 while it is not; its first event
// (ShmCompletion) and error (BadShmSeg, BadImplementation while it is not
// offered).
uint8_t getXShmMajorOpcode();
uint8_t getXShmFirstEvent();
uint8_t getXShmFirstError();
// Whether the head's server shares memory with the proxy.
bool doesXHeadShareMemory(const XHead *head);

// The core's way through a segment of the proxy's own (the shmPutImage
// upcall): the image is copied into the staging segment of the client's
// server connection (attached on the server while images are in flight)
// and put from there, or, when it is too large for the stage, into a
// segment of its own that ShmAttach, ShmPutImage and ShmDetach use; the
// memory is reused or freed once a round trip after them came back. With
// `forEveryHead` the same bytes, left where they are for this request, go
// to each head from one copy. False when the image must go otherwise.
bool tryXShmPutImage(XClient *client, const XHead *head, uint32_t drawable, uint32_t gc, int16_t x,
                     int16_t y, uint16_t width, uint16_t height, uint8_t depth, uint8_t format,
                     const uint8_t *data, size_t size, bool forEveryHead);
// The smallest image in bytes that goes through a segment of the proxy's
// own: the environment's shmPutImageMinSize, else 1.
uint32_t getShmPutImageMinSize();

// MIT-SHM's own error, by index from its first error code.
constexpr uint32_t shmBadSeg = 0;
