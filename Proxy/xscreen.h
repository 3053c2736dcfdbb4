// Meta screens and heads.
//
// Ownership: XScreen and XHead records are made at start-up and live for
// the whole run; a reset clears and rebuilds their server-side state.
#pragma once

#include "Base/error.h"
#include "Proxy/records.h"

// Placement settings of one head; the mask tells which fields are given.
struct XHeadValues {
  uint32_t mask;
  char *name;
  uint32_t direction;
  uint32_t relativeHead;
  int32_t offsetX, offsetY;
};

struct XScreen {
  XScreen *next;
  XScreen *previous;
  uint32_t number;
  char *name;
  XHead *heads;
};

struct XHead {
  XHead *next;
  XHead *previous;
  XScreen *screen;
  XServer *server;
  char *displayName;
  int serverScreen;
  XHead *fontHead;
};

XScreen *createXScreen();
XHead *newXProxyHead(const char *displayName, XScreen *screen, XServer *server,
                     const HeadConfig *connection, int borderWidth, unsigned emulation,
                     Error *error);
Error checkAllXScreensConfigured();
Error setXHeadValues(XClient *client, XHead *head, uint32_t mask, const XHeadValues *values);
Word clearXHeadWindows(Word data);
XHead *getSameFontHead(XHead *head);
const char *translateXScreen(const XScreen *screen);
const char *translateXHead(const XHead *head);
