/*
 * Converts test messages and surface commands between stream bytes and heap structures. The
 * decoders check the remaining length before reading, return null on short input or failed
 * allocation, and hand the caller an object to release with the matching free function. A surface
 * command can first be loaded from a file, which leaves the stream rewound and ready for its
 * decoder.
 */
#include "talvern_messages.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// 32 + 256 + 4 = 292: the one length check in the decoder covers its reads only while this holds.
static_assert(TEST_MESSAGE_SIZE == 8 * 4 + TEST_MESSAGE_NAME_SIZE + 4, "test message layout");

test_message *decode_test_message(wStream *s)
{
    if (!s || Stream_GetRemainingLength(s) < TEST_MESSAGE_SIZE)
        return NULL;
    test_message *message = (test_message *)calloc(1, sizeof *message);
    if (!message)
        return NULL;
    // Stream order, which the encoder's array must match entry for entry.
    INT32 *words[8] = {&message->marker, &message->length, &message->x, &message->y,
                       &message->width,  &message->height, &message->value, &message->type};
    for (INT32 *word : words) {
        UINT32 value;
        Stream_Read_UINT32(s, value);
        *word = (INT32)value;
    }
    Stream_Read(s, message->file_name, TEST_MESSAGE_NAME_SIZE);
    // A name filling all 256 bytes loses its last one to the terminator, leaving 255 characters.
    message->file_name[TEST_MESSAGE_NAME_SIZE - 1] = 0;
    UINT32 status;
    Stream_Read_UINT32(s, status);
    message->status = (INT32)status;
    return message;
}

BOOL encode_test_message(const test_message *message, wStream *s)
{
    if (!message || !s || !Stream_EnsureRemainingCapacity(s, TEST_MESSAGE_SIZE))
        return FALSE;
    const INT32 words[8] = {message->marker, message->length, message->x,     message->y,
                            message->width,  message->height, message->value, message->type};
    for (INT32 word : words)
        Stream_Write_UINT32(s, (UINT32)word);
    Stream_Write(s, message->file_name, TEST_MESSAGE_NAME_SIZE);
    Stream_Write_UINT32(s, (UINT32)message->status);
    return TRUE;
}

void show_test_message(const test_message *message)
{
    if (!message)
        return;
    printf("test message: type %d x %d y %d width %d height %d value %d file %s status %d\n", message->type,
           message->x, message->y, message->width, message->height, message->value, message->file_name,
           message->status);
}

void test_message_free(test_message *message)
{
    free(message);
}

SURFACE_BITS_COMMAND *decode_surface_command_message(wStream *s)
{
    // The fixed header: five 16-bit fields, four single bytes, two 16-bit sizes and a 32-bit
    // length, 10 + 4 + 4 + 4 = 22.
    if (!s || Stream_GetRemainingLength(s) < 22)
        return NULL;
    SURFACE_BITS_COMMAND *command = (SURFACE_BITS_COMMAND *)calloc(1, sizeof *command);
    if (!command)
        return NULL;
    UINT16 type, left, top, right, bottom, width, height;
    Stream_Read_UINT16(s, type);
    Stream_Read_UINT16(s, left);
    Stream_Read_UINT16(s, top);
    Stream_Read_UINT16(s, right);
    Stream_Read_UINT16(s, bottom);
    Stream_Read_UINT8(s, command->bmp.bpp);
    Stream_Read_UINT8(s, command->bmp.flags);
    Stream_Seek(s, 1);
    UINT8 codec;
    Stream_Read_UINT8(s, codec);
    Stream_Read_UINT16(s, width);
    Stream_Read_UINT16(s, height);
    Stream_Read_UINT32(s, command->bmp.bitmapDataLength);
    command->cmdType = type;
    command->destLeft = left;
    command->destTop = top;
    command->destRight = right;
    command->destBottom = bottom;
    command->bmp.codecID = codec;
    command->bmp.width = width;
    command->bmp.height = height;
    UINT32 length = command->bmp.bitmapDataLength;
    // The length comes from the stream, so it is checked before it sizes an allocation or a copy:
    // 100 announced with 60 bytes left gives null.
    if (length > SURFACE_COMMAND_MAX_DATA || Stream_GetRemainingLength(s) < length) {
        free(command);
        return NULL;
    }
    // malloc(0) may return null, which would make a command without data look like a failed
    // allocation.
    command->bmp.bitmapData = (BYTE *)malloc(length ? length : 1);
    if (!command->bmp.bitmapData) {
        free(command);
        return NULL;
    }
    Stream_Read(s, command->bmp.bitmapData, length);
    return command;
}

int load_surface_command_message(wStream *s, const char *name)
{
    FILE *file = name ? fopen(name, "rb") : NULL;
    if (!file)
        return 0;
    Stream_SetPosition(s, 0);
    int done = 1;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, file)) > 0) {
        // Checked before each chunk is written, so the stream never holds more than 8388608 + 22
        // bytes from the file.
        if (Stream_GetPosition(s) + n > SURFACE_COMMAND_MAX_DATA + 22 || !Stream_EnsureRemainingCapacity(s, n)) {
            done = 0;
            break;
        }
        Stream_Write(s, buf, n);
    }
    fclose(file);
    // Sets the length to the bytes written; after the rewind, the decoder's remaining-length
    // checks see just those.
    Stream_SealLength(s);
    Stream_SetPosition(s, 0);
    return done;
}

void surface_bits_command_free(SURFACE_BITS_COMMAND *command)
{
    if (!command)
        return;
    free(command->bmp.bitmapData);
    free(command);
}
