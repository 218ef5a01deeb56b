// Server end of the USB devices channel for tests: an RDP server on FreeRDP 2
// that accepts one client (a real xfreerdp that loaded the plug-in), opens
// "URBDRC" dynamic channels, plays a script, and records every event in a log.
//
//   urbdrc_peer PORT CERT KEY SCRIPT LOG
//
// Script lines (channels are numbered in the order they were opened, from 0):
//   open                  open a new "URBDRC" channel
//   created N             wait until the client answered the creation of N
//   send N HEX            write one message on channel N
//   expect N HEX          wait until a message received on N starts with HEX;
//                         each message satisfies one "expect" only
//   wait-file PATH        wait until PATH exists (the test's go-ahead)
//   repeat N COUNT WINDOW HEX
//                         write HEX on channel N COUNT times, keeping WINDOW
//                         writes unanswered at most (each message received
//                         on N answers one), then log "repeat COUNT MICROSECONDS";
//                         what it receives is not logged, and it has no step limit
//   end                   disconnect the client and exit 0
// Log lines: "created N STATUS", "recv N HEX", "step LINE", "fail TEXT".
// Every wait is bounded (20 s); a failed step logs "fail" and exits 2.
#include <freerdp/channels/channels.h>
#include <freerdp/channels/wtsvc.h>
#include <freerdp/freerdp.h>
#include <freerdp/listener.h>
#include <freerdp/peer.h>
#include <winpr/synch.h>
#include <winpr/wtsapi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStepLimit = std::chrono::seconds(20);
constexpr auto kRunLimit = std::chrono::seconds(600);

struct ChannelState {
    HANDLE handle = nullptr;
    UINT32 id = 0;
    bool answered = false;
    INT32 status = 0;
    std::vector<std::string> received; // hex
    std::set<size_t> matched;          // messages an "expect" has taken
};

struct Peer {
    FILE *log = nullptr;
    freerdp_peer *client = nullptr;
    HANDLE vcm = nullptr;
    std::vector<ChannelState> channels;
    std::vector<std::string> script;
    size_t step = 0;
    Clock::time_point step_started = Clock::now();
    std::string cert, key;
    bool activated = false;
    // The running "repeat" step.
    bool repeating = false;
    size_t repeat_sent = 0, repeat_base = 0;
    Clock::time_point repeat_started;
};

Peer peer;

void logLine(const std::string &line)
{
    std::fprintf(peer.log, "%s\n", line.c_str());
    std::fflush(peer.log);
}

std::string hex(const BYTE *data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; i++) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

bool unhex(const std::string &text, std::vector<BYTE> &out)
{
    if (text.size() % 2)
        return false;
    for (size_t i = 0; i < text.size(); i += 2)
        out.push_back((BYTE)std::stoul(text.substr(i, 2), nullptr, 16));
    return true;
}

[[noreturn]] void fail(const std::string &why)
{
    logLine("fail " + why);
    std::exit(2);
}

BOOL onCreation(void *, UINT32 channel_id, INT32 status)
{
    for (size_t i = 0; i < peer.channels.size(); i++) {
        if (peer.channels[i].id == channel_id) {
            peer.channels[i].answered = true;
            peer.channels[i].status = status;
            logLine("created " + std::to_string(i) + " " + std::to_string(status));
        }
    }
    return TRUE;
}

BOOL onPostConnect(freerdp_peer *)
{
    return TRUE;
}

BOOL onActivate(freerdp_peer *)
{
    peer.activated = true;
    return TRUE;
}

BOOL onAccepted(freerdp_listener *, freerdp_peer *client)
{
    if (peer.client)
        return FALSE; // one client only
    client->ContextSize = sizeof(rdpContext);
    if (!freerdp_peer_context_new(client))
        return FALSE;
    rdpSettings *settings = client->settings;
    freerdp_settings_set_string(settings, FreeRDP_CertificateFile, peer.cert.c_str());
    freerdp_settings_set_string(settings, FreeRDP_PrivateKeyFile, peer.key.c_str());
    freerdp_settings_set_bool(settings, FreeRDP_RdpSecurity, FALSE);
    freerdp_settings_set_bool(settings, FreeRDP_TlsSecurity, TRUE);
    freerdp_settings_set_bool(settings, FreeRDP_NlaSecurity, FALSE);
    client->PostConnect = onPostConnect;
    client->Activate = onActivate;
    if (!client->Initialize(client))
        return FALSE;
    peer.vcm = WTSOpenServerA((LPSTR)client->context);
    if (!peer.vcm)
        return FALSE;
    WTSVirtualChannelManagerSetDVCCreationCallback(peer.vcm, onCreation, nullptr);
    peer.client = client;
    logLine("accepted");
    return TRUE;
}

void readChannels()
{
    static BYTE buffer[1 << 20];
    for (size_t i = 0; i < peer.channels.size(); i++) {
        ChannelState &c = peer.channels[i];
        for (;;) {
            ULONG read = 0;
            if (!c.handle || !WTSVirtualChannelRead(c.handle, 0, (PCHAR)buffer, sizeof buffer, &read) || read == 0)
                break;
            if (peer.repeating) {
                c.received.emplace_back(); // counted, not kept
                continue;
            }
            c.received.push_back(hex(buffer, read));
            logLine("recv " + std::to_string(i) + " " + c.received.back());
        }
    }
}

ChannelState &channelAt(const std::string &index)
{
    size_t i = std::stoul(index);
    if (i >= peer.channels.size())
        fail("no channel " + index);
    return peer.channels[i];
}

// Runs script steps as far as they can go now; returns false at "end".
bool runScript()
{
    while (peer.step < peer.script.size()) {
        std::istringstream words(peer.script[peer.step]);
        std::string command, a, b;
        words >> command >> a >> b;
        if (command == "repeat") {
            std::string window_text, message_hex;
            words >> window_text >> message_hex;
            ChannelState &c = channelAt(a);
            size_t count = std::stoul(b), window = std::stoul(window_text);
            static std::vector<BYTE> message;
            if (!peer.repeating) {
                message.clear();
                if (!unhex(message_hex, message))
                    fail("repeat " + message_hex);
                peer.repeating = true;
                peer.repeat_sent = 0;
                peer.repeat_base = c.received.size();
                peer.repeat_started = Clock::now();
            }
            size_t done = c.received.size() - peer.repeat_base;
            while (peer.repeat_sent < count && peer.repeat_sent - done < window) {
                ULONG written = 0;
                if (!WTSVirtualChannelWrite(c.handle, (PCHAR)message.data(), (ULONG)message.size(), &written))
                    fail("repeat write");
                peer.repeat_sent++;
            }
            if (done < count)
                return true;
            auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - peer.repeat_started);
            peer.repeating = false;
            logLine("repeat " + std::to_string(count) + " " + std::to_string(us.count()));
            peer.step++;
            peer.step_started = Clock::now();
            continue;
        }
        if (Clock::now() - peer.step_started > kStepLimit)
            fail("time-out at: " + peer.script[peer.step]);

        if (command == "open") {
            if (!peer.activated || WTSVirtualChannelManagerGetDrdynvcState(peer.vcm) != 2)
                return true;
            DWORD session = 0;
            LPSTR value = nullptr;
            DWORD bytes = 0;
            if (!WTSQuerySessionInformationA(peer.vcm, WTS_CURRENT_SESSION, WTSSessionId, &value, &bytes) ||
                bytes < sizeof(ULONG))
                fail("no session id");
            session = *(ULONG *)value;
            WTSFreeMemory(value);
            ChannelState c;
            c.handle = WTSVirtualChannelOpenEx(session, (LPSTR) "URBDRC", WTS_CHANNEL_OPTION_DYNAMIC);
            if (!c.handle)
                fail("open");
            c.id = WTSChannelGetIdByHandle(c.handle);
            peer.channels.push_back(c);
        } else if (command == "created") {
            if (!channelAt(a).answered)
                return true;
        } else if (command == "send") {
            std::vector<BYTE> bytes;
            ULONG written = 0;
            if (!unhex(b, bytes) ||
                !WTSVirtualChannelWrite(channelAt(a).handle, (PCHAR)bytes.data(), (ULONG)bytes.size(), &written))
                fail("send " + b);
        } else if (command == "expect") {
            ChannelState &c = channelAt(a);
            size_t i = 0;
            while (i < c.received.size() && (c.matched.count(i) || c.received[i].compare(0, b.size(), b) != 0))
                i++;
            if (i == c.received.size())
                return true;
            c.matched.insert(i);
        } else if (command == "wait-file") {
            if (access(a.c_str(), F_OK) != 0)
                return true;
        } else if (command == "end") {
            logLine("step end");
            return false;
        } else if (!command.empty()) {
            fail("unknown step: " + peer.script[peer.step]);
        }
        logLine("step " + peer.script[peer.step]);
        peer.step++;
        peer.step_started = Clock::now();
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: urbdrc_peer PORT CERT KEY SCRIPT LOG\n");
        return 1;
    }
    peer.cert = argv[2];
    peer.key = argv[3];
    peer.log = std::fopen(argv[5], "w");
    if (!peer.log)
        return 1;
    std::ifstream script(argv[4]);
    for (std::string line; std::getline(script, line);)
        peer.script.push_back(line);

    WTSRegisterWtsApiFunctionTable(FreeRDP_InitWtsApi());
    freerdp_listener *listener = freerdp_listener_new();
    listener->PeerAccepted = onAccepted;
    if (!listener->Open(listener, "127.0.0.1", (UINT16)std::atoi(argv[1])))
        fail("listen");
    logLine("listening");

    auto started = Clock::now();
    bool running = true;
    while (running) {
        if (Clock::now() - started > kRunLimit)
            fail("run time-out");
        HANDLE handles[MAXIMUM_WAIT_OBJECTS];
        DWORD count = listener->GetEventHandles(listener, handles, 32);
        if (peer.client) {
            count += peer.client->GetEventHandles(peer.client, &handles[count], 16);
            handles[count++] = WTSVirtualChannelManagerGetEventHandle(peer.vcm);
        }
        WaitForMultipleObjects(count, handles, FALSE, 50);
        if (!listener->CheckFileDescriptor(listener))
            fail("listener");
        if (!peer.client)
            continue;
        if (!peer.client->CheckFileDescriptor(peer.client)) {
            logLine("client gone");
            break;
        }
        if (!WTSVirtualChannelManagerCheckFileDescriptor(peer.vcm)) {
            logLine("channels gone");
            break;
        }
        readChannels();
        running = runScript();
    }
    if (peer.step < peer.script.size() && peer.script[peer.step] != "end")
        fail("client left at: " + peer.script[peer.step]);
    for (ChannelState &c : peer.channels)
        if (c.handle)
            WTSVirtualChannelClose(c.handle);
    if (peer.client) {
        peer.client->Disconnect(peer.client);
        WTSCloseServer(peer.vcm);
        freerdp_peer_context_free(peer.client);
        freerdp_peer_free(peer.client);
    }
    listener->Close(listener);
    freerdp_listener_free(listener);
    logLine("done");
    return 0;
}
