#include "Proxy/serverconnection.h"

#include "Base/logging.h"
#include "Proxy/clientconnection.h"

ServerConnection *currentServerConnection;

void identifyXRequest(ServerConnection *connection, uint16_t sequence) {
  connection->lastSequence = sequence;
  if (XClient *client = connection->client)
    client->answeredSequence = client->requestCount & 0xffff;
}

Word popServerConnectionData(ServerConnection *, uint8_t) { return 0; }

void popUnusedServerConnectionData(ServerConnection *) {}

void endServerConnection(ServerConnection *connection, const char *reason) {
  logWarning("%s", reason);
  stopXResponseDecoding(&connection->decoder);
  freeBuffer(&connection->input);
  connection->readPosition = 0;
}

void onXSetupReply(uint8_t *, uint32_t) {}

namespace {

XClient *answeredClient() {
  return currentServerConnection ? currentServerConnection->client : currentClient;
}

} // namespace

void _forwardXReply(uint8_t *reply, uint32_t length, const char *swapFormat) {
  sendResponseToXClient(reply, length, swapFormat, answeredClient());
}

void _forwardXEvent(uint8_t *event, uint32_t length, const char *swapFormat, Word) {
  sendResponseToXClient(event, length, swapFormat, answeredClient());
}

void _forwardXError(uint8_t *error, const char *swapFormat) {
  sendResponseToXClient(error, 32, swapFormat, answeredClient());
}
