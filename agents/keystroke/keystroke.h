// Keystroke module: types into the computer that the board's USB keyboard
// gadget ("/dev/hidg1") is plugged into, with 8-byte boot keyboard reports
// (byte 0 modifiers, byte 2 the key usage), and reads a receiver's keyboard
// events ("/dev/input/event1", 16-byte records of the 32-bit board) back to
// recognise the typed word "Production". One device at a time, one thread.
#pragma once

#include <cstddef>

constexpr size_t TM_REPORT_SIZE = 8;
constexpr unsigned char TM_RIGHT_SHIFT = 0x20;

// Key usages the agents send with send_key.
constexpr int TM_KEY_RETURN = 0x28;
constexpr int TM_KEY_TAB = 0x2B;
constexpr int TM_KEY_F1 = 0x3A;
constexpr int TM_KEY_F2 = 0x3B;
constexpr int TM_KEY_F3 = 0x3C;
constexpr int TM_KEY_F4 = 0x3D;
constexpr int TM_KEY_PRINT_SCREEN = 0x46;
constexpr int TM_KEY_DOWN = 0x51;
constexpr int TM_KEY_UP = 0x52;
constexpr int TM_KEY_O = 0x12;
constexpr int TM_KEY_P = 0x13;

// Opens "/dev/hidg1" read-write, non-blocking: 0, or -1.
int tm_encoder_init();
// Opens "/dev/input/event1" read-only, non-blocking: 0 (after "Opened %s\n"),
// or -1 (after "Failed to open %s\n").
int tm_decoder_init();
// Closes the open device, if any.
void tm_deinit();

// One press report with `usage` (low 8 bits) and the release report: 0, or
// -1 when a write fails (no release after a failed press). Usage 0 sends
// nothing.
int send_key(int usage);
// The character's usage: 0x2C for space, 0x04 to 0x1D for a to z, else 0.
int tm_get_char_code(int character);
// 1 for A to Z.
int tm_is_shift(int character);
// Types one character (shifted: with right shift, as its lower case): the
// result of the release write, or 0 when the character is not typed.
int tm_send_keystroke(int character, int shifted);
void tm_send_word_or_phrase(const char *text);

// Folds a received event value into `word` (which holds `size` letters and
// a terminator) at `position`: the new position. A letter past the end
// slides the word left, so its last `size` letters stay.
int tm_check_key(int value, char *word, int position, int size = 10);
// The letter a value stands for, or 0.
int tm_get_keyboard_char(int value);
// 0 when the word "Production" was recognised within 15 seconds, else -1.
int tm_receive_keys();
// Forgets the receiver's shift state and last letter.
void tm_reset_receiver();
