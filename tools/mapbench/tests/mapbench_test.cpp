// The sample application's first line, the greeting, and how the two
// builds of the application are linked.
#include "greet.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <unistd.h>

namespace {

using vosttest::runProgram;

// Needs a machine without /dev/evring, since the expected error text is the one printed when that
// device cannot be opened.
TEST(MapBench, WithoutTheSessionDeviceStillPrintsItsRamLine)
{
    ASSERT_NE(::access("/dev/evring", F_OK), 0) << "this test wants a machine without the device";
    const auto r = runProgram({MAPBENCH}, 2);  // it runs for days: stopped after its first line
    EXPECT_EQ(r.err, "Failed to open evring driver\n");
    unsigned long long total = 0, freeKb = 0, difference = 0;
    // A return of 3 shows that the three numbers were converted, but blanks in the format match
    // any run of white space, so exact spacing is not checked.
    ASSERT_EQ(std::sscanf(r.out.c_str(), "Sample Application\nTotal Ram: %llu k\tFree: %lluk difference=%lluk\n",
                          &total, &freeKb, &difference),
              3)
        << r.out;
    EXPECT_GT(total, freeKb);
    // The subtraction is done in unsigned 64-bit arithmetic, as in the program's output: 1000 free
    // kilobytes give 18446744073709550616.
    EXPECT_EQ(difference, 0 - freeKb) << "the first line's difference is 2^64 minus the free kilobytes";
    // The first newline after "difference=" must be the last character. If there were none, npos +
    // 1 would wrap to 0 and the comparison would fail.
    EXPECT_EQ(r.out.find('\n', r.out.find("difference=")) + 1, r.out.size()) << "one line so far";
}

TEST(MapBench, GreetingPrintsItsNameAndCountsItsCharacters)
{
    testing::internal::CaptureStdout();
    const int n = sample_function_call();
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Hello from sample_function_call\n");
    // The count includes the newline: 31 visible characters plus 1.
    EXPECT_EQ(n, 32);
}

TEST(MapBench, LibraryNameAndTheLinkedBuildsDependency)
{
    auto r = runProgram({"/usr/bin/readelf", "-d", LIBGREET});
    EXPECT_NE(r.out.find("Library soname: [libgreet.so.0]"), std::string::npos) << r.out;
    r = runProgram({"/usr/bin/readelf", "-d", MAPBENCH_LINKED});
    EXPECT_NE(r.out.find("Shared library: [libgreet.so.0]"), std::string::npos) << r.out;
    // The other build must carry no dependency on the library, so its dynamic section may not
    // mention it at all.
    r = runProgram({"/usr/bin/readelf", "-d", MAPBENCH});
    EXPECT_EQ(r.out.find("libgreet"), std::string::npos) << r.out;
    r = runProgram({MAPBENCH_LINKED}, 1);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(r.out.rfind("Sample Application\nTotal Ram: ", 0), 0u) << "it loads: " << r.err;
    EXPECT_EQ(r.out.find("Hello"), std::string::npos) << "and never greets";
}

} // namespace
