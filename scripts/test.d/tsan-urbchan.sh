#!/usr/bin/env bash
# ThreadSanitizer build of the USB redirection plug-in's in-process test
# programs (messages, plug-in, device layer): the channels' writers and the
# judging of their Writes, the command reader and its wake pipe, completions
# from the libusb event thread, the close and the free of channel records and
# termination, in the shared ThreadSanitizer tree.
# Usage: tsan-urbchan.sh <source-dir> <build-dir>
set -euo pipefail
source "$(dirname "$0")/../sanitizer-tree.sh"
sanitizer_setup "$@"
sanitizer_tree thread
cmake --build "$tree" -j "$(nproc)" --target urbchan_messages_test urbchan_plugin_test urbchan_device_test
# Suppressed, as none of these libraries is built with ThreadSanitizer, which
# so sees their own locking only in part: libusb (its event loop on the
# plug-in's event thread against submissions and cancellations from the
# others), WinPR (its logging and streams), and the USB stand-in's umockdev
# preload library with GLib (the testbed's thread answering usbdevfs calls
# made by libusb). Also the hub-transfer test's own read of the record's hub
# handle, which it watches being closed by the event thread (no other thread
# of the plug-in reads it then).
cat > "$tree/tsan-urbchan.supp" <<'SUPP'
race:Messages_AHubTransferInFlightIsCancelledBeforeTheHubHandleCloses_Test
race:libusb-1.0.so
race:libwinpr2.so
race:libumockdev-preload.so
race:libumockdev.so
race:libglib-2.0.so
race:libgobject-2.0.so
SUPP
# Any report fails the test program, after every report it has to make, and
# shows in CTest's output (the test programs run with a private /tmp and
# capture only standard output).
TSAN_OPTIONS="exitcode=66 suppressions=$tree/tsan-urbchan.supp ${TSAN_OPTIONS:-}" \
  sanitizer_ctest -R '^(Messages|ControlStall|Plugin|PluginLifetime|AutoInsert|DeviceLayer[A-Za-z]*|DeviceRequests|ConfigurationDescriptor)\.|^[A-Za-z]+/(WriteBehindAStuckOne|BesideAStuckWrite|OneAtATimeStall|PortStatusBehindAStuckWrite|CloseWithWrites|InsertDuringAControlStall|ControlRequestsDuringAStall|WaitingRequests)\.' \
  -j 4 --output-on-failure --timeout 300
