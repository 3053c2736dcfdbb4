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
  uint32_t direction;    // 0 absolute, 1 same place, 2-9 the compass relations
  uint32_t relativeHead; // proxy id of the head the direction refers to, 0 for none
  int32_t offsetX, offsetY;
  uint32_t panStepX, panStepY;
  uint32_t followFlags; // low byte: modifier mask; headFollowJump
  int32_t serverX, serverY;
  int32_t serverWidth, serverHeight; // 0 all but the border, negative from the far edge
  int32_t borderWidth;               // -1 for the default
  int32_t logicalX, logicalY;
  uint32_t tags;
  uint8_t wrapX, wrapY;
  double pointerScaleX, pointerScaleY;
};

enum : uint32_t {
  headValueName = 0x1,
  headValueConfigured = 0x2, // no field: every configured head carries it
  headValueDirection = 0x4,
  headValueRelativeHead = 0x8,
  headValueOffsetX = 0x10,
  headValueOffsetY = 0x20,
  headValuePanStepX = 0x40,
  headValuePanStepY = 0x80,
  headValueFollowFlags = 0x100,
  headValueServerX = 0x200,
  headValueServerY = 0x400,
  headValueServerWidth = 0x800,
  headValueServerHeight = 0x1000,
  headValueBorderWidth = 0x2000,
  headValueLogicalX = 0x4000,
  headValueLogicalY = 0x8000,
  headValueTags = 0x80000,
  headValueWrapX = 0x2000000,
  headValueWrapY = 0x4000000,
  headValuePointerScale = 0x10000000,
};

constexpr uint32_t headFollowJump = 0x8000;

// Head tags.
enum : uint32_t {
  headTagColor = 0x2,
  headTagOptimizedDraw = 0x20,
  headTagGLX = 0x40,
  headTagDefault = 0x400000, // set on every configured head, read by nothing
  headTagAnyScreen = 0x10000000,
  headTagBuggyRANDR = 0x20000000,
};

// Placement settings of one meta screen; the mask tells which fields are given.
struct XScreenValues {
  uint32_t mask;
  char *name;
  int32_t width, height; // 0 the extent of the heads, -10 twice it, -11 three times it
  uint32_t direction;    // 0-5 as for heads
  int32_t relativeScreen; // number of the meta screen the direction refers to, -1 for none
  int32_t offsetX, offsetY;
  int32_t keepVisibleDistance;
  int32_t widthMM, heightMM;
};

enum : uint32_t {
  screenValueName = 0x1,
  screenValueWidth = 0x2,
  screenValueHeight = 0x4,
  screenValueDirection = 0x8,
  screenValueRelativeScreen = 0x10,
  screenValueOffsetX = 0x20,
  screenValueOffsetY = 0x40,
  screenValueKeepVisible = 0x80,
  screenValueWidthMM = 0x400,
  screenValueHeightMM = 0x800,
};

constexpr int32_t screenSizeDouble = -10;
constexpr int32_t screenSizeTriple = -11;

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
