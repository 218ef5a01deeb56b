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

const char kSessionFile[] = "/run/platform/sys/class/evring/Information/session_id";

class Logging : public ::testing::Test {
protected:
    void SetUp() override { vosttest::mountTmpfs("/run"); }
    rdmtest::SyslogSink sink;
};

TEST_F(Logging, LinesCarryTheSessionIdentifierAsReadAndErrorsAreEchoed)
{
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
        testing::internal::CaptureStdout();
        urbchan_syslog(c.priority, "hello %d", 7);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.echoed);
        auto line = sink.next();
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(line->priority & 7, c.priority);
        EXPECT_EQ(line->message, c.logged);
    }
}

TEST(ChannelList, SlotsAreUsedInOrderAndLookupsMatchExactly)
{
    channelListInit();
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
    EXPECT_FALSE(validChannel(reinterpret_cast<char *>(&b) + 1));
    EXPECT_TRUE(validChannel(&b));

    testing::internal::CaptureStderr();
    removeFromChannelList(&a);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "URBCHAN: channel appears to have been removed already\n");
    removeFromChannelList(&b);
    removeFromChannelList(&c);
}

TEST(ChannelList, TheChannelAfterTheLast256EndsTheProcess)
{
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
// meanwhile the list must serve lookups and other channels, and the channel
// being written must not be unlisted (then closed or freed) under the write.
TEST(ChannelList, AWriteInProgressHoldsUpNoLookupAndUnlistingWaitsForIt)
{
    using namespace std::chrono_literals;
    struct BlockingChannel {
        IWTSVirtualChannel iface{};
        std::promise<void> entered;
        std::promise<void> release;
    } blocking;
    blocking.iface.Write = [](IWTSVirtualChannel *channel, ULONG, const BYTE *, void *) -> UINT {
        auto *self = reinterpret_cast<BlockingChannel *>(channel);
        self->entered.set_value();
        self->release.get_future().wait();
        return 0;
    };
    channelListInit();
    urbchan_data_queues_init();
    urbchan_channel record{};
    record.channel = &blocking.iface;
    record.bus_id = 1;
    record.device_address = 5;
    addToChannelList(&record);

    std::future<int> write;
    std::future<urbchan_channel *> lookup;
    std::future<void> unlist;
    // Destroyed before the futures: a failed check still lets the Write end.
    struct Release {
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

    const uint8_t message[4] = {1, 2, 3, 4};
    write = std::async(std::launch::async,
                       [&] { return urbchan_channel_write(&record, "test", message, sizeof message); });
    ASSERT_EQ(blocking.entered.get_future().wait_for(10s), std::future_status::ready);

    lookup = std::async(std::launch::async, [&] { return retrieveChannelByBusDevId(1, 5); });
    ASSERT_EQ(lookup.wait_for(5s), std::future_status::ready) << "a lookup waited for the client's Write";
    EXPECT_EQ(lookup.get(), &record);

    std::atomic<bool> unlisted{false};
    unlist = std::async(std::launch::async, [&] {
        removeFromChannelList(&record);
        unlisted = true;
    });
    // The removal has begun once the record is off the list (so no new
    // write can start on it); from then on it may only wait for the running
    // Write. A removal that did not wait would end at once after that event:
    // the short window after it is the time such a removal has to show.
    const auto begun = std::chrono::steady_clock::now() + 10s;
    while (validChannel(&record) && std::chrono::steady_clock::now() < begun)
        std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(validChannel(&record)) << "waited for the removal to take the record off the list";
    EXPECT_EQ(unlist.wait_for(200ms), std::future_status::timeout);
    EXPECT_FALSE(unlisted) << "the record was unlisted while its Write was still running";

    release.now();
    EXPECT_EQ(write.get(), 0);
    ASSERT_EQ(unlist.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(unlisted);
    urbchan_data_queues_deinit();
    channelListDeinit();
}

} // namespace
