// pattern_display: the test image in a display session (DirectFB options
// are accepted as arguments). Runs until killed.
#include "pattern_display.h"

int main(int argc, char **argv)
{
    return test_image(&argc, &argv) == 0 ? 0 : 1;
}
