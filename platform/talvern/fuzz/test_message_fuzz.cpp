// Test messages and surface commands as a test computer may send them to
// the message server: whatever the bytes, the decoders read only what is
// there.
#include "talvern_messages.h"

#include <stddef.h>
#include <stdint.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    wStream *s = Stream_New((BYTE *)data, size);
    if (!s)
        return 0;
    test_message *message = decode_test_message(s);
    test_message_free(message);
    Stream_SetPosition(s, 0);
    surface_bits_command_free(decode_surface_command_message(s));
    Stream_Free(s, FALSE);
    return 0;
}
