// Server connections made ahead: a few connections to each real server,
// opened and set up before any client asks, so that a client's set-up does
// not wait for the server's accept and set-up reply. A client takes one
// only when its set-up message to that server would have been the very
// one already sent (the proxy's own credentials for the server, or none
// when the proxy holds none and the client sent none), preferably one the
// server has accepted already; the server's reply (or refusal) is then
// decoded for the client exactly as on a connection opened for it, so its
// resource-id base and keycodes are taken the same way. Otherwise the
// client gets its own connection as before. A taken connection is made
// again before the loop waits next, once the client's reply has gone out.
//
// Ownership: the pool (displayContext->serverPool) owns its waiting
// connections, which belong to no client, and frees them when the run
// ends (closeXServerConnectionPool) or when the server ends or refuses
// one; a taken connection belongs to its client from then on. Main thread
// only.
#pragma once

#include "Proxy/connections/xsetup.h"
#include "Proxy/wire/records.h"

#include <cstdint>

// Connections kept waiting for each server.
constexpr uint32_t xServerConnectionsAhead = 2;

// Opens the pool for a run whose display is ready: its connections are
// made before the loop's next wait.
void openXServerConnectionPool();
// Closes every waiting connection and stops making them until the pool is
// opened again; a server refused this run is tried again then.
void closeXServerConnectionPool();
// A waiting connection to `server` that the client with this set-up
// message may take, moved into its server connection array (in the
// client's order of servers, as newServerConnection appends); none when
// none fits. Either way the pool is refilled later.
ServerConnection *takePooledServerConnection(XClient *client, XServer *server,
                                             const XSetupMessage &setup);
// Waiting connections to `server`, and how many of them the server has
// accepted (for tests and diagnostics).
uint32_t countPooledServerConnections(const XServer *server, uint32_t *accepted = nullptr);
