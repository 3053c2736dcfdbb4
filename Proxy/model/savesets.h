// The clients' save sets: the windows of other clients each client asked to
// keep when it goes, and their return under a surviving ancestor.
//
// Ownership: a save set is an array of window ids owned by its XClient,
// freed by HandleSaveSet or the client's removal (freeXClientSaveSet); each
// window counts the save sets that hold it, so that its destruction looks
// at the clients only when one does. Main thread only.
#pragma once

#include "Proxy/wire/records.h"

#include <cstdint>

// Mode Insert (0) or Delete (1); 0 or BadAlloc.
uint8_t AlterSaveSetForClient(XClient *client, XWindow *window, uint8_t mode);
void DeleteWindowFromAnySaveSet(XWindow *window);
// The save set goes without returning its windows.
void freeXClientSaveSet(XClient *client);
// Before a client's resources go: each window of its save set returns under
// its nearest ancestor that another client made, mapped.
void HandleSaveSet(XClient *client);
