#include "talvern_messages.h"

#include <stdlib.h>

void surface_bits_command_free(SURFACE_BITS_COMMAND *command)
{
    if (!command)
        return;
    free(command->bmp.bitmapData);
    free(command);
}
