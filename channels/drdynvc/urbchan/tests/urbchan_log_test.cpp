// Log lines with the session prefix, and the channel list, in a private mount
// namespace with its own /dev/log and session identifier file.
#include "isolation.h"
#include "syslog_sink.h"
#include "urbchan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <syslog.h>
#include <thread>

namespace {

// The path lies under /run, where the fixture mounts a fresh tmpfs, so the cases can write and
// remove it freely.
const char kSessionFile[] = "/run/platform/sys/class/evring/Information/session_id";

class Logging : public ::testing::Test {
protected:
    void SetUp() override { vosttest::mountTmpfs("/run"); }
    rdmtest::SyslogSink sink;
};

TEST_F(Logging, LinesCarryTheSessionIdentifierAsReadAndErrorsAreEchoed)
{
    // The identifier goes into the line exactly as read, its newline included: "12345678\n" gives
    // "SESSION:12345678\n hello 7". The "%s%n%x" case shows that it is treated as data and never
    // as a format string. Only the LOG_ERR cases expect an echo on standard output, which ends in
    // a newline the logged line lacks.
    struct Case {
        const char *session_file; // nullptr: no file
        int priority;
        const char *logged;
        const char *echoed;
    } cases[] = {
        {"12345678\n", LOG_INFO, "SESSION:12345678\n hello 7", ""},
        {"12345678\n", LOG_ERR, "SESSION:12345678\n hello 7", "SESSION:12345678\n hello 7\n"},
        {"%s%n%x\n", LOG_ERR, "SESSION:%s%n%x\n hello 7", "SESSION:%s%n%x\n hello 7\n"},
        {nullptr, LOG_NOTICE, "SESSION: hello 7", ""},
    };
    for (const Case &c : cases) {
        if (c.session_file)
            vosttest::writeFile(kSessionFile, c.session_file);
        else
            std::remove(kSessionFile);
        // The capture is read back before the ASSERT below, which could otherwise leave the test
        // with standard output still redirected.
        testing::internal::CaptureStdout();
        urbchan_syslog(c.priority, "hello %d", 7);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.echoed);
        auto line = sink.next();
        ASSERT_TRUE(line.has_value());
        // A syslog priority carries the facility above its low three bits, so the mask leaves the
        // severity: LOG_USER with LOG_ERR is 8 + 3 = 11, and 11 & 7 is 3.
        EXPECT_EQ(line->priority & 7, c.priority);
        EXPECT_EQ(line->message, c.logged);
    }
}

TEST(ChannelList, SlotsAreUsedInOrderAndLookupsMatchExactly)
{
    channelListInit();
    // Records a and b share the pair (1, 4), so a lookup shows which slot is found first; c
    // differs by its bus alone.
    urbchan_channel a{}, b{}, c{};
    a.bus_id = b.bus_id = 1;
    a.device_address = b.device_address = 4;
    c.bus_id = 2;
    c.device_address = 4;
    addToChannelList(&a);
    addToChannelList(&b);
    addToChannelList(&c);
    EXPECT_EQ(retrieveChannelByBusDevId(1, 4), &a);
    EXPECT_EQ(retrieveChannelByBusDevId(2, 4), &c);
    EXPECT_EQ(retrieveChannelByBusDevId(4, 2), nullptr);
    removeFromChannelList(&a);
    EXPECT_EQ(retrieveChannelByBusDevId(1, 4), &b);
    EXPECT_FALSE(validChannel(&a));
    // One byte into a listed record is not a match, since validity means that this very address is
    // in the list.
    EXPECT_FALSE(validChannel(reinterpret_cast<char *>(&b) + 1));
    EXPECT_TRUE(validChannel(&b));

    testing::internal::CaptureStderr();
    // Removing a record twice is reported on standard error and does not end the process.
    removeFromChannelList(&a);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "URBCHAN: channel appears to have been removed already\n");
    // The records live on this stack frame, so they must leave the list before the test returns.
    removeFromChannelList(&b);
    removeFromChannelList(&c);
}

TEST(ChannelList, TheChannelAfterTheLast256EndsTheProcess)
{
    // The body runs in a child process, so the filled list never reaches the other tests. Of the
    // 257 records, 256 fill the list and the last one triggers the exit.
    EXPECT_EXIT(
        {
            static urbchan_channel records[257];
            channelListInit();
            for (urbchan_channel &r : records)
                addToChannelList(&r);
        },
        ::testing::ExitedWithCode(252), "URBCHAN:FATAL:no free channels");
}

// A lock call that fails ends the process naming the call and its error (pthread
// functions return the error and leave errno alone). A destroyed lock is one
// that fails here.
TEST(Locks, AFailedLockCallNamesItsErrorWhenItEndsTheProcess)
{
    // An exit status keeps only its low eight bits, hence the mask: an exit code of -1 would be
    // seen as 255.
    EXPECT_EXIT(
        {
            urbchan_log_init();
            urbchan_log_deinit();
            lockLog();
        },
        ::testing::ExitedWithCode(URBCHAN_EXIT_PTHREAD & 0xff), "URBCHAN:FATAL:pthread_mutex_lock: Invalid argument");
    EXPECT_EXIT(
        {
            channelCriticalSectionInit();
            channelCriticalSectionDeinit();
            LOCK_CHANNEL_CRITICAL_SECTION();
        },
        ::testing::ExitedWithCode(URBCHAN_EXIT_PTHREAD & 0xff), "URBCHAN:FATAL:pthread_mutex_lock: Invalid argument");
}

// A client's Write can wait a long time (its own write lock, a full link):
// the sender only queues, so neither it nor the list waits for the Write;
// the pending write keeps the record (its close is put off, its free waits
// for the Write to return).
TEST(ChannelList, AWriteInProgressHoldsUpNoSenderLookupOrUnlisting)
{
    using namespace std::chrono_literals;
    // The interface must stay the first member, because Write receives a pointer to it and casts
    // that back to the whole struct.
    struct BlockingChannel {
        IWTSVirtualChannel iface{};
        std::promise<void> entered;
        std::promise<void> release;
        std::atomic<int> writes{0};
    } blocking;
    blocking.iface.Write = [](IWTSVirtualChannel *channel, ULONG, const BYTE *, void *) -> UINT {
        auto *self = reinterpret_cast<BlockingChannel *>(channel);
        // Only the first Write sees 0 here, so it alone signals and blocks; the second sees 1 and
        // returns at once. Setting the promise twice would throw.
        if (self->writes++ == 0) {
            self->entered.set_value();
            self->release.get_future().wait();
        }
        return 0;
    };
    channelListInit();
    urbchan_data_queues_init();
    auto *record = static_cast<urbchan_channel *>(calloc(1, sizeof(urbchan_channel)));
    record->channel = &blocking.iface;
    record->bus_id = 1;
    record->device_address = 5;
    urbchan_writer_start(record);
    addToChannelList(record);
    // Destroyed first: a failed check still lets the Write end.
    struct Release {
        // A promise accepts one value, so `done` stops the destructor from setting it again after
        // now().
        std::promise<void> &release;
        bool done = false;
        void now()
        {
            release.set_value();
            done = true;
        }
        ~Release()
        {
            if (!done)
                release.set_value();
        }
    } release{blocking.release};

    auto message = [] { return urbchan_outgoing_answer(static_cast<uint8_t *>(calloc(1, 4)), 4); };
    auto sent = std::async(std::launch::async, [&] {
        // The two calls may be evaluated in either order, which does not matter because the
        // messages are identical.
        return std::make_pair(urbchan_channel_write(record, "test", message()),
                              urbchan_channel_write(record, "test", message()));
    });
    ASSERT_EQ(sent.wait_for(5s), std::future_status::ready) << "a sender waited for the client's Write";
    EXPECT_EQ(sent.get(), std::make_pair(0, 0));
    // From here a Write is known to be inside the client, so the lookup and the unlisting below
    // really run beside it.
    ASSERT_EQ(blocking.entered.get_future().wait_for(10s), std::future_status::ready);

    auto lookup = std::async(std::launch::async, [&] { return retrieveChannelByBusDevId(1, 5); });
    ASSERT_EQ(lookup.wait_for(5s), std::future_status::ready) << "a lookup waited for the client's Write";
    EXPECT_EQ(lookup.get(), record);
    auto unlist = std::async(std::launch::async, [&] { removeFromChannelList(record); });
    ASSERT_EQ(unlist.wait_for(5s), std::future_status::ready) << "unlisting waited for the client's Write";
    // One message is inside the blocked Write and one is queued behind it; both count as pending,
    // so the close is put off and not yet due.
    EXPECT_EQ(urbchan_channel_pending_writes(record), 2);
    EXPECT_EQ(urbchan_put_off_close(record), 1) << "the close does not wait for its writes";
    EXPECT_EQ(urbchan_close_due(record), 0);

    release.now();
    // The writer finishes on its own thread, so the count is polled, with a deadline that keeps a
    // failure from hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (urbchan_channel_pending_writes(record) > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(blocking.writes, 2) << "both messages, in order, once the first Write returned";
    EXPECT_EQ(urbchan_close_due(record), 1);
    // The record may be freed only once no write is pending, since the writer works on it until
    // then.
    urbchan_free_channel(record);
    urbchan_data_queues_deinit();
    channelListDeinit();
}

} // namespace
