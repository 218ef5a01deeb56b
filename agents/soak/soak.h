// What the overnight agents share: log lines, addresses checked as dotted
// quads, the kill message on SIGINT and SIGUSR1, and clearing buffers.
#pragma once

#include "testutils.h"
#include "tp_run.h"

namespace soak {

constexpr int InspectorPort = 32001;
constexpr int RxAgentPort = 32001;
constexpr int LauncherPort = 32002;
constexpr int TxAgentPort = 32003;
constexpr int ResultPort = 32001;

// "#<id>:CONN_TEST:<word>\n" on standard output.
void log(int id, const char *word);

// True for an IPv4 address in dotted-quad form (at most 15 characters);
// `out` (16 characters) gets a copy.
bool dottedQuad(const char *text, char *out);

// SIGINT and SIGUSR1 print `message` (with the signal number) and send the
// kill message to the agent's own server (from a thread of its own, within
// a twentieth of a second).
void handleStopSignals(const char *message);

// The four capture buffers of a head cleared with txbuf_wipe.elf, logging
// "Clearing_Head_<head>_Buffer_<n>" before each.
void clearBuffers(int id, int head, const char *const starts[4]);

} // namespace soak
