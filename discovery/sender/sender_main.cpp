// sender: announces this transmitter's network configuration by multicasting
// its interfaces file, then runs the unit's post-discovery script.
#include "sender_announce.h"
#include "sender_options.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv)
{
    sender_options options;
    std::string error;
    switch (sender_parse_options(argc, argv, &options, &error)) {
    case SENDER_ARGS_HELP:
        sender_print_usage(argv[0]);
        return 1;
    case SENDER_ARGS_INVALID:
        std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
        sender_print_usage(argv[0]);
        return 1;
    case SENDER_ARGS_OK:
        break;
    }

    std::string text;
    if (!sender_read_interfaces(SENDER_INTERFACES_FILE, &text))
        return -1;
    if (sender_announce(options, text) != 0)
        return -1;
    // The script's own result is of no concern to the announcement.
    const int scriptStatus = std::system(SENDER_POST_DISCOVERY_COMMAND);
    static_cast<void>(scriptStatus);
    return 0;
}
