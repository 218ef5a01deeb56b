// soak_rxagent: the overnight agent on the receiver (port 32001): reports
// whether each connection came up, counts the test user's connections in
// the settings database and clears the receiver's frame buffers.
#include "soak.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Static storage, so both addresses are empty and id is 0 until a command or the command line sets
// them.
struct Settings {
    char encoder_ip[16];
    char pc_ip[16];
    int id;
} settings;

// "0002" marks results from the receiver's agent, where soak_inspector sends "0001". pc_ip must be
// set before a result can reach the test computer.
void sendResult(const char *code, const char *text)
{
    tp_send_command("0002", TP_MESSAGE_VERSION, code, text, settings.pc_ip, soak::ResultPort);
}

// A shell is needed because the callers redirect output with ">", which a plain argument list
// would pass on as text.
void shell(const char *line)
{
    tp_run({"/bin/sh", "-c", line});
}

// Judges a connection by a status file in /tmp. Its absence, a failed open and any content without
// "Passed" all end as "Failed", so each call sends exactly one result.
void connectionCheck()
{
    const char status[] = "/tmp/test.CONNECTED";
    soak::log(settings.id, "Checking_if_connected");
    shell("ls -als /tmp/ > /usr/local/temp_before_connection.txt");
    bool present = false;
    // Looks up to 16 times with a second after each miss, so a failure is reported after about 16
    // seconds. A file that shows up after two misses is found on the third look.
    for (int miss = 0; miss < 16; ++miss) {
        if (access(status, R_OK) == 0) {
            present = true;
            break;
        }
        soak::log(settings.id, "/tmp/test.CONNECTED_does_not_exist");
        sleep(1);
    }
    std::string text;
    if (!present) {
        soak::log(settings.id, "Test_file_missing_assuming_connection_failure");
    } else {
        soak::log(settings.id, "Opening_status_file");
        FILE *in = std::fopen(status, "r");
        if (in) {
            soak::log(settings.id, "Reading_status_file");
            // Reads 19 bytes at most and keeps the last one for the terminator, so "Passed" must
            // lie within the first 19 characters.
            char buffer[20] = {};
            size_t n = std::fread(buffer, 1, 19, in);
            buffer[n] = '\0';
            text = buffer;
            std::fclose(in);
        } else {
            soak::log(settings.id, "Failed_to_open_status_file");
        }
        std::printf("#%d:CONN_TEST:Removing_file_%s\n", settings.id, status);
        shell("ls -als /tmp/ > /usr/local/temp_before_delete.txt");
        // The file is used up by this check; left in place, it would give its verdict to the next
        // connection as well.
        if (std::remove(status) == 0) {
            soak::log(settings.id, "File_removed_succesfully");
            shell("ls -als /tmp/ > /usr/local/temp_after_delete.txt");
        } else {
            soak::log(settings.id, "File_could_not_be_removed");
        }
    }
    if (text.find("Passed") != std::string::npos) {
        sendResult("1001", "Passed");
        soak::log(settings.id, "Connection_passed_sent_to_C#");
    } else {
        sendResult("1002", "Failed");
        soak::log(settings.id, "Connection_failed_sent_to_C#");
    }
}

// The first element child of `parent` named `name`, or null.
xmlNode *child(xmlNode *parent, const char *name)
{
    // A null parent gives null, which lets calls be nested without checks between the levels.
    for (xmlNode *n = parent ? parent->children : nullptr; n; n = n->next)
        if (n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, reinterpret_cast<const xmlChar *>(name)) == 0)
            return n;
    return nullptr;
}

// The associated connections of the first user of the database, found by
// the elements' names; a node that is missing counts 0.
int connectionCount()
{
    const char path[] = "/mnt/perm/VostDataA.xml";
    // The parser's own messages are switched off and network access is barred; a file that can't
    // be read or parsed is reported below and counts as 0, the same as a user without connections.
    xmlDoc *document = xmlReadFile(path, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!document) {
        std::fprintf(stderr, "Could not open %s\n", path);
        return 0;
    }
    int count = 0;
    // Only the first User element is counted. If it holds three Associated_connections and a
    // second user holds one, the result is 3.
    xmlNode *user = child(child(xmlDocGetRootElement(document), "Users"), "User");
    for (xmlNode *n = user ? user->children : nullptr; n; n = n->next)
        if (n->type == XML_ELEMENT_NODE &&
            xmlStrcmp(n->name, reinterpret_cast<const xmlChar *>("Associated_connections")) == 0)
            ++count;
    // The user and n pointers point into this document, so the counting has to be finished before
    // it is freed.
    xmlFreeDoc(document);
    return count;
}

void setId(const char *argument)
{
    soak::log(settings.id, "Setting_new_id");
    settings.id = std::atoi(argument);
    soak::log(settings.id, "New_id_set");
}

int check_commands(int code, char *argument)
{
    // Eight buffers in one row, 0x780000 apart: the first of head 1, 0x5040000, follows directly
    // on the last of head 0, 0x48c0000.
    static const char *const Head0[4] = {"0x3240000", "0x39C0000", "0x4140000", "0x48c0000"};
    static const char *const Head1[4] = {"0x5040000", "0x57c0000", "0x5f40000", "0x66c0000"};
    switch (code) {
    case 1:
        // Stores the address before answering, so "Alive" goes to the computer just named. Text
        // that is no address gets no answer.
        if (soak::dottedQuad(argument, settings.pc_ip)) {
            sendResult("1000", "Alive");
            soak::log(settings.id, "Sent_alive_signal_to_C#");
        }
        break;
    case 2: connectionCheck(); break;
    case 3: {
        soak::log(settings.id, "Getting_connection_count");
        char text[16];
        std::snprintf(text, sizeof text, "%d", connectionCount());
        sendResult("1003", text);
        soak::log(settings.id, "Sent_connection_count_to_C#");
        break;
    }
    case 4:
        if (soak::dottedQuad(argument, settings.encoder_ip))
            soak::log(settings.id, "Set_encoder_ip");
        break;
    case 5: soak::clearBuffers(settings.id, 0, Head0); break;
    case 6: soak::clearBuffers(settings.id, 1, Head1); break;
    case 7: setId(argument); break;
    default: break;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    _check_process_running(argv[0]);
    soak::handleStopSignals("Signal %d Received\n");
    tp_print_received(1);
    TpAgent *agent = tp_agent_start(soak::RxAgentPort, check_commands);
    if (!agent)
        return 1;
    // With no usable address, or the launcher's word "Undefined", the agent stays silent until
    // command 1 names a test computer.
    if (argc > 1 && std::strcmp(argv[1], "Undefined") != 0 && soak::dottedQuad(argv[1], settings.pc_ip)) {
        sendResult("1000", "Alive");
        soak::log(settings.id, "Sent_alive_signal_to_C#");
    }
    tp_agent_join(agent);
    return 0;
}
