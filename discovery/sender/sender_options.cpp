/*
 * Turns the command line into sender_options in two passes: one looks only for help, the other
 * reads options and their values. Fields that no option names keep what the caller put there.
 * Options are stored as they are read, so the result is complete only with SENDER_ARGS_OK, and a
 * repeated option overrides the earlier one. The numeric options share one reader, which reports
 * range errors through a flag.
 */
#include "sender_options.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The leading decimal digits of `text`, as atoi reads them; 0 when there are
// none. `*out_of_range` is set for a negative value or one above `max`.
long sender_read_number(const char *text, long max, bool *out_of_range)
{
    // strtol sets errno on overflow but never clears it, so an older ERANGE would otherwise be
    // taken for this call's.
    errno = 0;
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // Without digits the flag stays untouched and the caller falls back to its default. So "abc"
    // gives 0, "80x" gives 80, and "-5" is marked out of range.
    if (end == text)
        return 0;
    *out_of_range = errno == ERANGE || value < 0 || value > max;
    return value;
}

bool sender_is_multicast_group(const char *text)
{
    in_addr address{};
    return inet_pton(AF_INET, text, &address) == 1 && IN_MULTICAST(ntohl(address.s_addr));
}

} // namespace

sender_parse_result sender_parse_options(int argc, const char *const *argv, sender_options *options,
                                         std::string *error)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0)
            return SENDER_ARGS_HELP;
    // The index is not moved past a value, so the value is examined as an argument next. In "-p -t
    // 5" the port finds no number in "-t" and takes its default, then -t still reads 5.
    for (int i = 1; i < argc; ++i) {
        const char *argument = argv[i];
        const bool takesValue = std::strcmp(argument, "-m") == 0 || std::strcmp(argument, "-p") == 0 ||
                                std::strcmp(argument, "-t") == 0 || std::strcmp(argument, "-c") == 0;
        if (!takesValue)
            continue;
        if (i + 1 >= argc) {
            *error = std::string("option ") + argument + " needs a value";
            return SENDER_ARGS_INVALID;
        }
        const char *value = argv[i + 1];
        bool outOfRange = false;
        // takesValue has admitted only four exact strings, so the second character identifies the
        // option and default can only be -c.
        switch (argument[1]) {
        case 'm':
            if (!sender_is_multicast_group(value)) {
                *error = std::string("not an IPv4 multicast address: ") + value;
                return SENDER_ARGS_INVALID;
            }
            options->multicastAddress = value;
            break;
        case 'p': {
            const long port = sender_read_number(value, 65535, &outOfRange);
            // The cast may cut an excessive number, but the range check after the switch then
            // rejects the line: 70000 is stored as 4464 and SENDER_ARGS_INVALID returned.
            options->portNumber = port == 0 ? SENDER_DEFAULT_PORT : static_cast<uint16_t>(port);
            break;
        }
        case 't': {
            const long ttl = sender_read_number(value, 255, &outOfRange);
            options->ttl = ttl == 0 ? SENDER_DEFAULT_TTL : static_cast<int>(ttl);
            break;
        }
        default: {
            const long count = sender_read_number(value, INT_MAX, &outOfRange);
            options->transmitCount = count == 0 ? SENDER_DEFAULT_COUNT : static_cast<int>(count);
            break;
        }
        }
        if (outOfRange) {
            *error = std::string("value out of range for ") + argument + ": " + value;
            return SENDER_ARGS_INVALID;
        }
    }
    return SENDER_ARGS_OK;
}

// The defaults are written out in the text, so a change to the SENDER_DEFAULT constants has to be
// repeated here.
void sender_print_usage(const char *program)
{
    std::printf("\nSender - Transmits Packet Over Multicast\n\nUsage: %s [options] \n"
                "  -m: Multicast Address (default => 225.0.0.37)\n"
                "  -p: Port to use (default => 12345)\n"
                "  -t: TTL level (default 1)\n"
                "  -c: Transmit count (default = 10)\n\n",
                program);
}
