/* Test messages from a test computer and the RemoteFX surface commands they
 * carry.
 *
 * A regular test message is a 292-byte record of little-endian 32-bit
 * words: word 0 starts with the byte 9 (tab), words 2-5 x, y, width and
 * height, word 6 a value, word 7 the type, then a 256-byte file name and a
 * status word last. A surface command is a stream surface-bits command:
 * command type, left, top, right and bottom (16 bits each), bits per pixel,
 * flags, a reserved byte and the codec number (a byte each), width and
 * height (16 bits), the data length (32 bits) and the data. */
#ifndef TALVERN_MESSAGES_H
#define TALVERN_MESSAGES_H

#include <freerdp/update.h>
#include <winpr/stream.h>

#define TEST_MESSAGE_SIZE 292
#define TEST_MESSAGE_MARKER 9
#define TEST_MESSAGE_NAME_SIZE 256
/* The largest surface command a message may carry (a whole 1920x1200
 * picture's RemoteFX data with room to spare). */
#define SURFACE_COMMAND_MAX_DATA (8u * 1024 * 1024)

typedef struct test_message {
    INT32 marker;   /* word 0 */
    INT32 length;   /* word 1 */
    INT32 x, y, width, height;
    INT32 value;
    INT32 type;
    char file_name[TEST_MESSAGE_NAME_SIZE]; /* always terminated */
    INT32 status;
} test_message;

/* Decodes the record at the stream's position; none when fewer than 292
 * bytes remain. The stream's position moves past it. */
test_message *decode_test_message(wStream *s);
/* Writes the 292-byte record. */
BOOL encode_test_message(const test_message *message, wStream *s);
void show_test_message(const test_message *message);
void test_message_free(test_message *message);

/* Decodes a surface command at the stream's position (its data copied);
 * none when it is cut short or its data is larger than the limit. */
SURFACE_BITS_COMMAND *decode_surface_command_message(wStream *s);
/* Reads the file `name` (a surface command) into the stream, which is
 * rewound; non-zero when done. */
int load_surface_command_message(wStream *s, const char *name);
/* Frees the command and its bitmap data; accepts none. */
void surface_bits_command_free(SURFACE_BITS_COMMAND *command);

#endif
