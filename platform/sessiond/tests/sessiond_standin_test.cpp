#include "standin_world.h"

#include "control.h"
#include "rdm.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

using rdmtest::ChildProcess;
using rdmtest::StandinWorld;

namespace {

class sessiond_standin : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(world_.startDaemon()); }

    // Each piece is written separately, as a client might.
    void writeRing(std::initializer_list<const char *> pieces)
    {
        const int fd = ::open(RDM_EVRING_DEVICE, O_WRONLY);
        ASSERT_GE(fd, 0);
        for (const char *piece : pieces)
            ASSERT_EQ(::write(fd, piece, std::strlen(piece)), static_cast<ssize_t>(std::strlen(piece)));
        ::close(fd);
    }

    // Whether any line already sent to the log holds `text`: what a process
    // that has ended logged is all there.
    bool logged(const std::string &text)
    {
        bool found = false;
        while (auto line = world_.log().next(0))
            found = found || line->message.find(text) != std::string::npos;
        return found;
    }

    StandinWorld world_;
};

// Taken over at once, or only after the session lock's 10-second wait: the
// outcome is the same, only the time tells them apart. So these windows stay
// at half that wait, which a loaded machine's scheduling does not reach and
// the lock wait always passes.
constexpr auto kAtOnce = std::chrono::seconds(5);
constexpr int kAtOnceMs = 5000;

TEST_F(sessiond_standin, ResetKeepsTheSessionRecordAndRenewsEverythingElse)
{
    rdm_shared_area *area = world_.area();
    ASSERT_NE(area, nullptr);
    area->pd.session.width = 1280;
    area->pd.session.bpp = 32;
    area->pd.signature1 = 0;
    area->pd.max_sessions = 9;
    area->pd.codec_busy_bit = 3;
    area->pd.frame_buffers_in_use = 4;
    area->dispNumMonitors = 1;
    world_.setReady(0);

    writeRing({"9", "9"});
    ASSERT_TRUE(rdmtest::eventually([&] { return world_.ready() == 1; }));
    EXPECT_EQ(area->pd.session.width, 1280);
    EXPECT_EQ(area->pd.session.bpp, 32);
    EXPECT_EQ(area->pd.signature1, RDM_SIGNATURE1);
    EXPECT_EQ(area->pd.signature2, RDM_SIGNATURE2);
    EXPECT_EQ(area->pd.max_sessions, 1u);
    EXPECT_EQ(area->pd.codec_busy_bit, 0u);
    EXPECT_EQ(area->pd.frame_buffers_in_use, 0u);
    EXPECT_EQ(area->pd.decoder_state, 1u);
    EXPECT_EQ(area->pd.blt_state, 1u);
    EXPECT_EQ(area->dispUseSecondaryMode, 0xDEADu);
    EXPECT_EQ(area->dispNumMonitors, 0xDEADu);
    EXPECT_TRUE(world_.log().waitFor("sessiond_standin: display session area reset"));
}

TEST_F(sessiond_standin, ResetAreaLocksAndConditionsWorkAcrossProcesses)
{
    ChildProcess holder([](ChildProcess &self) {
        rdm_handle *handle = rdm_register();
        rdm_private_data &pd = handle->s->pd;
        for (pthread_mutex_t *mutex : {&pd.eng_2d_mutex[7], &pd.session_mutex, &pd.decoded_frames_av_mutex})
            if (pthread_mutex_lock(mutex) != 0)
                return 1;
        self.notify();
        self.waitProceed(20000);
        return 0;
    });
    ASSERT_TRUE(holder.waitNotified(10000));
    ChildProcess other([](ChildProcess &) {
        rdm_handle *handle = rdm_register();
        rdm_private_data &pd = handle->s->pd;
        for (pthread_mutex_t *mutex : {&pd.eng_2d_mutex[7], &pd.session_mutex, &pd.decoded_frames_av_mutex})
            if (pthread_mutex_trylock(mutex) != EBUSY)
                return 2;
        if (pthread_mutex_trylock(&pd.codec_mutex_alloc) != 0
            || pthread_cond_broadcast(&pd.codec_event_alloc) != 0
            || pthread_mutex_unlock(&pd.codec_mutex_alloc) != 0)
            return 3;
        if (pthread_mutex_unlock(&handle->s->driver_globals.pri_data_access_session) != EPERM)
            return 4;
        return 0;
    });
    EXPECT_EQ(other.wait(), 0);
    holder.proceed();
    EXPECT_EQ(holder.wait(), 0);
}

// A client killed inside a session request leaves session_mutex held: the
// reset and the next client take it over at once instead of waiting for it.
TEST_F(sessiond_standin, AClientKilledHoldingTheSessionLockHoldsUpNobody)
{
    ChildProcess victim([](ChildProcess &self) {
        rdm_handle *handle = rdm_register();
        if (pthread_mutex_lock(&handle->s->pd.session_mutex) != 0)
            return 1;
        self.notify();
        ::raise(SIGKILL);
        return 2;
    });
    ASSERT_TRUE(victim.waitNotified(10000));
    ASSERT_EQ(victim.wait(), 128 + SIGKILL);

    const auto start = std::chrono::steady_clock::now();
    world_.setReady(0);
    writeRing({"99"});
    ASSERT_TRUE(rdmtest::eventually([&] { return world_.ready() == 1; }, 15000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, kAtOnce);
    ChildProcess next([](ChildProcess &) {
        rdm_handle *handle = rdm_register();
        uint32_t id = 9;
        return handle && rdm_session_request(handle, 800, 600, 32, 0, &id) == RDM_SESSION_GRANTED ? 0 : 1;
    });
    EXPECT_EQ(next.wait(kAtOnceMs), 0) << next.output();
    // A client that had to wait the lock out says so before it goes on.
    EXPECT_FALSE(logged("timeout locking session mutex"));
}

// What an earlier daemon left in the area (here a lock that cannot tell its
// holder died, held by a process that is gone) does not hold up a new one.
TEST_F(sessiond_standin, AStartingDaemonMakesTheLocksAfresh)
{
    ASSERT_EQ(world_.stopDaemon(), 0);
    pthread_mutex_t *session = &world_.area()->pd.session_mutex;
    ChildProcess holder([session](ChildProcess &) {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
        pthread_mutex_init(session, &attr);
        return pthread_mutex_lock(session);
    });
    ASSERT_EQ(holder.wait(), 0);

    const auto start = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(world_.startDaemon());
    EXPECT_LT(std::chrono::steady_clock::now() - start, kAtOnce);
    EXPECT_EQ(pthread_mutex_trylock(session), 0);
    EXPECT_EQ(pthread_mutex_unlock(session), 0);
}

TEST_F(sessiond_standin, OtherRingMessagesAreReadAndIgnored)
{
    world_.setReady(0);
    writeRing({"10", "00"});
    const auto ignored = world_.log().waitFor("sessiond_standin: ignoring message 10");
    ASSERT_TRUE(ignored);
    EXPECT_EQ(ignored->priority & 7, 7);
    EXPECT_TRUE(world_.log().waitFor("sessiond_standin: ignoring message 00"));
    EXPECT_EQ(world_.ready(), 0u);
}

TEST_F(sessiond_standin, TermStopsItAndTheAreaStays)
{
    EXPECT_EQ(world_.stopDaemon(), 0);
    EXPECT_TRUE(world_.log().waitFor("sessiond_standin: stopped"));
    const int id = ::shmget(::ftok(RDM_KEY_FILE, RDM_KEY_ID), 0, 0);
    ASSERT_GE(id, 0) << "the area outlives the daemon";
    EXPECT_EQ(world_.area()->pd.signature2, RDM_SIGNATURE2);
}

TEST_F(sessiond_standin, FailsWithoutTheRingDevice)
{
    ASSERT_EQ(world_.stopDaemon(), 0);
    ASSERT_EQ(::unlink(RDM_EVRING_DEVICE), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(SESSIOND_STANDIN_PATH, "sessiond_standin", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const auto failed = world_.log().waitFor("sessiond_standin: cannot open /dev/evring: No such file or directory");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->priority & 7, 3);
}

} // namespace
