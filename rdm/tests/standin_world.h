// The second generation's display session world with the session daemon
// stand-in (platform/sessiond) running as a real process.
#pragma once

#include "session_world.h"

namespace rdmtest {

class StandinWorld : public SessionWorld {
public:
    ~StandinWorld();

    // Starts the stand-in and waits until it has made the area ready.
    void startDaemon();
    // SIGTERM; the daemon's exit status (-1 if it did not end in time).
    int stopDaemon();

private:
    pid_t daemon_ = -1;
};

} // namespace rdmtest
