/* cursor1_ddrcal_view: starts the display clocks' DDR calibration and
 * checks that it completes (status 3 within five reads a millisecond
 * apart). Exits 1 when it does not, so a script can tell. */
#include "fpga_util.h"

#include <stdio.h>
#include <time.h>

#define DDRCAL_START 0xDF00u
#define DDRCAL_STATUS 0xDF04u
#define DDRCAL_DONE 3u

static void pause_1ms(void)
{
    struct timespec t = {0, 1000 * 1000};
    nanosleep(&t, NULL);
}

int main(void)
{
    if (fpga_init_reg() != 0)
        return 255;
    printf("fennic dump cursor regs \r\n");
    W8reg(0xDF10, 6);
    W8reg(0xDF14, 6);
    pause_1ms();
    W8reg(DDRCAL_START, 1);
    unsigned status = 0;
    for (int read = 0; read < 5; read++) {
        pause_1ms();
        status = R8reg(DDRCAL_STATUS);
        if (status == DDRCAL_DONE)
            break;
    }
    fpga_deinit();
    if (status != DDRCAL_DONE) {
        fprintf(stderr, "DDR calibration appears to have failed status:%x\n", status);
        return 1;
    }
    return 0;
}
