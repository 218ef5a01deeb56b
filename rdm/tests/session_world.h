// A unit's display session world inside the test's private namespaces: the
// system log socket, the message ring FIFO "/dev/evring" and the key file
// "/etc/rdmshm.key" (on a writable overlay of the host's /etc). The area's
// layout is that of the client library the test links.
#pragma once

#include "child_process.h"
#include "syslog_sink.h"

#include "isolation.h"
#include "rdm.h"

#include <sys/types.h>

namespace rdmtest {

class SessionWorld {
public:
    SessionWorld();
    ~SessionWorld();
    SessionWorld(const SessionWorld &) = delete;
    SessionWorld &operator=(const SessionWorld &) = delete;

    SyslogSink &log() { return sink_; }

    // The area as this test process sees it, attached at any address
    // (without registering); null when it does not exist yet.
    rdm_shared_area *area();
    void setReady(uint32_t value);
    uint32_t ready();

private:
    SyslogSink sink_;
    vosttest::TempDir dir_;
    rdm_shared_area *area_ = nullptr;
};

} // namespace rdmtest
