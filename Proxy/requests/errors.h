// X errors from the real server: each reaches the client in its own view
// (its ids and opcodes, its sequence number) through its response packet,
// where only the first error of a request survives however many heads
// refused it.
//
// Ownership: nothing is kept; the error lies in the server connection's
// input during the call. Main thread only.
#pragma once

// Enters the handlers of error codes 1-17 into the dispatch tables.
void registerXErrorHandlers();
