// Decoding of client requests and server responses; the dispatch tables.
#pragma once

void initXCore();
