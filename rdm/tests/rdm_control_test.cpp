/*
 * Checks the control helpers: rounding, allocation, mutex waits, the driver globals, the resource
 * records and the log calls. Most tests call a helper directly and look at its result or at the
 * memory it filled. The log tests use a fixture that binds a private /dev/log before the test body
 * runs, then read back the datagrams in the order the helpers sent them. The mutex and driver
 * globals tests rely on error-checking locks, which report misuse as an error number instead of
 * hanging the test.
 */
#include "syslog_sink.h"

#include "control.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <malloc.h>
#include <thread>

namespace {

// One value with both of its roundings to a multiple of 2^shift. For 5 and shift 3 the multiple is
// 8, so up is 8 and down is 0; an exact multiple such as 8 stays put both ways. Shift 0 changes
// nothing. Shifts of 32 and 40, which a plain 32-bit shift in C++ leaves undefined, must give 0 in
// both directions.
struct AlignCase {
    uint32_t value;
    unsigned shift;
    uint32_t up;
    uint32_t down;
};

void PrintTo(const AlignCase &c, std::ostream *os) { *os << c.value << " shift " << c.shift; }

class rdm_control_align : public ::testing::TestWithParam<AlignCase> {};

TEST_P(rdm_control_align, RoundsToAPowerOfTwo)
{
    EXPECT_EQ(ct_align(GetParam().value, GetParam().shift), GetParam().up);
    EXPECT_EQ(ct_align_down(GetParam().value, GetParam().shift), GetParam().down);
}

INSTANTIATE_TEST_SUITE_P(rdm, rdm_control_align, ::testing::Values(
    AlignCase{5, 3, 8, 0},
    AlignCase{8, 3, 8, 8},
    AlignCase{15, 3, 16, 8},
    AlignCase{7, 0, 7, 7},
    AlignCase{0x80000001u, 31, 0u, 0x80000000u}, // rounding up past 2^32 wraps
    AlignCase{0x12345678u, 31, 0x80000000u, 0u},
    AlignCase{0xFFFFFFFFu, 32, 0u, 0u},
    AlignCase{12345u, 40, 0u, 0u}));

TEST(rdm_control, AllocationGivesAtLeastOneByte)
{
    // Zero and negative sizes must still yield a real block, so callers can take a null result to
    // mean failure alone.
    for (int size : {0, -1, -4096, 1, 100}) {
        void *p = ct_malloc(size);
        ASSERT_NE(p, nullptr) << size;
        EXPECT_GE(malloc_usable_size(p), static_cast<size_t>(size > 0 ? size : 1));
        ct_free(p);
        void *np = ct_malloc_np(size);
        ASSERT_NE(np, nullptr) << size;
        ct_free(np);
    }
    ct_free(nullptr);
}

TEST(rdm_control, WaitMutexResults)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // With the error-checking type, a second lock by the owner returns EDEADLK. A default mutex
    // would block there for ever.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_t mutex;
    pthread_mutex_init(&mutex, &attr);

    EXPECT_EQ(ct_wait_mutex(&mutex, 0), 0);
    EXPECT_EQ(ct_wait_mutex(&mutex, 0), EDEADLK) << "plain lock gives the error number";
    EXPECT_EQ(ct_wait_mutex(&mutex, 50), -2) << "any error but the timeout";

    int result = 0;
    std::chrono::duration<double> waited{};
    // The wait has to run on a second thread: this one owns the mutex and would get the ownership
    // error instead of a timeout. The join makes result and waited readable here without a lock of
    // their own.
    std::thread other([&] {
        const auto start = std::chrono::steady_clock::now();
        // 1500 ms is one whole second plus 500 ms, so dropping either part would end the wait
        // before the 1.5 second lower bound.
        result = ct_wait_mutex(&mutex, 1500);
        waited = std::chrono::steady_clock::now() - start;
    });
    other.join();
    EXPECT_EQ(result, -1);
    EXPECT_GE(waited.count(), 1.5) << "the deadline carries the milliseconds into seconds";
    EXPECT_LT(waited.count(), 3.0);

    pthread_mutex_unlock(&mutex);
    // The taker unlocks the mutex itself, because an error-checking mutex can be released only by
    // the thread that holds it, and it must be free again before it is destroyed.
    std::thread taker([&] { result = ct_wait_mutex(&mutex, 1000); pthread_mutex_unlock(&mutex); });
    taker.join();
    EXPECT_EQ(result, 0);
    pthread_mutex_destroy(&mutex);
    pthread_mutexattr_destroy(&attr);
}

TEST(rdm_control, DriverGlobalsLocksAreProcessSharedAndErrorChecking)
{
    rdm_driver_globals block;
    // The junk fill means that initialisation cannot lean on memory that happens to be zero.
    std::memset(&block, 0xA5, sizeof block);
    ct_driver_global_init(&block);
    EXPECT_EQ(driver_globals, &block);
    for (pthread_mutex_t *mutex : {&block.mutex, &block.pri_data_access_session}) {
        EXPECT_EQ(pthread_mutex_unlock(mutex), EPERM) << "releasing an unheld lock has no effect";
        EXPECT_EQ(pthread_mutex_lock(mutex), 0);
    }
    ct_driver_global_release();
    // The locks were taken by this same thread, and trylock on a mutex still held gives EBUSY even
    // to its owner, so 0 proves the release. Each success takes the lock again, which is why a
    // second release follows.
    for (pthread_mutex_t *mutex : {&block.mutex, &block.pri_data_access_session})
        EXPECT_EQ(pthread_mutex_trylock(mutex), 0) << "released by ct_driver_global_release";
    ct_driver_global_release();
    EXPECT_EQ(ct_driver_global_register(nullptr), nullptr);
}

TEST(rdm_control, ResourceRecordsCopyTheirWordsAndZeroTheRest)
{
    ct_dec_resources src;
    // A source without a single zero byte shows the difference between fields that are copied and
    // fields that are cleared: the reserved words hold 0x5A5A5A5A in the source and must be 0 in
    // the new record.
    std::memset(&src, 0x5A, sizeof src);
    ct_dec_resources *dec = ct_dec_resources_create(&src);
    ASSERT_NE(dec, nullptr);
    EXPECT_EQ(std::memcmp(dec, &src, 36), 0);
    EXPECT_EQ(dec->reserved[0], 0u);
    EXPECT_EQ(dec->reserved[1], 0u);
    ct_dec_resources_release(dec);
    ct_dec_resources_release(nullptr);

    ct_get_resolutions_resources res;
    std::memset(&res, 0x5A, sizeof res);
    ct_get_resolutions_resources *copy = ct_get_resolutions_resources_create(&res);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::memcmp(copy->pairs, res.pairs, sizeof res.pairs), 0);
    EXPECT_EQ(copy->zero[0] | copy->zero[1] | copy->kmap, 0u);
    ct_get_resolutions_resources_release(copy);
    ct_get_resolutions_resources_release(nullptr);
    EXPECT_EQ(ct_lock_down_and_return_kmap(), 0u);
}

class rdm_control_log : public ::testing::Test {
protected:
    rdmtest::SyslogSink sink_;
};

TEST_F(rdm_control_log, HexDumpOfTwentyBytesGivesTwoLines)
{
    // Sixteen bytes fill the first line and four go to the second, whose offset 0010 is 16 in
    // hexadecimal. The bytes 0x7F, 0x01 and 0xFF show as dots in the text column, while the space
    // stays a space. The twelve absent bytes are padded with three blanks each, so the text column
    // lines up.
    const unsigned char data[20] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J',
                                    'K', 'L', 'M', 'N', 'O', 0x7F, 0x01, 'x', ' ', 0xFF};
    ct_hex_dump(nullptr, data, sizeof data);
    const auto first = sink_.next();
    const auto second = sink_.next();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->priority & 7, 6);
    EXPECT_EQ(first->message, "SESSION: ctmdrv info: 0000 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 7f "
                              "ABCDEFGHIJKLMNO.\n\n");
    EXPECT_EQ(second->message, "SESSION: ctmdrv info: 0010 01 78 20 ff " + std::string(12 * 3, ' ')
                                   + ".x .\n\n");
    EXPECT_FALSE(sink_.next(200)) << "nothing more";
}

TEST_F(rdm_control_log, EmptyHexDumpLogsNothing)
{
    ct_hex_dump(nullptr, "", 0);
    EXPECT_FALSE(sink_.next(200));
}

TEST_F(rdm_control_log, LogLinesKeepAtMost255Characters)
{
    // The limit applies to the formatted text alone: 400 characters are cut to 255, and the prefix
    // and the closing newline are added outside that count.
    const std::string longText(400, 'y');
    EXPECT_EQ(ct_log_info(nullptr, "%s", longText.c_str()), 0);
    EXPECT_EQ(ct_log_error(nullptr, "code %d", 7), 0);
    const auto info = sink_.next();
    const auto error = sink_.next();
    ASSERT_TRUE(info && error);
    EXPECT_EQ(info->priority & 7, 6);
    EXPECT_EQ(info->message, "SESSION: ctmdrv info: " + std::string(255, 'y') + "\n");
    EXPECT_EQ(error->priority & 7, 3);
    EXPECT_EQ(error->message, "SESSION: ctmdrv error: code 7\n");
}

} // namespace
