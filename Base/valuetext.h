// Value texts: values turned into display text (translate...) and read
// back (retranslate...).
//
// Ownership: results live in the temporary-string ring or in static
// buffers that the next call of the same function overwrites.
#pragma once

#include "Base/error.h"

const char *translateMilliseconds(uint64_t ms);
const char *translateSeconds(int32_t seconds);
int retranslateMilliseconds(const char *text, uint64_t *ms);
const char *translateBytes(uint64_t bytes);
const char *translateErrno(int error);
