// Command line of the transmitter announcement sender.
#pragma once

#include <cstdint>
#include <string>

inline constexpr const char *SENDER_DEFAULT_GROUP = "225.0.0.37";
constexpr uint16_t SENDER_DEFAULT_PORT = 12345;
constexpr int SENDER_DEFAULT_TTL = 1;
constexpr int SENDER_DEFAULT_COUNT = 10;

struct sender_options {
    std::string multicastAddress = SENDER_DEFAULT_GROUP;
    uint16_t portNumber = SENDER_DEFAULT_PORT;
    int ttl = SENDER_DEFAULT_TTL;
    int transmitCount = SENDER_DEFAULT_COUNT;
};

enum sender_parse_result {
    SENDER_ARGS_OK,
    SENDER_ARGS_HELP,    // "-h" or "--help" was given
    SENDER_ARGS_INVALID, // `error` says what
};

// Help anywhere on the line wins, even where it stands as an option's value.
// Every other argument is looked at in turn, the values after options
// included (they are ignored as options of their own). 0 or a value that does not read as a number
// gives the default; a value out of range, an option without a value and a
// group that is not a dotted IPv4 multicast address are invalid.
sender_parse_result sender_parse_options(int argc, const char *const *argv, sender_options *options,
                                         std::string *error);

// The usage text with the program's name.
void sender_print_usage(const char *program);
