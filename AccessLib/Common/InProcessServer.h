// Where the access library finds the Query Manager it serves in this process
// (qacStartTestServer): the module that provides one registers it here, so
// that the client and that server never include each other.
#ifndef QUINTORB_INPROCESSSERVER_H
#define QUINTORB_INPROCESSSERVER_H

#include <chrono>

namespace Quintorb {

// Serves on the calling thread until a stop arrives, then returns 0; throws
// when the port cannot be listened on.
using InProcessServe = int (*)(int port);

// The last registration wins; a null `serve` takes it back.
void registerInProcessServer(InProcessServe serve);

// The registered server, or null when the program has none.
InProcessServe inProcessServer();

// Held by an in-process stop call from before it is sent until its trace
// line is written. A server of this process that the call stops ends its
// serving (and qacStartTestServer its trace line) only after that, so the
// lines of the two threads come in the order of the calls.
class StopCallInFlight {
public:
    StopCallInFlight();
    ~StopCallInFlight();
    StopCallInFlight(const StopCallInFlight&) = delete;
    StopCallInFlight& operator=(const StopCallInFlight&) = delete;
};

// Waits until no StopCallInFlight is held, or `limit` has passed: a call stuck
// elsewhere does not hold the end of serving beyond it.
void waitForStopCallsInFlight(std::chrono::milliseconds limit);

}  // namespace Quintorb

#endif
