// tx-prodtest: the transmitter's production test agent, driven by the test
// computer over the test command link (port 32000).
#include "hal.h"
#include "keystroke.h"
#include "prodtest.h"

#include <cstdio>
#include <cstring>

namespace {

using prodtest::result;

// The grabber leaves its verdict in the head's result file; an earlier
// verdict is removed first, so a grab that ends without one (no frame on the
// head, no capture memory) reports the error rather than an old result.
void frameCompare(int head, const char *passed, const char *failed, const char *error)
{
    char path[64];
    std::snprintf(path, sizeof path, "/usr/local/frameResult%d.txt", head);
    std::remove(path);
    tp_run({"/usr/bin/capsnap", "-c", "-v", "-i", "/usr/local/test.bmp", "-f", "20", "-h",
                          head ? "1" : "0", "-d", "1"});
    char word[7] = {};
    FILE *in = std::fopen(path, "r");
    if (in) {
        size_t n = std::fread(word, 1, 6, in);
        word[n] = '\0';
        std::fclose(in);
    }
    if (std::strcmp(word, "Passed") == 0)
        result(passed, "Passed");
    else if (std::strcmp(word, "Failed") == 0)
        result(failed, "Failed");
    else
        result(error, "Error");
}

void clearBuffers()
{
    const char *const starts[] = {"0x0", "0x780000", "0xF00000", "0x1680000",
                                  "0x8000000", "0x8780000", "0x8F00000", "0x9680000"};
    for (const char *start : starts)
        tp_run({"/opt/vostrane/txbuf_wipe.elf", start, "0", "0x3C0000"});
}

int check_commands(int code, char *)
{
    switch (code) {
    case 21: frameCompare(0, "0016", "0017", "0018"); break;
    case 25:
        if (tm_encoder_init() != 0) {
            result("0020", "Failed");
            break;
        }
        tm_send_word_or_phrase("Production");
        tm_deinit();
        result("0019", "Sent");
        break;
    case 27: {
        bool sent = tm_encoder_init() == 0 && send_key(TM_KEY_PRINT_SCREEN) == 0 && send_key(TM_KEY_O) == 0;
        tm_deinit();
        result(sent ? "0038" : "0070", sent ? "Closed" : "Failed to Close");
        break;
    }
    case 39: prodtest::stay(); break;
    case 48: hal_negate_dvi_0_hotplug(); result("0070", "Negated DVI 0"); break;
    case 50: hal_assert_dvi_0_hotplug(); result("0072", "Asserted DVI 0"); break;
    case 52: hal_negate_dvi_1_hotplug(); result("0071", "Negated DVI 1"); break;
    case 54: hal_assert_dvi_1_hotplug(); result("0073", "Asserted DVI 1"); break;
    case 99: frameCompare(1, "0101", "0102", "0103"); break;
    case 300: clearBuffers(); break;
    case 301: tp_run({"/sbin/reboot"}); break;
    default: break;
    }
    return 0;
}

} // namespace

int main(int, char **argv)
{
    return prodtest::run(argv[0], "0004", "0008", check_commands) == 0 ? 0 : 1;
}
