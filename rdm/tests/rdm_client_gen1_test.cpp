// The first generation's session table. Its daemon is not part of this
// build, so the fixture makes the area ready the way that daemon does and
// answers each "99" on the ring by setting the ready flag again.
#include "session_world.h"

#include "control.h"
#include "rdm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

using rdmtest::ChildProcess;
using rdmtest::SessionWorld;

namespace {

// Exit codes of the child bodies, one per step that can fail. Adding 100 marks the second use of a
// step, so 112 is a wrong id after the release; the sums stay below 120, which notify() uses for
// its own failure.
constexpr int kOk = 0, kRegister = 10, kRequest = 11, kSessionId = 12, kFind = 13, kRecord = 14, kDone = 15,
              kTooMany = 16;

// Builds a ready area for each test and plays the daemon's part from a thread. The area must exist
// before the fields are filled in, and the thread starts last because it uses both the ring and
// the area.
class rdm_client_gen1 : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Registration happens in a child, so the test process does not register itself; the area
        // it made is still there after that child has ended.
        ChildProcess creator([](ChildProcess &) { return rdm_register() ? kOk : kRegister; });
        ASSERT_EQ(creator.wait(), kOk);
        rdm_shared_area *area = world_.area();
        ASSERT_NE(area, nullptr);
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        // The children lock this mutex from processes of their own, which a mutex with default
        // attributes does not support.
        pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
        pthread_mutex_init(&area->pd.session_mutex, &attr);
        pthread_mutexattr_destroy(&attr);
        ct_driver_global_init(&area->driver_globals);
        area->pd.max_sessions = RDM_MAX_SESSIONS;
        area->pd.signature1 = RDM_SIGNATURE1;
        area->pd.signature2 = RDM_SIGNATURE2;
        world_.setReady(1);
        ring_ = ::open(RDM_EVRING_DEVICE, O_RDWR | O_NONBLOCK);
        ASSERT_GE(ring_, 0);
        answerer_ = std::thread([this] { answerRing(); });
    }

    void TearDown() override
    {
        // The thread must have ended before the ring it polls is closed; its 20 ms poll timeout
        // lets it notice the stop soon. TearDown also runs after a failed assertion in SetUp,
        // hence the tests for a thread and a descriptor that may not exist.
        stop_ = true;
        if (answerer_.joinable())
            answerer_.join();
        if (ring_ >= 0)
            ::close(ring_);
    }

    void answerRing()
    {
        while (!stop_) {
            pollfd p{ring_, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1)
                continue;
            char message[2];
            // Only a whole "99" counts. With answer_ off the message is still read from the ring
            // but gets no reply, as if the daemon were absent.
            if (::read(ring_, message, 2) == 2 && message[0] == '9' && message[1] == '9' && answer_)
                world_.setReady(1);
        }
    }

    SessionWorld world_;
    int ring_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> answer_{true};
    std::thread answerer_;
};

// Fills the table with ids 0 to 127, has one more request refused, then frees slot 5 in the middle
// and expects the next request to get it back.
TEST_F(rdm_client_gen1, SessionsTakeTheLowestFreeSlotAndThe129thIsRefused)
{
    ChildProcess child([](ChildProcess &) {
        rdm_handle *handle = rdm_register();
        if (!handle)
            return kRegister;
        uint32_t id = 0;
        for (uint32_t expected = 0; expected < RDM_MAX_SESSIONS; expected++) {
            if (rdm_session_request(handle, 800, 600, 32, 0, &id) != RDM_SESSION_GRANTED)
                return kRequest;
            if (id != expected)
                return kSessionId;
            const rdm_session *session = rdm_find_session(handle, id);
            // The record must carry the requested values, private_data must point 8 bytes into the
            // area, where the private data begins, and the table word must be the very address
            // that the lookup returned.
            if (!session || session->id != static_cast<int32_t>(id) || session->width != 800
                || session->height != 600 || session->bpp != 32
                || session->private_data != RDM_AREA_ADDRESS + 8
                || handle->s->pd.sessions[id] != static_cast<uint32_t>(reinterpret_cast<uintptr_t>(session)))
                return kRecord;
        }
        // 999 is no valid id, so finding it unchanged shows that a refused request leaves the
        // caller's variable alone.
        id = 999;
        if (rdm_session_request(handle, 800, 600, 32, 0, &id) != RDM_SESSION_FAILED || id != 999)
            return kTooMany;
        if (rdm_session_done(handle, 5) != 0 || handle->s->pd.sessions[5] != 0)
            return kDone;
        if (rdm_session_request(handle, 640, 480, 16, 0, &id) != RDM_SESSION_GRANTED || id != 5)
            return kSessionId + 100;
        // The new size and depth show that the reused slot does not still answer with the released
        // 800 x 600 record.
        const rdm_session *reused = rdm_find_session(handle, 5);
        return reused && reused->width == 640 && reused->bpp == 16 ? kOk : kRecord + 100;
    });
    // The child makes 131 round trips over the ring: 128 grants, one refusal, one release and one
    // more request.
    EXPECT_EQ(child.wait(60000), kOk);
    const std::string &out = child.output();
    // Only the end is compared, since the number of waiting messages before it depends on how soon
    // the flag comes back.
    EXPECT_TRUE(out.size() >= 7 && out.compare(out.size() - 7, 7, "...done") == 0) << out;
    const auto refused = world_.log().waitFor("error too many sessions");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message, "handle_IOCTL_CTMDRV_SESSION_REQUEST error too many sessions")
        << "the first generation logs without the session prefix";
    EXPECT_TRUE(world_.log().waitFor("Session failed - freeing resources\n"));
    EXPECT_TRUE(world_.log().waitFor("Setting session 5 inactive in ct_cleanup_session"));
}

TEST_F(rdm_client_gen1, FindSessionRefusesBadAndInactiveIds)
{
    ChildProcess child([](ChildProcess &) {
        rdm_handle *handle = rdm_register();
        // 128 is one past the last slot and 3 is in range but empty. && evaluates them in that
        // order, which fixes the order of the two log lines read below; the first shows the
        // numbers in hexadecimal, 128 as 80.
        return !rdm_find_session(handle, 128) && !rdm_find_session(handle, 3) ? kOk : kFind;
    });
    EXPECT_EQ(child.wait(), kOk);
    const auto bad = world_.log().next();
    const auto inactive = world_.log().next();
    ASSERT_TRUE(bad && inactive);
    EXPECT_EQ(bad->message, "bad session_id: max=80 actual=80");
    EXPECT_EQ(inactive->message, "inactive session_id");
}

TEST_F(rdm_client_gen1, ReleaseWithoutDaemonGivesUpAfterFiveSeconds)
{
    // Set before the fork, so neither the request nor the release gets an answer. The request goes
    // on after 5 seconds and the release gives up after 5 more, about 10 in all against the limit
    // of 15.
    answer_ = false;
    ChildProcess child([](ChildProcess &) {
        rdm_handle *handle = rdm_register();
        uint32_t id = 0;
        if (rdm_session_request(handle, 800, 600, 32, 0, &id) != RDM_SESSION_GRANTED)
            return kRequest;
        return rdm_session_done(handle, id) == 1 ? kOk : kDone;
    });
    EXPECT_EQ(child.wait(15000), kOk);
    std::string expected;
    for (int attempt = 0; attempt < 5; attempt++)
        expected += "Waiting for rdm_main to reinitialise SHMEM area...";
    EXPECT_EQ(child.output(), expected + "ERROR: rdm_main did not reinitialise SHMEM");
    const auto error = world_.log().waitFor("ERROR: rdm_main did not reinitialise SHMEM");
    ASSERT_TRUE(error);
    // The low three bits of a syslog priority are the severity; 3 is an error.
    EXPECT_EQ(error->priority & 7, 3);
}

} // namespace
