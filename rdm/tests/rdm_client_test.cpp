/*
 * Runs display session clients in forked children and checks their exit codes, output, log lines
 * and the ready flag they leave. Tests either keep the daemon running to answer resets, or stop it
 * once it has made the area and then control the ready flag themselves. Where processes must act
 * in a fixed order, the children signal with notify() and wait for proceed(). Unlike a table of
 * separately allocated records, the session looked up here lies in the area itself, so another
 * process can read it.
 */
#include "standin_world.h"

#include "control.h"
#include "rdm.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

using rdmtest::ChildProcess;
using rdmtest::StandinWorld;

namespace {

// Child exit codes name the step that went wrong.
constexpr int kOk = 0, kRegister = 10, kRequest = 11, kSessionId = 12, kFind = 13, kRecord = 14, kDone = 15,
              kUnregister = 16, kProceed = 17, kLock = 18;

class rdm_client : public ::testing::Test {
protected:
    StandinWorld world_;
};

// The owner creates the session and stays alive while a second process reads it through its own
// registration; only then is the owner told to release it.
TEST_F(rdm_client, TwoProcessesShareADisplaySessionThroughTheArea)
{
    world_.startDaemon();
    ChildProcess owner([](ChildProcess &self) {
        rdm_handle *handle = rdm_register();
        if (!handle)
            return kRegister;
        // 77 is a value the grant has to overwrite; the one session has id 0.
        uint32_t id = 77;
        if (rdm_session_request(handle, 800, 600, 32, 0, &id) != RDM_SESSION_GRANTED)
            return kRequest;
        if (id != 0)
            return kSessionId;
        if (!rdm_find_session(handle, id))
            return kFind;
        // Written straight into the area, so that the viewer can check that fields outside the
        // session record are shared too.
        handle->s->dispUseSecondaryMode = 0;
        handle->s->dispNumMonitors = 1;
        self.notify();
        if (!self.waitProceed(20000))
            return kProceed;
        if (rdm_session_done(handle, id) != 0)
            return kDone;
        return rdm_unregister(handle) == 0 ? kOk : kUnregister;
    });
    // Without this wait the viewer could look before the session exists or while the area is being
    // reset.
    ASSERT_TRUE(owner.waitNotified(20000));

    ChildProcess viewer([](ChildProcess &) {
        rdm_handle *handle = rdm_register();
        if (!handle)
            return kRegister;
        rdm_check_shared(handle);
        const rdm_session *session = rdm_find_session(handle, 0);
        if (!session)
            return kFind;
        // Worked out before unregistering, because both session and handle->s point into the area.
        const bool asRequested = session->id == 0 && session->width == 800 && session->height == 600
                                 && session->bpp == 32 && session->private_data == RDM_AREA_ADDRESS + 8
                                 && handle->s->dispUseSecondaryMode == 0 && handle->s->dispNumMonitors == 1;
        rdm_unregister(handle);
        return asRequested ? kOk : kRecord;
    });
    EXPECT_EQ(viewer.wait(), kOk);
    EXPECT_EQ(viewer.output(), "") << "the ready flag was set, so nothing waits";

    owner.proceed();
    EXPECT_EQ(owner.wait(), kOk);
    EXPECT_EQ(world_.ready(), 0u) << "a release leaves the next request to wait for a fresh area";
    const auto cleanup = world_.log().waitFor("Setting session 0 inactive in ct_cleanup_session");
    ASSERT_TRUE(cleanup);
    // The severity, taken from the low three bits of the priority, is the level 6 of an
    // informational message.
    EXPECT_EQ(cleanup->priority & 7, 6);
}

// A second registration gets null and must not disturb the first, which is checked right
// afterwards. After unregistering, the process may register again.
TEST_F(rdm_client, RegistrationIsOncePerProcess)
{
    world_.startDaemon();
    ChildProcess child([](ChildProcess &) {
        rdm_handle *first = rdm_register();
        if (!first)
            return kRegister;
        if (rdm_register() != nullptr)
            return kRegister + 100;
        if (rdm_check_shared(first) != 0 || first->s->pd.signature2 != RDM_SIGNATURE2)
            return kRecord;
        if (rdm_unregister(first) != 0)
            return kUnregister;
        rdm_handle *again = rdm_register();
        if (!again)
            return kRegister + 101;
        rdm_unregister(again);
        // Unregistering twice still returns 0; only the log line checked below tells it from a
        // real one.
        return rdm_unregister(again) == 0 ? kOk : kUnregister;
    });
    EXPECT_EQ(child.wait(), kOk);
    const auto refused = world_.log().waitFor("Already registered");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->priority & 7, 3);
    EXPECT_TRUE(world_.log().waitFor("Can't unregister - not registered"));
}

TEST_F(rdm_client, SessionMutexHeldByAnotherProcessGivesResult3AfterItsTimeout)
{
    // The daemon makes the area once and leaves; the test answers "99" by
    // setting the ready flag, so nothing re-initialises the held lock.
    world_.startDaemon();
    ASSERT_EQ(world_.stopDaemon(), 0);
    // Holds the session mutex from another process until told to proceed. Its 60 seconds outlast
    // the requester's 30-second limit, so the lock is not given up early.
    ChildProcess holder([](ChildProcess &self) {
        rdm_handle *handle = rdm_register();
        if (!handle || ct_wait_mutex(&handle->s->pd.session_mutex, 0) != 0)
            return kLock;
        self.notify();
        self.waitProceed(60000);
        return kOk;
    });
    ASSERT_TRUE(holder.waitNotified(10000));

    ChildProcess requester([](ChildProcess &) {
        rdm_handle *handle = rdm_register();
        uint32_t id = 77;
        const int result = rdm_session_request(handle, 800, 600, 32, 0, &id);
        // The result itself becomes the exit code, so the parent can compare it; an id other than
        // 77 would mean that a failed request had written to the caller's variable.
        return result == RDM_SESSION_MUTEX_TIMEOUT && id == 77 ? result : kSessionId;
    });
    // The requester clears the flag before it waits for it. Setting it before that moment would be
    // undone, and the requester would go on waiting for an answer.
    ASSERT_TRUE(rdmtest::eventually([&] { return world_.ready() == 0; }));
    // Timing starts when the flag is set, so it covers the wait for the mutex and not the wait for
    // the daemon. The 10-second timeout is given a little slack below and more above for a busy
    // machine.
    const auto started = std::chrono::steady_clock::now();
    world_.setReady(1);

    EXPECT_EQ(requester.wait(30000), RDM_SESSION_MUTEX_TIMEOUT);
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited.count(), 9.9);
    EXPECT_LT(waited.count(), 15.0);
    // The second message ends in a newline of its own and the echo adds another, hence the blank
    // line at the end.
    EXPECT_EQ(requester.output(),
              "SESSION: handle_IOCTL_CTMDRV_SESSION_REQUEST error timeout locking session mutex\n"
              "SESSION: Session failed - freeing resources\n\n")
        << "errors are echoed on standard output";
    EXPECT_TRUE(world_.log().waitFor("handle_IOCTL_CTMDRV_SESSION_REQUEST error timeout locking session mutex"));
    EXPECT_TRUE(world_.log().waitFor("Session failed - freeing resources\n"));
    holder.proceed();
    EXPECT_EQ(holder.wait(), kOk);
}

// With the daemon stopped, the request must report that it is waiting, at severity 4 (a warning),
// and must finish as soon as the flag is set.
TEST_F(rdm_client, RequestWithoutDaemonWaitsForTheReadyFlagAndSaysSo)
{
    world_.startDaemon();
    ASSERT_EQ(world_.stopDaemon(), 0);
    ChildProcess requester([](ChildProcess &) {
        rdm_handle *handle = rdm_register();
        uint32_t id = 77;
        if (rdm_session_request(handle, 1280, 1024, 32, 0, &id) != RDM_SESSION_GRANTED)
            return kRequest;
        const rdm_session *session = rdm_find_session(handle, id);
        return session && session->width == 1280 && session->height == 1024 ? kOk : kRecord;
    });
    const auto waiting = world_.log().waitFor("for the display session daemon to reset the shared area", 9000);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->priority & 7, 4);
    // Still 0 after the warning: the requester has cleared the flag and nobody has answered, so
    // the grant that follows is due to the setReady(1) below.
    EXPECT_EQ(world_.ready(), 0u);
    world_.setReady(1);
    EXPECT_EQ(requester.wait(10000), kOk);
}

// The release leaves the ready flag cleared, so the second request succeeds only if it gets the
// daemon to set it again.
TEST_F(rdm_client, ReleaseThenNewRequestAsksForAFreshAreaAgain)
{
    world_.startDaemon();
    ChildProcess child([](ChildProcess &) {
        rdm_handle *handle = rdm_register();
        uint32_t id = 77;
        if (rdm_session_request(handle, 800, 600, 32, 0, &id) != RDM_SESSION_GRANTED)
            return kRequest;
        if (rdm_session_done(handle, id) != 0)
            return kDone;
        // Size and depth all differ from the first request, so values left over from it would be
        // caught as kRecord.
        if (rdm_session_request(handle, 1920, 1080, 16, 0, &id) != RDM_SESSION_GRANTED)
            return kRequest + 100;
        const rdm_session *session = rdm_find_session(handle, id);
        if (!session || session->width != 1920 || session->height != 1080 || session->bpp != 16)
            return kRecord;
        if (rdm_session_done(handle, id) != 0)
            return kDone + 100;
        return rdm_unregister(handle) == 0 ? kOk : kUnregister;
    });
    EXPECT_EQ(child.wait(), kOk);
    EXPECT_TRUE(world_.log().waitFor("sessiond_standin: display session area reset"));
    EXPECT_TRUE(world_.log().waitFor("sessiond_standin: display session area reset"))
        << "each request asks the daemon for a fresh area";
}

// Another client's release may clear the ready flag between the daemon's
// answer to a request and the requester's look at it; the requester must
// still get its session. Every client must finish its cycles in time.
TEST_F(rdm_client, ClientsRequestingAndReleasingAtOnceAllGetTheirSessions)
{
    struct Load {
        int processes;
        int cycles;
    };
    // 4 x 50 and 2 x 200 make 600 request and release cycles: first more clients at once, then
    // longer runs with two.
    const Load loads[] = {{4, 50}, {2, 200}};
    world_.startDaemon();
    // Thousands of log lines: read them as they come, or every writer blocks.
    std::atomic<bool> draining{true};
    // Reads with a short timeout, so the thread sees draining turn false even when no more lines
    // come.
    std::thread drain([&] {
        while (draining)
            world_.log().next(50);
    });
    for (const Load &load : loads) {
        SCOPED_TRACE(testing::Message() << load.processes << " processes x " << load.cycles << " cycles");
        std::vector<std::unique_ptr<ChildProcess>> clients;
        // All clients of a load are forked before the first is waited for, so that their cycles
        // overlap.
        for (int p = 0; p < load.processes; p++) {
            clients.push_back(std::make_unique<ChildProcess>([cycles = load.cycles](ChildProcess &) {
                // Each request announces its "99" on standard error.
                std::freopen("/dev/null", "w", stderr);
                rdm_handle *handle = rdm_register();
                if (!handle)
                    return kRegister;
                for (int cycle = 0; cycle < cycles; cycle++) {
                    uint32_t id = 77;
                    // Every grant must give id 0, also while other clients request and release the
                    // same single session.
                    if (rdm_session_request(handle, 800, 600, 32, 0, &id) != RDM_SESSION_GRANTED || id != 0)
                        return kRequest;
                    if (rdm_session_done(handle, id) != 0)
                        return kDone;
                }
                return rdm_unregister(handle) == 0 ? kOk : kUnregister;
            }));
        }
        // One deadline for the whole load: each client gets what is left of the 60 seconds, not 60
        // seconds of its own.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (auto &client : clients) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // Clamped to 0 once the deadline has passed. wait() still checks once before giving
            // up, so a client that has already ended reports its real status and one still running
            // is killed and gives -1.
            EXPECT_EQ(client->wait(std::max(0, static_cast<int>(left.count()))), kOk)
                << "-1: still waiting for the ready flag after 60 s";
        }
    }
    // Cleared before the join, which would otherwise not return.
    draining = false;
    drain.join();
}

// The refusal must come before the request clears the ready flag: the flag is still 1 afterwards
// and the caller's id is still 77.
TEST_F(rdm_client, RequestWithAnUnknownFlagIsRefusedWithoutTouchingTheArea)
{
    world_.startDaemon();
    ChildProcess child([](ChildProcess &) {
        rdm_handle *handle = rdm_register();
        uint32_t id = 77;
        const int result = rdm_session_request(handle, 800, 600, 32, 1, &id);
        return result == RDM_SESSION_FAILED && id == 77 ? kOk : kRequest;
    });
    EXPECT_EQ(child.wait(), kOk);
    EXPECT_EQ(world_.ready(), 1u);
    EXPECT_TRUE(world_.log().waitFor("Session request refused: unknown flag 1"));
}

TEST_F(rdm_client, FindSessionAnswersAtOnceWhenTheAreaIsReady)
{
    world_.startDaemon();
    ChildProcess child([](ChildProcess &) {
        rdm_handle *handle = rdm_register();
        const auto start = std::chrono::steady_clock::now();
        const rdm_session *session = rdm_find_session(handle, 0);
        const bool quick = std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500);
        // The lookup returns the address of the record inside the area, even though no session was
        // requested. The 500 ms bound and the empty output together show that it did not go
        // through a wait for the flag.
        return session == &handle->s->pd.session && quick ? kOk : kFind;
    });
    EXPECT_EQ(child.wait(), kOk);
    EXPECT_EQ(child.output(), "");
}

TEST_F(rdm_client, FindSessionGivesUpAfterSixAttemptsWithoutTheDaemon)
{
    world_.startDaemon();
    ASSERT_EQ(world_.stopDaemon(), 0);
    // Stopping the daemon leaves the area in place and marked as ready, so the flag has to be
    // cleared by hand to make the lookup wait.
    world_.setReady(0);
    ChildProcess child([](ChildProcess &) {
        rdm_handle *handle = rdm_register();
        return rdm_find_session(handle, 0) == nullptr ? kOk : kFind;
    });
    EXPECT_EQ(child.wait(15000), kOk);
    // The messages carry no newline, so six attempts appear as one unbroken string.
    std::string expected;
    for (int attempt = 0; attempt < 6; attempt++)
        expected += "Waiting for rdm_main to initialise SHMEM area...";
    EXPECT_EQ(child.output(), expected);
}

// Three processes in a fixed order: one holds the lock, the second registers and unregisters, the
// third checks that the lock is still taken. The holder is released last, so its own unlock is the
// final proof.
TEST_F(rdm_client, UnregisteringNeverReleasesAnotherProcessesLock)
{
    world_.startDaemon();
    ChildProcess holder([](ChildProcess &self) {
        rdm_register();
        if (pthread_mutex_lock(&driver_globals->pri_data_access_session) != 0)
            return kLock;
        self.notify();
        if (!self.waitProceed(20000))
            return kProceed;
        // Still ours: releasing it succeeds only for its holder.
        return pthread_mutex_unlock(&driver_globals->pri_data_access_session) == 0 ? kOk : kLock + 100;
    });
    ASSERT_TRUE(holder.waitNotified(10000));

    ChildProcess leaver([](ChildProcess &) { return rdm_unregister(rdm_register()) == 0 ? kOk : kUnregister; });
    // Must have ended before the prober starts, or the probe could run ahead of the unregistering
    // it is meant to check.
    EXPECT_EQ(leaver.wait(), kOk);
    ChildProcess prober([](ChildProcess &) {
        rdm_register();
        // trylock returns at once: EBUSY means that the lock is still held, while 0 would mean
        // that the leaver had let it go.
        return pthread_mutex_trylock(&driver_globals->pri_data_access_session) == EBUSY ? kOk : kLock;
    });
    EXPECT_EQ(prober.wait(), kOk);
    holder.proceed();
    EXPECT_EQ(holder.wait(), kOk);
}

} // namespace
