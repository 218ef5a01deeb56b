// Drives the keystroke module inside a simulated unit:
//   keystroke_probe type TEXT     types TEXT into /dev/hidg1
//   keystroke_probe key USAGE     one key (usage in hex) into /dev/hidg1
//   keystroke_probe receive       waits for "Production" on /dev/input/event1
#include "keystroke.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "receive") == 0) {
        if (tm_decoder_init() != 0)
            return 2;
        std::fflush(stdout);
        int result = tm_receive_keys();
        tm_deinit();
        return result == 0 ? 0 : 1;
    }
    if (argc != 3 || tm_encoder_init() != 0)
        return 2;
    int result = 0;
    if (std::strcmp(argv[1], "type") == 0)
        tm_send_word_or_phrase(argv[2]);
    else
        result = send_key(static_cast<int>(std::strtol(argv[2], nullptr, 16)));
    tm_deinit();
    return result == 0 ? 0 : 1;
}
