// Fail-safe display connections and display targets.
#pragma once

#include "Base/error.h"

struct _XDisplay;

struct XDisplayTarget {
  const char *displayName;
  uint64_t connectTimeout;
  const char *authorizationName;
  const char *authorizationData;
  int authorizationDataLength;
  uint8_t impervious;
  uint8_t synchronize;
};

void initXDisplayTarget(XDisplayTarget *target);
Error XfsOpenDisplay(const XDisplayTarget *target, const char *programName,
                     struct _XDisplay **display);
