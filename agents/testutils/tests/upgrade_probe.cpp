// Runs one board upgrade inside a simulated unit: "rx" or "tx" and the
// package name; prints the upgrade's result.
#include "testutils.h"

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    const int result = std::strcmp(argv[1], "tx") == 0 ? upgrade_tx_board(argv[2]) : upgrade_rx_board(argv[2]);
    std::printf("upgrade result %d\n", result);
    return 0;
}
