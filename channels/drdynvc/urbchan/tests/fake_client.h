// The client side of FreeRDP 2's dynamic channel add-in interface, played in
// process for tests that drive the plug-in's callbacks directly: it loads the
// plug-in through DVCPluginEntry, records the listener it creates, opens
// channels on it and records what the plug-in writes and closes.
#pragma once

#include <freerdp/dvc.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace fakeclient {

using Bytes = std::vector<uint8_t>;

class Channel {
public:
    Channel();
    // Lets a Write held up go and waits (bounded) until none is inside, so
    // that a test that fails early leaves no Write in a freed channel.
    ~Channel();
    IWTSVirtualChannel *iface() { return &wrapper_.iface; }
    // Waits until at least `count` messages were written; false on time-out.
    bool waitMessages(size_t count, int timeout_ms);
    std::vector<Bytes> messages();
    int closes();
    // Writes from now on fail (and are not recorded) while set.
    void failWrites(bool fail);
    // Waits until at least `count` writes have failed; false on time-out.
    bool waitFailedWrites(int count, int timeout_ms);
    // While set, a write does not return (a server that stopped reading)
    // until it is cleared, or at most a minute; the message then counts as
    // written.
    void blockWrites(bool block);
    // Waits until at least `count` writes have been held up; false on time-out.
    bool waitBlockedWrites(int count, int timeout_ms);
    // Every Write from now on takes this long inside the client.
    void writeTime(std::chrono::microseconds time);
    // Writes inside the client now.
    int inside();
    // What the plug-in did with the channel, in order: "write" when a Write
    // entered, "return" when it returned, "close".
    std::vector<std::string> events();

private:
    struct Wrapper {
        IWTSVirtualChannel iface;
        Channel *owner;
    } wrapper_;
    static UINT write(IWTSVirtualChannel *channel, ULONG size, const BYTE *buffer, void *reserved);
    static UINT close(IWTSVirtualChannel *channel);
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Bytes> written_;
    int closes_ = 0;
    bool fail_writes_ = false;
    int failed_writes_ = 0;
    bool block_writes_ = false;
    int blocked_writes_ = 0;
    int inside_ = 0;
    std::chrono::microseconds write_time_{0};
    std::vector<std::string> events_;
};

struct Opened {
    UINT result;
    BOOL accept;
    IWTSVirtualChannelCallback *callback;
};

class Client {
public:
    Client();
    ~Client();
    // DVCPluginEntry, then Initialize; returns Initialize's result.
    UINT load();
    Opened open(Channel &channel);
    // Hands a message to the channel's callback as the client does.
    UINT deliver(IWTSVirtualChannelCallback *callback, const Bytes &message);
    void close(IWTSVirtualChannelCallback *callback);
    void terminate();
    const std::string &pluginName() const { return plugin_name_; }
    const std::string &listenerName() const { return listener_name_; }

private:
    static UINT registerPlugin(IDRDYNVC_ENTRY_POINTS *entry, const char *name, IWTSPlugin *plugin);
    static UINT createListener(IWTSVirtualChannelManager *manager, const char *name, ULONG flags,
                               IWTSListenerCallback *callback, IWTSListener **listener);
    IDRDYNVC_ENTRY_POINTS entry_{};
    IWTSVirtualChannelManager manager_{};
    IWTSPlugin *plugin_ = nullptr;
    IWTSListenerCallback *listener_ = nullptr;
    std::string plugin_name_;
    std::string listener_name_;
};

// The ADD_VIRTUAL_CHANNEL request the plug-in sends on the control channel.
Bytes addVirtualChannelMessage();

// Writes `text` into the command pipe "/tmp/urbchan" once its reader holds it.
bool sendCommand(const std::string &text);

// While set, the client takes Writes one at a time, whatever their channel,
// as FreeRDP 2's does: a Write held up (blockWrites) holds up every other
// behind it.
void oneWriteAtATime(bool on);
// Writes, of any channel, that entered the client while another was inside,
// since the client was made.
int writesBeside();

// Threads of this process.
size_t threadCount();

} // namespace fakeclient
