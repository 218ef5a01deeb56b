/* Reports of the USB HID gadget functions "/dev/hidg0" (mouse) and
 * "/dev/hidg1" (boot keyboard) as the gadget's report descriptors lay them
 * out, decoded into one readable line each, and the client side of the
 * simulated gadget's taps (hidg-sim): a SOCK_SEQPACKET socket per gadget on
 * which every report written to the gadget arrives as one packet, and on
 * which a packet sent is queued as an output report (the keyboard's LED
 * byte) for the gadget's reader. */
#ifndef HIDG_REPORT_H
#define HIDG_REPORT_H

#include <stddef.h>
#include <string>

#define HIDG_MOUSE_REPORT_SIZE 6
#define HIDG_KEYBOARD_REPORT_SIZE 8
#define HIDG_LED_REPORT_SIZE 1

/* LED bits of the keyboard's output report. */
#define HIDG_LED_NUM_LOCK 0x01
#define HIDG_LED_CAPS_LOCK 0x02
#define HIDG_LED_SCROLL_LOCK 0x04

/* "buttons=left|right|middle wheel=-1 x=5 y=-3"; "buttons=none" when none
 * is held. A report of another size is described as such. */
std::string hidg_describe_mouse(const unsigned char *report, size_t len);
/* "LeftShift a": modifiers, then the keys held (usage names, or 0xNN);
 * "none" when nothing is held. */
std::string hidg_describe_keyboard(const unsigned char *report, size_t len);
/* "NumLock CapsLock"; "none" when every LED is off. */
std::string hidg_describe_led(const unsigned char *report, size_t len);
/* Name of a keyboard-page usage ("a", "1", "Enter", "F5"), or "0xNN". */
std::string hidg_usage_name(unsigned usage);
/* "02 00 04 00 00 00 00 00" */
std::string hidg_hex(const unsigned char *bytes, size_t len);

/* Connects to a gadget's tap socket (hidg-sim's ROOT/hidgN.tap); -1 when
 * nothing listens there. */
int hidg_tap_connect(const char *path);
/* The next report written to the gadget: its length (at most size), 0 when
 * none came within timeout_ms, -1 when the tap closed or failed. */
int hidg_tap_next(int fd, unsigned char *report, size_t size, int timeout_ms);
/* Queues one output report for the gadget's reader; 0 on success. */
int hidg_tap_send(int fd, const unsigned char *report, size_t len);

#endif
