// The server's options, settings display and start-up.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tv_settings.h"

#ifndef TILECAST_PROGRAM
#error TILECAST_PROGRAM must name the server program
#endif

namespace {

// Builds an argument vector from the words and runs the option parser on new settings, which the
// caller must release with tv_settings_free. The words are taken by value so that data() gives the
// parser writable text. They are destroyed by the time the caller reads the settings, so a file
// name kept there must not point into argv.
tv_settings *parse(std::vector<std::string> words)
{
    std::vector<char *> argv;
    static char program[] = "tilecast";
    argv.push_back(program);
    for (auto &w : words)
        argv.push_back(w.data());
    // The closing null is left out of the count passed below: {"-f", "12"} makes four entries with
    // the program name and the null, and argc is 3.
    argv.push_back(nullptr);
    tv_settings *settings = tv_settings_new();
    optind = 0;  // start getopt afresh
    // Keeps getopt's own complaints about options it rejects off the test's stderr.
    opterr = 0;
    process_command_line_arguments((int)argv.size() - 1, argv.data(), settings);
    return settings;
}

// One row of the option table. The pointer to member picks the field to check, so a row can test a
// single int field; string fields need a test of their own.
struct OptionCase {
    std::vector<std::string> args;
    int tv_settings::*field;
    int expected;
};

TEST(TalvernOptions, EachOptionSetsItsField)
{
    // Rows without arguments pin the defaults. Others pin odd input: "junk" as a frame rate gives
    // 0, not the default 24, and the mode word is case-sensitive, so "Secondary" gives 0 where
    // "secondary" gives 1.
    const OptionCase cases[] = {
        {{}, &tv_settings::mode, 1},
        {{}, &tv_settings::frame_mode, 1},
        {{}, &tv_settings::frame_rate, 24},
        {{}, &tv_settings::mouse_throttle, 300000000},
        {{}, &tv_settings::simulator, 0},
        {{}, &tv_settings::log_data, 0},
        {{"-v"}, &tv_settings::verbose, 1},
        {{"--verbose"}, &tv_settings::verbose, 0},
        {{"-s", "2"}, &tv_settings::simulator, 2},
        {{"--simulate=1"}, &tv_settings::simulator, 1},
        {{"-b1"}, &tv_settings::background, 1},
        {{"--pcap", "1"}, &tv_settings::pcap_realtime, 1},
        {{"-r", "1"}, &tv_settings::random_tiles, 1},
        {{"-f", "12"}, &tv_settings::frame_rate, 12},
        {{"-f", "0"}, &tv_settings::frame_rate, 0},
        {{"--framerate", "junk"}, &tv_settings::frame_rate, 0},
        {{"-t100"}, &tv_settings::tiles_per_frame, 100},
        {{"-m", "secondary"}, &tv_settings::mode, 1},
        {{"-m", "primary"}, &tv_settings::mode, 0},
        {{"--mode", "Secondary"}, &tv_settings::mode, 0},
        {{"-k", "5000"}, &tv_settings::mouse_throttle, 5000},
        {{"--disablemousekeyboard", "1"}, &tv_settings::disable_mouse_keyboard, 1},
        {{"-c", "0"}, &tv_settings::frame_mode, 0},
        {{"-l", "/tmp/frames.txt"}, &tv_settings::log_data, 1},
        {{"-a", "7", "-x", "-f", "30"}, &tv_settings::frame_rate, 30},
        // "-s" takes the next word as its argument, as the usage example does.
        {{"-s", "-b0"}, &tv_settings::simulator, 0},
    };
    for (const auto &c : cases) {
        // Each row gets new settings, so no option carries over from the row before.
        tv_settings *settings = parse(c.args);
        std::string line;
        for (auto &a : c.args)
            line += a + " ";
        EXPECT_EQ(settings->*c.field, c.expected) << "options: " << line;
        tv_settings_free(settings);
    }
}

// When an option is repeated the last value wins, here /tmp/b.txt over /tmp/a.txt, and the short
// and long spellings set the same field.
TEST(TalvernOptions, FileNamesAreCopied)
{
    tv_settings *settings = parse({"-l", "/tmp/a.txt", "--logfile", "/tmp/b.txt", "-o", "dump.pcap"});
    EXPECT_STREQ(settings->log_file, "/tmp/b.txt");
    EXPECT_STREQ(settings->pcap_file, "dump.pcap");
    tv_settings_free(settings);

    // Without options the log file still has a default path, while the pcap file stays null.
    settings = parse({});
    EXPECT_STREQ(settings->log_file, "/usr/local/logfile.txt");
    EXPECT_EQ(settings->pcap_file, nullptr);
    tv_settings_free(settings);
}

// Captures what tv_settings_write prints as a string, so that a test can compare the whole text.
// The settings remain the caller's.
std::string display(tv_settings *settings)
{
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    tv_settings_write(settings, out);
    // Closing the stream flushes it and brings text and size up to date, so it must come before
    // they are read. The buffer outlives the stream and has to be freed here.
    fclose(out);
    std::string result(text, size);
    free(text);
    return result;
}

// Compares the complete output, so a change in the order, wording or number of lines fails the
// test. The tv_pcap_file line appears only in the second case, where -o gives a name.
TEST(TalvernSettingsDisplay, ShowsEveryFieldInItsText)
{
    const std::string stars(54, '*');
    tv_settings *settings = parse({});
    EXPECT_EQ(display(settings), stars + "\n"
              "mode =Secondary\n"
              "pcap_dump_realtime =0\n"
              "random_tile_generation =0\n"
              "frame_rate =24\n"
              "tiles_per_frame =0\n"
              "simulator =0\n"
              "draw background =Off\n"
              "frame_mode =1\n"
              "mouse/keyboard disable =Off\n"
              "mouse throttle threshold =300000000\n"
              "logdata =Off\n"
              "tv_log_file =/usr/local/logfile.txt\n" + stars + "\n");
    tv_settings_free(settings);

    settings = parse({"-m", "primary", "-b", "1", "-u", "1", "-l", "/tmp/l.txt", "-o", "x.pcap", "-s", "2"});
    EXPECT_EQ(display(settings), stars + "\n"
              "mode =Primary\n"
              "pcap_dump_realtime =0\n"
              "random_tile_generation =0\n"
              "frame_rate =24\n"
              "tiles_per_frame =0\n"
              "simulator =2\n"
              "draw background =On\n"
              "frame_mode =1\n"
              "mouse/keyboard disable =On\n"
              "mouse throttle threshold =300000000\n"
              "logdata =On\n"
              "tv_pcap_file =x.pcap\n"
              "tv_log_file =/tmp/l.txt\n" + stars + "\n");
    tv_settings_free(settings);
}

// The result of a finished run: status is the exit code, or 128 plus the signal number if a signal
// ended the program.
struct ProgramRun {
    int status;
    std::string out;
    std::string err;
};

// Reads the file from its start and closes it, so the caller must not use f again.
std::string slurp(FILE *f)
{
    std::string text;
    char buffer[4096];
    size_t n;
    // The child writes through a duplicated descriptor that shares this file's offset, which is
    // therefore left at the end of the output.
    rewind(f);
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    fclose(f);
    return text;
}

// Runs the server program; the test's network namespace (a private one,
// see the test main) holds its port.
ProgramRun runTilecast(const std::vector<std::string> &args)
{
    // Files, unlike pipes, cannot fill up and block the child while the parent waits for it to end
    // before reading.
    FILE *out = tmpfile(), *err = tmpfile();
    // Made before the fork: the child calls nothing that allocates.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(TILECAST_PROGRAM));
    for (auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        execv(TILECAST_PROGRAM, argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and stdio buffers inherited
        // from the test process.
        _exit(127);
    }
    int status = 0;
    // There is no time limit, so the arguments must lead to a run that ends by itself.
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), slurp(out), slurp(err)};
}

TEST(Tilecast, HelpPrintsTheUsageAndExitsZero)
{
    ProgramRun run = runTilecast({"-h", "-f", "10"});
    EXPECT_EQ(run.status, 0);
    const std::string usage = std::string("Usage: ") + TILECAST_PROGRAM + " options\n"
                              "\t-h --help, displays help information\n"
                              "\t-v        enables verbose mode\n";
    EXPECT_NE(run.out.find(usage), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\t-c --framemode, determines whether partial frames will be sent, 1 is partial, 0 is full frames\n"
                           "Examples:\n"
                           "./tilecast -f12 -t100 -m secondary -s -b0 -r1, runs server in simulator mode with a fps of 12, "
                           "100 tiles per frame, background suppressed, in secondary mode and random tile selection\n"),
              std::string::npos);
    EXPECT_EQ(run.err.find("Listening"), std::string::npos) << "no listener before -h";
}

TEST(Tilecast, PortThatCannotBeOpenedIsLoggedAndFailsTheServer)
{
    // This socket occupies port 3389 on all local addresses, so the server's own attempt to listen
    // there fails. It has to stay open until the run has returned.
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(3389);
    ASSERT_EQ(bind(holder, (sockaddr *)&address, sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);

    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/tilecast-log-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string log = std::string(dir) + "/frames.txt";
    ProgramRun run = runTilecast({"-v", "-l", log});
    close(holder);
    // -l starts the frame logger at start-up, before the listener.
    EXPECT_NE(run.err.find("Creating Log File " + log + "\n"), std::string::npos);
    EXPECT_EQ(access(log.c_str(), F_OK), 0);
    // The log must go first, since rmdir removes only an empty directory.
    unlink(log.c_str());
    rmdir(dir);
    // The exit status must show the failure even though the last message expected below says
    // "normal exit".
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("Starting Server Version 1.0.5.k\n"), std::string::npos);
    EXPECT_NE(run.err.find("mode =Secondary\n"), std::string::npos) << "the settings display with -v";
    EXPECT_NE(run.err.find("Failed to open the RDP listener on port 3389"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Exiting Server Main, normal exit\n"), std::string::npos);
}

} // namespace
