// The remote-control library's fake input: keys, buttons, clicks and
// pointer moves by the method jixStart chose for the display, and the
// simple questions about the core pointer and keyboard.
//
// Ownership: everything lives in the display's JixDisplay record
// (jixdisplay.h). Calls on one display come from one thread. Clicks and
// pointer walks with a step delay sleep on the calling thread.
#pragma once

#include "XToolkit/jixdisplay.h"

Error jixPressKey(Display *display, unsigned device, unsigned keycode);
Error jixReleaseKey(Display *display, unsigned device, unsigned keycode);
Error jixPressButton(Display *display, unsigned device, unsigned button);
Error jixReleaseButton(Display *display, unsigned device, unsigned button);
Error jixMovePointer(Display *display, unsigned device, int screen, int x, int y);
Error jixMovePointerToCenter(Display *display, unsigned device, int screen);
Error jixMovePointerToWindow(Display *display, unsigned device, Window window, int x, int y);
Error jixMovePointerRelative(Display *display, unsigned device, int dx, int dy);
Error jixClick(Display *display, unsigned device, unsigned button);
Error jixDoubleClick(Display *display, unsigned device, unsigned button);
Error jixTripleClick(Display *display, unsigned device, unsigned button);
Error jixQuadrupleClick(Display *display, unsigned device, unsigned button);

int jixGetButtonCount(Display *display, unsigned device);
int jixGetMinButton();
int jixGetMaxButton(Display *display, unsigned device);
// Buttons 1-5 as the server reports them, the higher ones as the library
// pressed them (the core protocol reports no others).
unsigned jixGetButtons(Display *display, unsigned device);
Error jixSetButtons(Display *display, unsigned device, unsigned mask);
Error jixPressButtons(Display *display, unsigned device, unsigned mask);
Error jixReleaseButtons(Display *display, unsigned device, unsigned mask);
Error jixPressAllButtons(Display *display, unsigned device);
Error jixReleaseAllButtons(Display *display, unsigned device);
Error jixRingBell(Display *display, unsigned device, int pitch, int duration, int volume);

int jixGetKeyCount(Display *display, unsigned device);
int jixGetMinKey(Display *display, unsigned device);
int jixGetMaxKey(Display *display, unsigned device);
unsigned jixFindMasterMouse(Display *display);
unsigned jixFindMasterKeyboard(Display *display);

// The button bits of a mask (button b is bit b + 7).
constexpr unsigned jixButtonMask(unsigned button) { return 1u << (button + 7); }

// Library-internal.
Error jixFakeMotion(JixDisplay *record, unsigned device, int screen, int x, int y);
// Looks up the master devices the XTestExtension1 method fakes on.
void jixReadyXTestExt1(JixDisplay *record);
