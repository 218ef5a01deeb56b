// The first-generation session daemon as a real process, driven by messages
// written into the ring (a FIFO in the test's private namespaces), with the
// heartbeat line as a plain file where the board's GPIO value file is.
#include "session_world.h"

#include "rdm.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using rdmtest::ChildProcess;
using rdmtest::SessionWorld;

namespace {

const std::string kHeartbeat = "/run/platform/sys/class/gpio/gpio159/value";

// Gives each test a running daemon, a mapping of the area and a write end of the ring. A test may
// stop and restart the daemon itself; TearDown copes with either state.
class RdmDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        vosttest::mountTmpfs("/run/platform");
        vosttest::writeFile(kHeartbeat, "");
        // A failed ASSERT in a helper returns from that helper alone, so the wrapper is needed to
        // end SetUp as well.
        ASSERT_NO_FATAL_FAILURE(startDaemon());
        area_ = world_.area();
        // A write-only open of a FIFO blocks until somebody has it open for reading. The daemon
        // sets the ready flag before it opens the ring, so this line may wait for a moment, and it
        // would hang if no daemon had been started.
        ring_ = ::open(RDM_EVRING_DEVICE, O_WRONLY);
        ASSERT_GE(ring_, 0);
    }

    void TearDown() override
    {
        if (ring_ >= 0)
            ::close(ring_);
        stopDaemon();
    }

    void startDaemon()
    {
        std::fflush(stdout);
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        daemon_ = ::fork();
        if (daemon_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::execl(RDM_DAEMON_PATH, "rdm_daemon", static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // The read end stays open even in tests that ignore the output: without a reader, the
        // daemon's first line would end it with SIGPIPE.
        output_ = out[0];
        // The flag is the last thing the daemon writes during its reset, so the rest of the area
        // is ready for use too.
        ASSERT_TRUE(rdmtest::eventually([&] { return world_.area() && world_.ready() == 1; }));
    }

    // Can be called twice, since both members go back to -1: once by a test and again by TearDown.
    void stopDaemon()
    {
        if (output_ >= 0)
            ::close(output_);
        output_ = -1;
        // The check matters beyond a double stop, because kill with -1 would signal every process
        // it may reach. Waiting afterwards makes sure the daemon is gone before a test touches its
        // locks.
        if (daemon_ > 0) {
            ::kill(daemon_, SIGKILL);
            ::waitpid(daemon_, nullptr, 0);
        }
        daemon_ = -1;
    }

    void send(const char *messages)
    {
        ASSERT_EQ(::write(ring_, messages, std::strlen(messages)), static_cast<ssize_t>(std::strlen(messages)));
    }

    // The daemon has handled everything sent before: a "99" it answers.
    void settle()
    {
        // The flag is zeroed first, so a 1 can come from nothing but the new reset. Messages are
        // handled in order, so earlier ones are then finished. The price is that the reset also
        // clears the counts, which a test must read before this or build up again.
        world_.setReady(0);
        send("99");
        ASSERT_TRUE(rdmtest::eventually([&] { return world_.ready() == 1; }));
    }

    SessionWorld world_;
    rdm_shared_area *area_ = nullptr;
    pid_t daemon_ = -1;
    int ring_ = -1;
    int output_ = -1;
};

TEST_F(RdmDaemon, ARequestedSessionOutlivesTheResetItsRequestAskedFor)
{
    // Each step has its own exit code, so a failure tells which one went wrong: 10 registration,
    // 11 the request, 12 the lookup after the pause, 13 the end of the session.
    ChildProcess client([](ChildProcess &) {
        rdm_handle *handle = rdm_register();
        if (!handle)
            return 10;
        uint32_t id = 99;
        if (rdm_session_request(handle, 800, 600, 32, 0, &id) != RDM_SESSION_GRANTED)
            return 11;
        // Long enough for the daemon to have read every "99" there is.
        ::usleep(300 * 1000);
        if (!rdm_find_session(handle, id))
            return 12;
        return rdm_session_done(handle, id) == 0 ? 0 : 13;
    });
    EXPECT_EQ(client.wait(30000), 0) << client.output();
}

TEST_F(RdmDaemon, StartsWithTheAreaInItsInitialState)
{
    char line[64] = {};
    // Reading one byte less than the zeroed buffer keeps the text terminated.
    ASSERT_GT(::read(output_, line, sizeof line - 1), 0);
    // rfind with position 0 looks at the start of the string alone, which makes it a prefix test.
    EXPECT_EQ(std::string(line).rfind("The stack size is ", 0), 0u) << line;
    rdm_private_data &pd = area_->pd;
    EXPECT_EQ(pd.signature1, RDM_SIGNATURE1);
    EXPECT_EQ(pd.signature2, RDM_SIGNATURE2);
    EXPECT_EQ(area_->dispUseSecondaryMode, 0xDEADu);
    EXPECT_EQ(area_->dispNumMonitors, 0xDEADu);
    EXPECT_EQ(pd.max_sessions, 128u);
    EXPECT_EQ(pd.decoder_state, 1u);
    EXPECT_EQ(pd.blt_state, 1u);
}

TEST_F(RdmDaemon, ResetEmptiesTheDataButKeepsLocksOthersHold)
{
    rdm_private_data &pd = area_->pd;
    // Written straight into the shared mapping, so that the reset has something to clear; fields
    // that were still 0 would prove nothing.
    pd.sessions[5] = 0x1234;
    pd.frame_buffers_in_use = 3;
    pd.max_frame_buffers_in_use = 4;
    pd.decoded_frames_av = 7;
    pd.eng_2d_busy[6] = 1;
    area_->dispNumMonitors = 1;
    // The lock has to be held by another process during the whole reset. notify reports that it is
    // taken, and waitProceed keeps it until the checks below are over.
    ChildProcess holder([](ChildProcess &self) {
        rdm_handle *handle = rdm_register();
        if (!handle || pthread_mutex_lock(&handle->s->pd.session_mutex) != 0)
            return 1;
        self.notify();
        self.waitProceed(20000);
        return pthread_mutex_unlock(&handle->s->pd.session_mutex) == 0 ? 0 : 2;
    });
    ASSERT_TRUE(holder.waitNotified(10000));

    settle();
    EXPECT_EQ(pd.sessions[5], 0u);
    EXPECT_EQ(pd.frame_buffers_in_use, 0u);
    EXPECT_EQ(pd.max_frame_buffers_in_use, 0u);
    EXPECT_EQ(pd.decoded_frames_av, 0u);
    EXPECT_EQ(pd.eng_2d_busy[6], 0u);
    EXPECT_EQ(area_->dispNumMonitors, 0xDEADu);
    EXPECT_EQ(pd.max_sessions, 128u);
    // A mutex made afresh would be free and trylock would return 0, so EBUSY shows that the reset
    // left it alone.
    EXPECT_EQ(pthread_mutex_trylock(&pd.session_mutex), EBUSY) << "the holder's lock survives the reset";
    holder.proceed();
    EXPECT_EQ(holder.wait(), 0) << "and the holder can still release it";
}

// The locks are robust: what a client killed inside left behind is reset and
// neither the daemon nor the next client waits for it.
TEST_F(RdmDaemon, AClientKilledHoldingLocksBlocksNeitherTheDaemonNorTheNextClient)
{
    ChildProcess victim([](ChildProcess &self) {
        rdm_handle *handle = rdm_register();
        rdm_private_data &pd = handle->s->pd;
        for (pthread_mutex_t *mutex : {&pd.codec_mutex_alloc, &pd.frame_buffers_in_use_mutex, &pd.session_mutex,
                                       &handle->s->driver_globals.pri_data_access_session})
            if (pthread_mutex_lock(mutex) != 0)
                return 1;
        // A plain decrement would leave 6, so the 0 expected below can come only from the reset
        // for a dead holder.
        pd.frame_buffers_in_use = 7;
        self.notify();
        ::raise(SIGKILL);
        return 2;
    });
    ASSERT_TRUE(victim.waitNotified(10000));
    // SIGKILL is 9, so the expected status is 137, which cannot be confused with the 1 and 2 the
    // child returns itself.
    ASSERT_EQ(victim.wait(), 128 + SIGKILL);

    area_->pd.codec_busy_bit = 1;
    send("10");
    // decoded_frames_av is the last word the daemon changes for a frame, so once it is 1 the other
    // two can be checked without waiting.
    ASSERT_TRUE(rdmtest::eventually([&] { return area_->pd.decoded_frames_av == 1; }, 5000))
        << "the daemon is stuck on codec_mutex_alloc";
    EXPECT_EQ(area_->pd.codec_busy_bit, 0u);
    EXPECT_EQ(area_->pd.frame_buffers_in_use, 0u) << "the dead holder's count is reset";

    // The victim also held session_mutex and pri_data_access_session, which a decoded frame does
    // not touch. A whole session, from request to end, is run to cover the client's side.
    ChildProcess next([](ChildProcess &) {
        rdm_handle *handle = rdm_register();
        uint32_t id = 99;
        if (!handle || rdm_session_request(handle, 800, 600, 32, 0, &id) != RDM_SESSION_GRANTED)
            return 1;
        return rdm_session_done(handle, id) == 0 ? 0 : 2;
    });
    EXPECT_EQ(next.wait(20000), 0) << next.output();
}

// A lock left held in the area by an earlier daemon's world (here one that
// cannot tell its holder died) does not survive a restart of the daemon.
TEST_F(RdmDaemon, AStartingDaemonMakesTheLocksAfresh)
{
    // The daemon must be gone before its mutex is overwritten below; the test's own mapping of the
    // area stays valid without it.
    stopDaemon();
    pthread_mutex_t *codec = &area_->pd.codec_mutex_alloc;
    // This mutex lacks the robust attribute, so the child's exit leaves it locked and later
    // lockers get no EOWNERDEAD. The trylock below confirms that state before the restart.
    ChildProcess holder([codec](ChildProcess &) {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
        pthread_mutex_init(codec, &attr);
        return pthread_mutex_lock(codec);
    });
    ASSERT_EQ(holder.wait(), 0);
    ASSERT_EQ(pthread_mutex_trylock(codec), EBUSY);

    // The stopped daemon left the flag at 1, and startDaemon would take that for the new one being
    // ready.
    world_.setReady(0);
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    send("11");
    EXPECT_TRUE(rdmtest::eventually([&] { return area_->pd.decoded_frames_av == 1; }, 5000))
        << "the daemon is stuck on the old codec_mutex_alloc";
}

// Engine 3's objects are usable (all eight engines are initialised): a
// waiter on its condition wakes for "03".
TEST_F(RdmDaemon, EngineDoneWakesThatEnginesWaiter)
{
    // Set before the child starts, so that it really has to wait.
    area_->pd.eng_2d_busy[3] = 1;
    ChildProcess waiter([](ChildProcess &self) {
        rdm_handle *handle = rdm_register();
        rdm_private_data &pd = handle->s->pd;
        pthread_mutex_lock(&pd.eng_2d_mutex[3]);
        // The child notifies while it holds the mutex. The daemon cannot clear the busy word until
        // pthread_cond_wait lets the mutex go, so "03" cannot slip in between the test of the word
        // and the wait.
        self.notify();
        while (pd.eng_2d_busy[3] != 0)
            pthread_cond_wait(&pd.eng_2d_done_event[3], &pd.eng_2d_mutex[3]);
        pthread_mutex_unlock(&pd.eng_2d_mutex[3]);
        return 0;
    });
    ASSERT_TRUE(waiter.waitNotified(10000));
    send("03");
    EXPECT_EQ(waiter.wait(10000), 0);
    EXPECT_EQ(area_->pd.eng_2d_busy[3], 0u);
}

TEST_F(RdmDaemon, DecodedFramesCountAndBlinkTheHeartbeat)
{
    area_->pd.frame_buffers_in_use = 1;
    area_->pd.codec_busy_bit = 1;
    send("10");
    settle();
    // settle's reset cleared the counts; count again from here.
    EXPECT_EQ(vosttest::readFile(kHeartbeat), "1");
    // One buffer against the 25 frames that follow: the first takes it to 0 and the others must
    // leave it there.
    area_->pd.frame_buffers_in_use = 1;
    send("11");
    send("1");
    send("2"); // one message in two writes
    // One message before the reset, "11", the split "12" and these 23 make 26. The heartbeat count
    // lives in the daemon's own state and survives the "99", while decoded_frames_av started again
    // and reaches 25.
    for (int i = 0; i < 23; i++)
        send("13");
    // 26 decoded-frame messages so far: the 26th wrote '0'.
    ASSERT_TRUE(rdmtest::eventually([&] { return area_->pd.decoded_frames_av == 25; }));
    EXPECT_EQ(vosttest::readFile(kHeartbeat), "0");
    EXPECT_EQ(area_->pd.frame_buffers_in_use, 0u) << "decremented once, then kept at 0";
    EXPECT_EQ(area_->pd.codec_busy_bit, 0u);
}

TEST_F(RdmDaemon, UnknownMessagesAreLoggedAndIgnored)
{
    // "42" has an unknown class; "08" has a valid class but an engine beyond 7.
    send("42");
    send("08");
    EXPECT_TRUE(world_.log().waitFor("Error - Unrecognised message from kernel driver: 42"));
    EXPECT_TRUE(world_.log().waitFor("Error - Unrecognised message from kernel driver: 08"));
    // An answer to this "99" shows that the daemon is still running and still reads the messages
    // in step.
    settle();
}

TEST_F(RdmDaemon, SessionAreaPrintShowsTheCountsAndResetsTheHighWaterMark)
{
    send("10");
    // The daemon has to be finished with the frame before the fields below are set by hand.
    ASSERT_TRUE(rdmtest::eventually([&] { return area_->pd.decoded_frames_av == 1; }));
    area_->pd.max_frame_buffers_in_use = 0x11;
    area_->pd.decoder_state = 12;
    area_->pd.blt_state = 10;
    // execl returns only when it fails, and its -1 then makes the exit status non-zero.
    ChildProcess first([](ChildProcess &) {
        return ::execl(SESSIONAREA_PRINT_PATH, "sessionarea_print", static_cast<char *>(nullptr));
    });
    ASSERT_EQ(first.wait(), 0);
    const std::string out = first.output();
    // The expected numbers use two bases: max_sessions 128 appears as hexadecimal 80 and the
    // high-water mark 0x11 as 11, while the display words, the state words and the count marked
    // (D) are decimal.
    for (const char *expected : {"SHARED dispUseSecondaryMode:57005\n", "SHARED dispNumMonitors:57005\n",
                                 "pd:1f000008\n", "*** SESSION ***", "pd:\t max_sessions:80\n",
                                 "pd:\t sessions[3] :0\n",
                                 "pd:\t max_frame_buffers_in_use :11 (WILL BE RESET NOW)\n",
                                 "pd:\t decoded_frames_av:1(D)\n",
                                 "pd:\t decoder state \t:12\t[unknown]\n",
                                 "pd:\t blt state\t\t:10\t[BLT_WAIT_4_2D_IS_BUSY]\n"})
        EXPECT_NE(out.find(expected), std::string::npos) << expected << " in\n" << out;
    EXPECT_NE(out.find("context:"), std::string::npos);
    // The tool cleared the mark in the shared area itself, which is why the change is visible
    // through this process's mapping.
    EXPECT_EQ(area_->pd.max_frame_buffers_in_use, 0u);
}

} // namespace
