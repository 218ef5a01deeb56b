// Shell commands, the USB stick at "/mnt/usb" and the front LED's flashing
// during a local upgrade. All block the calling (GUI) thread while they work.
#pragma once

#include <QString>

// Result of MountUsbToGUI when the stick is not mounted.
constexpr int USB_NOT_MOUNTED = 26;
// Result of the LED operations once their script ran.
constexpr int LED_SCRIPT_DONE = 130;

// Runs a fixed command line through the system shell; system()'s status as
// it stands (not decoded into an exit code). Never give it text from a user,
// a file or a peer.
int runShellCommand(const QString &command);

// Unmounts "/mnt/usb", mounts "/dev/sda1" there and looks it up in
// "/proc/mounts" (4 s of fixed waits). 0 when mounted; USB_NOT_MOUNTED with
// the shared progress text saying why otherwise.
int MountUsbToGUI();
// Lazy unmount of "/mnt/usb", then 1 s.
void UmountUsbFromGUI();

// Writes "/usr/local/Flash_LED.sh" (GPIO line 1 off and on every second, for
// ever) and starts it in the background. LED_SCRIPT_DONE, or -1 when the
// script cannot be written.
int startLocalLedFlash();
// Stops the flashing script, leaves the LED on, releases the line and removes
// the script. LED_SCRIPT_DONE, or -1 when the script cannot be written.
int stopLocalLedFlash();
