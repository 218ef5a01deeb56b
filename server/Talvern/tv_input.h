/* RDP input to the USB HID gadget devices that carry the receivers' mouse
 * and keyboard to the host, and the host's keyboard LEDs back. */
#ifndef TV_INPUT_H
#define TV_INPUT_H

#include <freerdp/freerdp.h>
#include <freerdp/input.h>

#define TV_HID_MOUSE "/dev/hidg0"
#define TV_HID_KEYBOARD "/dev/hidg1"
#define TV_MOUSE_REPORT_SIZE 6
#define TV_KEYBOARD_REPORT_SIZE 8

/* How long the devices may take to come back after the USB device
 * controller re-enumerated, polled every TV_INPUT_REOPEN_POLL_MS. */
#define TV_INPUT_REOPEN_TIMEOUT_MS 5000
#define TV_INPUT_REOPEN_POLL_MS 100

/* How long a report may wait for the gadget to take it: a host polls a
 * boot keyboard or mouse every 10 ms or so, and one that has not taken a
 * report in ten times that has stopped reading. A report not taken is
 * dropped from the input's path; a drop is logged at most once every
 * TV_INPUT_FAILURE_LOG_MS per device (by the arbitration's clock). What
 * the host has not taken (the keyboard's latest report, the mouse's
 * movement with its buttons, as below) is kept and written by a thread of
 * its own as soon as the gadget takes reports again, so the host always
 * ends on the state the client holds. It is kept, with no time limit and
 * also after the last connection has left (the devices staying open until
 * then), until the host takes it, a newer report replaces it or the device
 * goes away (a write failing with ENODEV or ESHUTDOWN, or a
 * re-enumeration). A device that is ready yet fails otherwise is tried
 * again TV_INPUT_RETRY_BACKOFF_MS later. */
#define TV_INPUT_WRITE_TIMEOUT_MS 100
#define TV_INPUT_FAILURE_LOG_MS 5000
#define TV_INPUT_RETRY_BACKOFF_MS 100

/* The range of a mouse report's wheel, X and Y movement that the gadget's
 * report descriptor declares: a larger move is written as several reports
 * of the same buttons. Movement the host has not taken is added up only
 * between reports of the same buttons; a change of buttons is written
 * after the movement before it and ahead of the movement after it. At most
 * TV_MOUSE_KEPT_RUNS such runs are kept; beyond them, reports are added to
 * the newest run, which takes their buttons. A run holds at most what a
 * 16-bit field holds. */
#define TV_MOUSE_MOVE_LIMIT 127
#define TV_MOUSE_KEPT_RUNS 64

/* A controller keeps keyboard and mouse this long after taking them. */
#define TV_INPUT_CONTROL_MS 5000

extern int tv_hid_mouse_fd;
extern int tv_hid_keyboard_fd;
/* The keyboard device's descriptor (for its LED reports), read under the
 * lock that its reopening takes; -1 when closed. */
int tv_input_keyboard_fd(void);

/* Opens both devices; a device that cannot be opened ends the process with
 * status -666. */
void tv_input_init(void);
void tv_input_deinit(void);
/* Opens both devices again after a re-enumeration, waiting for them at most
 * TV_INPUT_REOPEN_TIMEOUT_MS; the server goes on without input when they do
 * not come back. 0 when both are open, -1 otherwise. */
int tv_input_reopen(void);

/* Installs the input callbacks. The devices are opened by the first
 * registered connection and closed when the last one unregisters (or once a
 * release it left is taken, replaced or its device gone), so a connection
 * leaving never closes what the others write to. */
void tv_input_register_callbacks(rdpInput *input);
void tv_input_unregister_callbacks(rdpInput *input);

/* Whether the event's connection controls keyboard and mouse (taking the
 * control when it is free); control passing with a key or button held first
 * writes the releases. 1 for the controller. */
int tv_input_arbitrate_control(rdpContext *connection, UINT16 flags);
/* Asks that the next event of any connection take the control. */
void tv_input_request_takeover(void);

BOOL tv_input_synchronize_event(rdpInput *input, UINT32 flags);
BOOL tv_input_keyboard_event(rdpInput *input, UINT16 flags, UINT16 code);
BOOL tv_input_unicode_keyboard_event(rdpInput *input, UINT16 flags, UINT16 code);
BOOL tv_input_mouse_event(rdpInput *input, UINT16 flags, UINT16 x, UINT16 y);
BOOL tv_input_extended_mouse_event(rdpInput *input, UINT16 flags, UINT16 x, UINT16 y);

/* Reads one LED report from the keyboard device into the connection's
 * settings words (LED value, pending). */
void tv_read_and_process_outputReport(freerdp_peer *peer);

/* The HID usage of an RDP scancode (0x100 added for extended keys), 0 when
 * unmapped; modifier keys give their bit in *modifier instead. */
int tv_input_usage(int code, int *modifier);

/* For tests: the clock of the control arbitration, and the control and
 * report state reset. */
extern unsigned int (*tv_input_clock)(void);
void tv_input_reset(void);

#endif
