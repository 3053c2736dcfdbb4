// Core requests the proxy answers from its own knowledge: the extension
// queries, and the keyboard, focus and property queries the real server answers. Main thread only; handlers follow the contract of xcore.h.
#pragma once

#include "Proxy/wire/records.h"

#include <cstdint>

// Fills the rows of the requests below into the dispatch tables.
void registerXQueryHandlers();

void onXQueryExtension(uint8_t *request, uint32_t length);
void onXListExtensions(uint8_t *request, uint32_t length);
void onXGetKeyboardMapping(uint8_t *request, uint32_t length);
void onXReplyGetKeyboardMapping(uint8_t *reply, uint32_t length);
void onXGetInputFocus(uint8_t *request, uint32_t length);
void onXReplyGetInputFocus(uint8_t *reply, uint32_t length);
void onXGetProperty(uint8_t *request, uint32_t length);
void onXReplyGetProperty(uint8_t *reply, uint32_t length);
void onXQueryBestSize(uint8_t *request, uint32_t length);
void onXReplyQueryBestSize(uint8_t *reply, uint32_t length);

// The ListExtensions reply with `count` names, each a length byte and its
// characters, `length` bytes in all; false when no block can be had.
bool sendListExtensionsReply(XClient *client, uint32_t count, const uint8_t *names,
                             uint32_t length);
