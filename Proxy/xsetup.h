// The connection set-up towards clients.
//
// What stands here answers every set-up message with a refusal in the
// protocol's Failed form, so clients fail cleanly until the proxy serves
// the protocol; the check of the message and the set-up reply come with
// their unit. Main thread only.
#pragma once

#include "Proxy/records.h"

#include <cstdint>

// Takes the client's set-up message (the whole of it, in the client's
// order) for `currentClient`.
void processXConnectionSetup(uint8_t *message, uint32_t length);
// Writes a Failed set-up reply with the reason into the client's output.
void sendFailedXSetupReply(XClient *client, const char *reason);

constexpr const char *xSetupNotServed = "zelvo: X protocol not served yet";
constexpr const char *xSetupTableFull = "Maximum number of clients reached";
