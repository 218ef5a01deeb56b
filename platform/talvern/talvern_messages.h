/* Decoded RemoteFX surface commands that test messages carry. */
#ifndef TALVERN_MESSAGES_H
#define TALVERN_MESSAGES_H

#include <freerdp/update.h>

/* Frees the command and its bitmap data; accepts none. */
void surface_bits_command_free(SURFACE_BITS_COMMAND *command);

#endif
