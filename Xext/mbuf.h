// Multi-Buffering's requests of the proxy's own, with which the
// DOUBLE-BUFFER module emulates a back buffer as a pair of image buffers on
// a server that has Multi-Buffering and no DOUBLE-BUFFER; and the freeing
// of a window's image buffers.
//
// Ownership: the builders write into the room the writer gives and keep
// nothing; the image buffer records belong to the resource table (their
// window lists them). Main thread only.
#pragma once

#include "Proxy/wire/records.h"

#include <cstdint>

struct XRequestWriter;

// CreateImageBuffers of two buffers on the window (ids as the server knows
// them), under the server's Multi-Buffering major opcode; false when no
// room could be had.
bool sendMbufCreateImageBuffersEmulateDBE(const XRequestWriter &writer, uint8_t major, uint32_t window,
                                          uint8_t updateAction, uint8_t updateHint, uint32_t first,
                                          uint32_t second);
// DestroyImageBuffers of the window.
bool sendMbufDestroyImageBuffers(const XRequestWriter &writer, uint8_t major, uint32_t window);
// DisplayImageBuffers of one buffer with the two delays.
bool sendMbufDisplayImageBuffer(const XRequestWriter &writer, uint8_t major, uint16_t minDelay,
                                uint16_t maxDelay, uint32_t buffer);

// Frees every image buffer of the window through the resource table.
void freeXMultiBuffers(XWindow *window);
// Image buffers as resources of their kind, drawables of their window's
// screen.
void registerXMultiBufferResourceType();
