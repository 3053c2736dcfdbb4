// The request decoder and the handlers behind it, on a client past its
// set-up with a scripted server: the first byte chooses the byte order,
// BIG-REQUESTS, whether the server shares memory with the proxy and whether
// it emulates DOUBLE-BUFFER by Multi-Buffering, then
// comes the request stream in pieces, each followed by
// the server's fuzzed answers to what the proxy wrote.
#include "fuzz_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider input(data, size);
  uint8_t flags = input.ConsumeIntegral<uint8_t>();
  FuzzSession session(flags & 1, true, (flags & 4) != 0, (flags & 8) != 0);
  session.client->bigRequests = (flags & 2) != 0;
  while (input.remaining_bytes() && session.alive()) {
    size_t piece = input.ConsumeIntegralInRange<size_t>(0, 4096);
    Bytes requests = input.ConsumeBytes<uint8_t>(piece);
    session.clientSends(requests.data(), requests.size());
    session.serverTakes();
    Bytes answers;
    for (const ScriptedServer::Request &r : session.server.requests) {
      Bytes answer = fuzzedAnswer(input, static_cast<uint16_t>(r.sequence));
      answers.insert(answers.end(), answer.begin(), answer.end());
    }
    session.server.requests.clear();
    session.serverSends(answers.data(), answers.size());
    session.clientReads();
  }
  return 0;
}
