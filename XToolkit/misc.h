// Display names for messages.
#pragma once

struct _XDisplay;

const char *translateXDisplay(struct _XDisplay *display);
