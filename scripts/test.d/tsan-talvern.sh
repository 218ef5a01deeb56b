#!/usr/bin/env bash
# ThreadSanitizer build of the RDP server's peer layer (the registry: arrival,
# promotion, the primary's writer and forwarding to secondaries, deadlines,
# the identification in a set-up turn) and of its input to HID
# reports (one controlling connection, the gadget's writes, the release of
# what was held), in the shared ThreadSanitizer tree; and of the server
# itself with xfreerdp clients, while the host changes resolution and LEDs and
# a secondary comes and goes, and as the primary leaves with two secondaries
# connected.
# Usage: tsan-talvern.sh <source-dir> <build-dir>
set -euo pipefail
source "$(dirname "$0")/../sanitizer-tree.sh"
sanitizer_setup "$@"
sanitizer_tree thread
cmake --build "$tree" -j "$(nproc)" --target talvern_peer_registry_test talvern_input_test talvern_rdp_peer_test
# Suppressed, as none of these libraries is built with ThreadSanitizer, which
# so sees their own locking only in part (WinPR's critical sections are its
# own, not pthread mutexes): races inside WinPR's logging (a logger's name
# read by one writer while another makes it), inside libfuse3 in the
# simulated HID gadget (its reader thread against the close of the device at
# unmount), inside WinPR's stream pool (guarded by its own lock), inside
# OpenSSL on a client's TLS connection (written by the client's writer and by
# the connection thread's sound channel, one PDU at a time under FreeRDP's
# transport write lock, a WinPR critical section) and inside WinPR's thread
# pool (the RemoteFX encoder's work items, handed over through its own queue).
# WinPR's own calls to the C library (allocations, frees, copies) are not
# checked at all: a name can match only a stack that ThreadSanitizer still
# holds, and under load it has lost the submitting thread's by the time a
# pool thread frees the work item's record, a report then that no name above
# can suppress; the project's code that WinPR calls back is checked still.
# Not run here, the RDP test of compression: its SSL_write stand-in reads
# the streams of WinPR's pool as they are written, a read ThreadSanitizer
# takes for a race with the writer thread's copy into the stream.
cat > "$tree/tsan-talvern.supp" <<'SUPP'
race:WLog_
race:libfuse3.so
race:StreamPool_
race:libssl.so
race:libcrypto.so
race:winpr_SubmitThreadpoolWork
called_from_lib:libwinpr2.so
SUPP
# Any report fails the test program, after every report it has to make. The
# reports go to files, shown below: a test that captures its standard error
# to check the layer's own lines would otherwise swallow them.
reports=$tree/tsan-talvern-reports
rm -rf "$reports" && mkdir -p "$reports"
status=0
# The catch-up cost test measures what slow readers are sent beside frames at
# their full rate, which ThreadSanitizer's slowdown beside the other tests
# does not keep (a slow reader then keeps up and never skips): the plain run
# checks its figures.
TSAN_OPTIONS="exitcode=66 suppressions=$tree/tsan-talvern.supp log_path=$reports/report ${TSAN_OPTIONS:-}" \
  sanitizer_ctest -R '^(TalvernPeerRegistry|TcpInfo/TalvernPeerIdentify|TalvernInput)\.|^TilecastPeers\.(ResizesLedsAndAReconnectingSecondaryTogetherLeaveThePrimaryServed|SecondariesComeAndGoAndEndWithTheirPrimary)$' \
    -E '^TalvernPeerRegistry\.CatchUpFramesCostTheOthersAtMostAQuarterMore$' \
    -j "$(nproc)" --output-on-failure --timeout 300 ||
  status=$?
for report in "$reports"/report.*; do
  [ -e "$report" ] || continue
  echo "== $report"
  cat "$report"
  status=1
done
exit $status
