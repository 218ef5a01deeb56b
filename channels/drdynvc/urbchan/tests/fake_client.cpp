/*
 * Plays the client's side of a dynamic virtual channel inside the test process, so a plug-in can
 * be driven without a connection. Client::load calls the plug-in's entry point, which hands back
 * its plug-in and listener through static callbacks; open then offers that listener a Channel, and
 * deliver and close call the callback it returned. What the plug-in writes lands in
 * Channel::write, which can be made to block, take time or fail. Each Channel keeps its record
 * under its own mutex, and the wait functions sleep on its condition variable. Load has to come
 * before open.
 */
#include "fake_client.h"

#include <winpr/stream.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

extern "C" UINT DVCPluginEntry(IDRDYNVC_ENTRY_POINTS *entry_points);

namespace fakeclient {

// The static callbacks find their Client here, so only one Client can be in use at a time.
static Client *current;

// The client's own lock over Writes, taken while one_at_a_time is set.
static std::mutex client_writes;
static std::atomic<bool> one_at_a_time{false};
static std::atomic<int> writes_inside{0};
static std::atomic<int> writes_beside{0};

void oneWriteAtATime(bool on)
{
    one_at_a_time = on;
}

int writesBeside()
{
    return writes_beside;
}

Channel::Channel()
{
    wrapper_.iface.Write = &Channel::write;
    wrapper_.iface.Close = &Channel::close;
    wrapper_.owner = this;
}

Channel::~Channel()
{
    std::unique_lock<std::mutex> lock(mutex_);
    block_writes_ = false;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return inside_ == 0; });
}

UINT Channel::write(IWTSVirtualChannel *channel, ULONG size, const BYTE *buffer, void *)
{
    Channel *self = reinterpret_cast<Wrapper *>(channel)->owner;
    // Counted across all channels and before client_writes is taken, so a write still waiting for
    // that lock counts too: with one write inside, a second reads 1 here and raises writes_beside
    // by one.
    if (writes_inside++ > 0)
        writes_beside++;
    struct Left {
        ~Left() { writes_inside--; }
    } left;
    std::unique_lock<std::mutex> serial(client_writes, std::defer_lock);
    if (one_at_a_time)
        serial.lock();
    std::unique_lock<std::mutex> lock(self->mutex_);
    self->events_.push_back("write");
    self->inside_++;
    // Declared after lock, so it is destroyed while mutex_ is still held, on the failing path as
    // well: the "return" event and the lower inside_ become visible together.
    struct Returned {
        Channel *self;
        ~Returned()
        {
            self->events_.push_back("return");
            self->inside_--;
            self->changed_.notify_all();
        }
    } returned{self};
    if (self->block_writes_) {
        self->blocked_writes_++;
        self->changed_.notify_all();
        // Waiting releases mutex_, so the test can still query or unblock the channel. After a
        // minute the write goes on as if unblocked.
        self->changed_.wait_for(lock, std::chrono::minutes(1), [&] { return !self->block_writes_; });
    }
    if (self->write_time_.count() > 0) {
        auto until = std::chrono::steady_clock::now() + self->write_time_;
        // The predicate looks at the clock, so a notification meant for another waiter does not
        // shorten the delay.
        self->changed_.wait_until(lock, until, [&] { return std::chrono::steady_clock::now() >= until; });
    }
    // Read after the block and the delay, so failWrites called while a write is held still decides
    // its result. A failed message leaves its events but is not added to written_.
    if (self->fail_writes_) {
        self->failed_writes_++;
        self->changed_.notify_all();
        return 1;
    }
    self->written_.emplace_back(buffer, buffer + size);
    self->changed_.notify_all();
    return 0;
}

UINT Channel::close(IWTSVirtualChannel *channel)
{
    Channel *self = reinterpret_cast<Wrapper *>(channel)->owner;
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->closes_++;
    self->events_.push_back("close");
    self->changed_.notify_all();
    return 0;
}

bool Channel::waitMessages(size_t count, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts every message since the channel was made, so it returns at once if enough have
    // already arrived, and false on timeout.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return written_.size() >= count; });
}

std::vector<Bytes> Channel::messages()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
}

void Channel::failWrites(bool fail)
{
    std::lock_guard<std::mutex> lock(mutex_);
    fail_writes_ = fail;
}

bool Channel::waitFailedWrites(int count, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return failed_writes_ >= count; });
}

void Channel::blockWrites(bool block)
{
    std::lock_guard<std::mutex> lock(mutex_);
    block_writes_ = block;
    changed_.notify_all();
}

void Channel::writeTime(std::chrono::microseconds time)
{
    std::lock_guard<std::mutex> lock(mutex_);
    write_time_ = time;
}

int Channel::inside()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return inside_;
}

bool Channel::waitBlockedWrites(int count, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return blocked_writes_ >= count; });
}

std::vector<std::string> Channel::events()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

int Channel::closes()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return closes_;
}

Client::Client()
{
    entry_.RegisterPlugin = &Client::registerPlugin;
    manager_.CreateListener = &Client::createListener;
    current = this;
    writes_beside = 0;
}

Client::~Client()
{
    terminate();
    one_at_a_time = false;
    current = nullptr;
}

UINT Client::registerPlugin(IDRDYNVC_ENTRY_POINTS *, const char *name, IWTSPlugin *plugin)
{
    current->plugin_name_ = name;
    current->plugin_ = plugin;
    return 0;
}

UINT Client::createListener(IWTSVirtualChannelManager *, const char *name, ULONG, IWTSListenerCallback *callback,
                            IWTSListener **)
{
    current->listener_name_ = name;
    current->listener_ = callback;
    return 0;
}

UINT Client::load()
{
    UINT rc = DVCPluginEntry(&entry_);
    if (rc != 0 || !plugin_)
        return rc ? rc : 1;
    return plugin_->Initialize(plugin_, &manager_);
}

Opened Client::open(Channel &channel)
{
    // Without a listener, before load or after terminate, the caller gets result 1 and a null
    // callback.
    Opened opened{1, TRUE, nullptr};
    if (listener_)
        opened.result = listener_->OnNewChannelConnection(listener_, channel.iface(), nullptr, &opened.accept,
                                                          &opened.callback);
    return opened;
}

UINT Client::deliver(IWTSVirtualChannelCallback *callback, const Bytes &message)
{
    wStream *s = Stream_New(nullptr, message.size() + 8);
    Stream_Write(s, "XXXXXXXX", 8); // a position other than the start, as the client leaves it
    Stream_Write(s, message.data(), message.size());
    // Sealing takes the current position as the length, so it must precede the move back: a
    // 12-byte message gives length 20, position 8 and 12 bytes left to read.
    Stream_SealLength(s);
    Stream_SetPosition(s, 8);
    UINT rc = callback->OnDataReceived(callback, s);
    Stream_Free(s, TRUE);
    return rc;
}

void Client::close(IWTSVirtualChannelCallback *callback)
{
    callback->OnClose(callback);
}

void Client::terminate()
{
    if (plugin_) {
        IWTSPlugin *plugin = plugin_;
        // Cleared before the call, so the destructor's terminate does nothing after an explicit
        // one.
        plugin_ = nullptr;
        listener_ = nullptr;
        plugin->Terminated(plugin);
    }
}

Bytes addVirtualChannelMessage()
{
    return {0x01, 0x00, 0x00, 0x40, 0, 0, 0, 0, 0x00, 0x01, 0x00, 0x00};
}

bool sendCommand(const std::string &text)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int fd = -1;
    // Opening a FIFO this way fails at once while nobody reads it, hence the retries every 10 ms
    // for up to 5 s.
    while ((fd = ::open("/tmp/urbchan", O_WRONLY | O_NONBLOCK)) < 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bool ok = ::write(fd, text.data(), text.size()) == (ssize_t)text.size();
    ::close(fd);
    return ok;
}

size_t threadCount()
{
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task"); it != std::filesystem::directory_iterator();
         ++it)
        n++;
    return n;
}

} // namespace fakeclient
