// soak_inspector: the overnight agent on the capturing transmitter (port
// 32001): drives the receiver's front end through the keyboard gadget, grabs
// and compares the receiver's screen, checks the capture resolution, and
// keeps its settings across a reboot.
#include "capture_memory.h"
#include "keystroke.h"
#include "soak.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Plain text that writeSettings leaves before a commanded reboot and readSettings loads at the
// next start. It is read only when the marker below is there too.
const char SettingsFile[] = "/usr/local/NIGHTLY/nightly.SETTINGS";
// Only the existence of this file matters, not its content. soak_launcher tests the same path to
// decide whether to start soak_inspector, so both paths must change together.
const char RebootMarker[] = "/usr/local/NIGHTLY/nightly.REBOOTED";

// The one instance has static storage, so it starts as zeros and empty addresses. Everything
// except id is saved across a reboot, so a resumed run logs with id 0 until command 17 sets it
// again.
struct Settings {
    char decoder_ip[16];
    char pc_ip[16];
    int conn_count;
    int count;
    int finish;
    int get_images;
    int test_type;
    int id;
} settings;

void log(const char *word)
{
    soak::log(settings.id, word);
}

// Goes to pc_ip, so the test computer's address has to be set before a result can reach it.
void sendResult(const char *code, const char *text)
{
    tp_send_command("0001", TP_MESSAGE_VERSION, code, text, settings.pc_ip, soak::ResultPort);
}

// A failed key is only logged. The rest of the sequence is still typed.
void key(int usage, const char *name)
{
    std::string word = name;
    word += send_key(usage) == 0 ? "_key_emulated" : "_key_failed_to_be_emulated";
    log(word.c_str());
}

void watchRequest()
{
    tp_send_command("0001", TP_MESSAGE_VERSION, "0002", "Check", settings.decoder_ip, soak::RxAgentPort);
    log("Sent_wait_command_to_decoder");
}

// Moves through the receiver's front end by relative steps, so each call depends on where the last
// one left the selection. With conn_count 5 the first call types Tab three times, Up five times,
// Tab, Return; a later call types one Down in place of the Ups.
void startConnection(bool first)
{
    log(first ? "Starting_connection" : "Starting_next_connection");
    // The request goes out before the keys, so the receiver agent is already polling for its
    // status file while the connection comes up. collectImages sets get_images to skip it, so its
    // rounds ask for no connection results.
    if (!settings.get_images)
        watchRequest();
    for (int i = 0; i < 3; ++i)
        key(TM_KEY_TAB, "Tab");
    if (first) {
        for (int i = 0; i < settings.conn_count; ++i)
            key(TM_KEY_UP, "Up");
    } else {
        key(TM_KEY_DOWN, "Down");
    }
    key(TM_KEY_TAB, "Tab");
    key(TM_KEY_RETURN, "Return");
}

void exitConnection()
{
    log("Exiting_connection");
    key(TM_KEY_PRINT_SCREEN, "PrintScr");
    key(TM_KEY_O, "O");
}

void switchConnection()
{
    log("Switching_connection");
    watchRequest();
    key(TM_KEY_PRINT_SCREEN, "PrintScr");
    key(TM_KEY_P, "P");
}

// The uploads run in /usr/local, where the images are.
TpRunOptions inLocal()
{
    TpRunOptions options;
    options.directory = "/usr/local";
    return options;
}

// Reads at most size - 1 bytes and always terminates them, so size must be at least 1. An empty
// file gives true with an empty word; only a failed open gives false.
bool readWord(const char *path, char *word, size_t size)
{
    FILE *in = std::fopen(path, "r");
    if (!in)
        return false;
    size_t n = std::fread(word, 1, size - 1, in);
    word[n] = '\0';
    std::fclose(in);
    return true;
}

// Head 1 grabs get 10 added to their number so they don't overwrite those of head 0: n = 3 on head
// 1 compares test03.bmp with a grab named nightly13.bmp. This holds apart only for n from 0 to 9.
void frameCompare(int head, int n)
{
    if (head == 0) {
        log("Sleep_for_10s_to_make_sure_buffer_is_ready");
        sleep(10);
    }
    log(head ? "Grabbing_h1" : "Grabbing_h0");
    char result[64], reference[64], grabbed[64], headText[4];
    std::snprintf(result, sizeof result, "/usr/local/frameResult%d.txt", head);
    // Without this, a compare that writes no result would be judged by the verdict of an earlier
    // one. A missing file counts as failed.
    std::remove(result);
    std::snprintf(reference, sizeof reference, "/usr/local/NIGHTLY/test%02d.bmp", n);
    std::snprintf(grabbed, sizeof grabbed, "/usr/local/nightly%02d.bmp", n + 10 * head);
    std::snprintf(headText, sizeof headText, "%d", head);
    std::printf("/usr/bin/capsnap -v -c -i %s -o %s -f 20 -h %d -d 1\n", reference, grabbed, head);
    std::fflush(stdout);
    tp_run({"/usr/bin/capsnap", "-v", "-c", "-i", reference, "-o", grabbed, "-f", "20", "-h", headText, "-d", "1"});
    // Six letters and the terminator: only the first six characters of the result file are looked
    // at, so "Passed" must stand at its very start.
    char word[7] = {};
    if (readWord(result, word, sizeof word) && std::strstr(word, "Passed")) {
        sendResult("2002", "Passed");
        log("Sent_passed_msg_to_C#");
        return;
    }
    // The grabbed and the difference image go to the test computer; each
    // step is printed as the command line it stands for.
    std::printf("mv %s /usr/local/screenshot.bmp\n", grabbed);
    std::fflush(stdout);
    // The upload uses one fixed name whatever the head and number, and each failure replaces the
    // screenshot before it. After a pass the grab keeps its own name.
    std::rename(grabbed, "/usr/local/screenshot.bmp");
    std::printf("cd /usr/local && tftp -p -r screenshot.bmp %s\n", settings.pc_ip);
    std::fflush(stdout);
    tp_run({"tftp", "-p", "-r", "screenshot.bmp", settings.pc_ip}, inLocal());
    std::printf("cd /usr/local/ && tftp -p -r output.bmp %s\n", settings.pc_ip);
    std::fflush(stdout);
    tp_run({"tftp", "-p", "-r", "output.bmp", settings.pc_ip}, inLocal());
    // The verdict follows both upload attempts, so the test computer hears of the failure only
    // after the images were offered.
    sendResult("2003", "Failed");
    log("Sent_failed_msg_to_C#");
}

// Produces the testNN.bmp references that frameCompare later reads, one for each connection,
// numbered from 0. With conn_count 0 nothing is typed or grabbed and "Done" is sent at once.
void collectImages()
{
    log("Getting_connection_images");
    settings.get_images = 1;
    for (int i = 0; i < settings.conn_count; ++i) {
        startConnection(i == 0);
        sleep(4);
        char grabbed[64], reference[64];
        std::snprintf(grabbed, sizeof grabbed, "/usr/local/nightly%02d.bmp", i);
        std::snprintf(reference, sizeof reference, "/usr/local/NIGHTLY/test%02d.bmp", i);
        log("Grabbing_image");
        tp_run({"/usr/bin/capsnap", "-h", "0", "-d", "1", "-o", grabbed});
        log("Uploading_image");
        // tftp runs inside /usr/local, so the directory is cut off the name:
        // "/usr/local/nightly00.bmp" is sent as "nightly00.bmp".
        tp_run({"tftp", "-p", "-r", grabbed + std::strlen("/usr/local/"), settings.pc_ip}, inLocal());
        log("Moving_image");
        // Has to come after the upload, which needs the file under its nightly name.
        std::rename(grabbed, reference);
        exitConnection();
    }
    settings.get_images = 0;
    sendResult("2005", "Done");
}

// Type picks both the function key and the expected size: type 2 is F3 and 1024 x 768. A type
// outside 0 to 3 types no key, reads no register and passes. With select false the current size is
// checked without changing it.
void resolutionCheck(int type, bool select)
{
    static const int Keys[4] = {TM_KEY_F1, TM_KEY_F2, TM_KEY_F3, TM_KEY_F4};
    static const int Sizes[4][2] = {{1920, 1080}, {1600, 1200}, {1024, 768}, {800, 600}};
    if (select) {
        if (type >= 0 && type <= 3)
            send_key(Keys[type]);
        sleep(10);
    }
    bool passed = true;
    if (type >= 0 && type <= 3) {
        // The window mapped at start may have failed: map it again, and
        // without it the size is unknown, which is no pass.
        if (fpga_init_reg() != 0) {
            sendResult("2007", "Failed");
            return;
        }
        int width = static_cast<int>(read_from_reg_16("8414"));
        int height = static_cast<int>(read_from_reg_16("8416"));
        passed = width == Sizes[type][0] && height == Sizes[type][1];
    }
    sendResult(passed ? "2006" : "2007", passed ? "Passed" : "Failed");
}

// The order of the lines is the format: readSettings goes by position and ignores the labels, so a
// field added or moved here must be changed there as well.
void writeSettings()
{
    mkdir("/usr/local/NIGHTLY", 0755);
    FILE *out = std::fopen(SettingsFile, "w");
    if (!out)
        return;
    std::fprintf(out, "decoder_ip:%s\npc_ip:%s\nconn_count:%d\ncount:%d\nfinish:%d\nget_images:%d\ntest_type:%d\n",
                 settings.decoder_ip, settings.pc_ip, settings.conn_count, settings.count, settings.finish,
                 settings.get_images, settings.test_type);
    std::fclose(out);
}

// Line by line in the saved order; each value is what follows the line's
// first ":", copied with the field's bound.
void readSettings()
{
    FILE *in = std::fopen(SettingsFile, "r");
    if (!in)
        return;
    std::printf("#%d:CONN_TEST:Opened_%s\n", settings.id, SettingsFile);
    char line[128];
    int *numbers[5] = {&settings.conn_count, &settings.count, &settings.finish, &settings.get_images,
                       &settings.test_type};
    for (int n = 0; n < 7 && std::fgets(line, sizeof line, in); ++n) {
        line[std::strcspn(line, "\r\n")] = '\0';
        const char *colon = std::strchr(line, ':');
        const char *value = colon ? colon + 1 : "";
        if (n == 0 || n == 1) {
            char *field = n == 0 ? settings.decoder_ip : settings.pc_ip;
            if (!soak::dottedQuad(value, field))
                field[0] = '\0';
        } else {
            // Twelve characters are enough for any 32-bit value with its sign; anything longer is
            // cut before the conversion.
            char number[13];
            std::snprintf(number, sizeof number, "%s", value);
            *numbers[n - 2] = std::atoi(number);
        }
    }
    std::fclose(in);
    // The finish flag belongs to this run's frame, not to the saved one.
    settings.finish = 0;
}

void printSettings()
{
    std::printf("###################### Nightly Tests - Settings #########################\n\n");
    std::printf("decoder_ip - %s\npc_ip - %s\nconn_count - %d\ncount - %d\nfinish - %d\nget_images - %d\n"
                "test_type - %d\n\n\n\n\n",
                settings.decoder_ip, settings.pc_ip, settings.conn_count, settings.count, settings.finish,
                settings.get_images, settings.test_type);
    std::fflush(stdout);
}

// Marker and settings must both be written before the reboot command runs, since the next start
// takes the marker as its cue to load the settings.
void rebootAndResume()
{
    log("creating_file_/usr/local/NIGHTLY/nightly.REBOOTED");
    mkdir("/usr/local/NIGHTLY", 0755);
    FILE *marker = std::fopen(RebootMarker, "a");
    if (marker)
        std::fclose(marker);
    std::printf("#%d:CONN_TEST:%s_%s\n", settings.id, RebootMarker,
                access(RebootMarker, F_OK) == 0 ? "exists" : "does_not_exist");
    log("Writing_out_settings");
    writeSettings();
    log("rebooting");
    tp_run({"reboot"});
}

// Handles one command from the agent server; argument is the text sent with it. Unknown codes are
// ignored, and the return value is 0 in every case.
int check_commands(int code, char *argument)
{
    // Start offsets of four buffers for each head, 0x780000 apart. Those of head 1 lie 0x8000000
    // above those of head 0.
    static const char *const Head0[4] = {"0x0", "0x780000", "0xF00000", "0x1680000"};
    static const char *const Head1[4] = {"0x8000000", "0x8780000", "0x8F00000", "0x9680000"};
    switch (code) {
    case 1:
        // The address is stored first, so the "Alive" answer already goes to the new test
        // computer.
        if (soak::dottedQuad(argument, settings.pc_ip)) {
            log("Set_PC_IP_Address");
            sendResult("2000", "Alive");
        }
        break;
    case 2: startConnection(true); break;
    case 3: startConnection(false); break;
    case 4: exitConnection(); break;
    case 5: switchConnection(); break;
    case 6: frameCompare(0, std::atoi(argument)); break;
    case 7: settings.conn_count = std::atoi(argument); break;
    case 8:
        if (soak::dottedQuad(argument, settings.decoder_ip))
            log("Set_Decoder_IP_Address");
        break;
    case 9: soak::clearBuffers(settings.id, 0, Head0); break;
    case 10: soak::clearBuffers(settings.id, 1, Head1); break;
    case 11: collectImages(); break;
    case 12:
        log("Resetting_passed_connection_count");
        settings.count = 0;
        break;
    case 13: rebootAndResume(); break;
    case 14: resolutionCheck(std::atoi(argument), true); break;
    case 15: resolutionCheck(std::atoi(argument), false); break;
    case 16: frameCompare(1, std::atoi(argument)); break;
    case 17:
        // The two log lines straddle the change: the first carries the old id, the second the new
        // one.
        log("Setting_new_id");
        settings.id = std::atoi(argument);
        log("New_id_set");
        break;
    default: break;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    _check_process_running(argv[0]);
    fpga_init_reg();
    soak::handleStopSignals("Signal %d Received\nKilling Self\n");
    std::fprintf(stderr, "%s()\n", "thread_server");
    TpAgent *agent = tp_agent_start(soak::InspectorPort, check_commands);
    if (!agent)
        return 1;
    if (tm_encoder_init() != 0) {
        log("Could_not_open_dev_hidg1");
        kill_self();
    }
    // Resuming after a commanded reboot. The marker is removed so that a later ordinary start
    // doesn't resume again, and the settings are read before "Restarted" is sent because pc_ip
    // comes from them. A command line address is not looked at here.
    if (access(RebootMarker, F_OK) == 0) {
        std::printf("#%d:CONN_TEST:%s_exists\n", settings.id, RebootMarker);
        std::printf("#%d:CONN_TEST:Removing_file_%s\n", settings.id, RebootMarker);
        log(std::remove(RebootMarker) == 0 ? "File_removed_succesfully" : "File_could_not_be_removed");
        readSettings();
        printSettings();
        sendResult("2004", "Restarted");
        log("Sent_restarted_command_to_C#");
    } else {
        std::printf("#%d:CONN_TEST:%s_does_not_exist\n", settings.id, RebootMarker);
        // "Undefined" is the word soak_launcher passes when it has no address. Then pc_ip stays
        // empty and nothing is reported until command 1 brings one.
        if (argc > 1 && std::strcmp(argv[1], "Undefined") != 0 && soak::dottedQuad(argv[1], settings.pc_ip)) {
            sendResult("2000", "Alive");
            log("Sent_alive_signal_to_C#");
        }
    }
    std::fflush(stdout);
    // Waits here while commands are served. The keyboard and the register window are released only
    // afterwards, because the command handlers use them.
    tp_agent_join(agent);
    tm_deinit();
    fpga_deinit();
    return 0;
}
