#!/usr/bin/env bash
# AddressSanitizer build of the RDP server's tests, in the shared
# AddressSanitizer tree: xfreerdp clients connect to the server running inside
# the test process, and LeakSanitizer checks that every connection's teardown
# freed what it made (suppressions: leaks inside FreeRDP itself).
# Usage: asan-tilecast.sh <source-dir> <build-dir>
set -euo pipefail
source "$(dirname "$0")/../sanitizer-tree.sh"
sanitizer_setup "$@"
sanitizer_tree address
cmake --build "$tree" -j "$(nproc)" --target talvern_rdp_peer_test talvern_peer_registry_test talvern_input_test talvern_event_queue_test talvern_settings_test talvern_capture_sim_test talvern_peer_events_test talvern_frames_test
# The tests hide /tmp behind a tmpfs of their own before LeakSanitizer reads
# its suppressions at exit, so the file is handed over from a folder outside
# /tmp (the source tree may well be under /tmp).
supp_dir=$(mktemp -d /var/tmp/tilecast-lsan.XXXXXX)
trap 'rm -rf "$supp_dir"' EXIT
cp "$src/server/Talvern/tests/lsan.supp" "$supp_dir/"
# Under AddressSanitizer, and beside the other tests, the server takes seconds
# to log a client on: on a small machine several of these tests side by side
# would go past the 12 s the server gives a client to log on.
jobs=$(( $(nproc) / 2 ))
[ "$jobs" -ge 1 ] || jobs=1
[ "$jobs" -le 4 ] || jobs=4
# Left to the plain build's run: tests whose connections take apart nothing
# that another test here does not take apart the same way (the input time
# window's two clients, the full-frame mode's client, the grey desktop that
# the fixed-desktop test paints too); on two cores they cost some two minutes.
# Full unwinding: FreeRDP's own leaks are recognised by their callers.
ASAN_OPTIONS="fast_unwind_on_malloc=0 ${ASAN_OPTIONS:-}" \
LSAN_OPTIONS="suppressions=$supp_dir/lsan.supp ${LSAN_OPTIONS:-}" \
  sanitizer_ctest -R '^(Tilecast|Talvern)' \
    -E '^(TilecastPeers\.OnlyOneClientControlsTheHostUntilItsTimeIsUp|TilecastFullFrameMode\.FrameReadyEventsSendNothing|TilecastGreyDesktop\.ActivationPaintsTheDesktopGrey)$' \
    --output-on-failure -j "$jobs" --timeout 300
