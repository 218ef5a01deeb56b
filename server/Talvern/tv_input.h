/* The USB HID gadget devices that carry the receivers' input to the host. */
#ifndef TV_INPUT_H
#define TV_INPUT_H

#include <freerdp/input.h>

#define TV_HID_MOUSE "/dev/hidg0"
#define TV_HID_KEYBOARD "/dev/hidg1"

/* How long the devices may take to come back after the USB device
 * controller re-enumerated, polled every TV_INPUT_REOPEN_POLL_MS. */
#define TV_INPUT_REOPEN_TIMEOUT_MS 5000
#define TV_INPUT_REOPEN_POLL_MS 100

extern int tv_hid_mouse_fd;
extern int tv_hid_keyboard_fd;

/* Opens both devices; a device that cannot be opened ends the process with
 * status -666. */
void tv_input_init(void);
void tv_input_deinit(void);
/* Opens both devices again after a re-enumeration, waiting for them at most
 * TV_INPUT_REOPEN_TIMEOUT_MS; the server goes on without input when they do
 * not come back. 0 when both are open, -1 otherwise. */
int tv_input_reopen(void);

/* Every registration opens the devices anew; they are closed when the last
 * registered connection unregisters. */
void tv_input_register_callbacks(rdpInput *input);
void tv_input_unregister_callbacks(rdpInput *input);

#endif
