/* tilecast: the first-generation transmitter's RDP server. */
#include "tv_server.h"

int main(int argc, char **argv)
{
    return tv_server_main(argc, argv);
}
