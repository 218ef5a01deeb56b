// Allocation wrappers: a size of 0 asks for one byte; exhaustion prints and
// returns null, leaving a block that was being resized intact.
#include "discovery_alloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <malloc.h>
#include <string>

namespace {

// Too large for any allocator; volatile keeps the compiler from judging it.
volatile std::size_t impossible = SIZE_MAX / 2;

TEST(discovery_alloc, SizeZeroGivesAUsableByte)
{
    // Both wrappers have malloc's signature, so one loop holds them to the same rule.
    for (void *(*allocate)(std::size_t) : {xmalloc, xzalloc}) {
        void *block = allocate(0);
        ASSERT_NE(block, nullptr);
        // Asks the allocator itself how many bytes the block can hold; a non-null pointer alone
        // would not prove that one byte is usable.
        EXPECT_GE(::malloc_usable_size(block), 1u);
        xfree(block);
    }
}

TEST(discovery_alloc, ZallocGivesZeroedMemory)
{
    auto *bytes = static_cast<unsigned char *>(xzalloc(4096));
    ASSERT_NE(bytes, nullptr);
    for (int i = 0; i < 4096; ++i)
        ASSERT_EQ(bytes[i], 0);
    xfree(bytes);
}

TEST(discovery_alloc, ExhaustionPrintsTheSizeAndReturnsNull)
{
    // Pairs each wrapper with the name it must print, as both messages begin with it.
    const struct {
        void *(*allocate)(std::size_t);
        const char *name;
    } wrappers[] = {{xmalloc, "xmalloc"}, {xzalloc, "xzalloc"}};
    for (const auto &w : wrappers) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(w.allocate(impossible), nullptr);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        // The line on standard output is fixed to the last character, with the size in decimal. On
        // standard error just the name and colon are compared, as the text after them is left
        // open.
        EXPECT_EQ(out, std::string(w.name) + ": failed to allocate memory of size: " + std::to_string(impossible) + "\n");
        EXPECT_NE(err.find(std::string(w.name) + ": "), std::string::npos) << err;
    }
}

TEST(discovery_alloc, FailedResizeKeepsTheOldBlock)
{
    char *block = static_cast<char *>(xmalloc(16));
    ASSERT_NE(block, nullptr);
    std::strcpy(block, "kept");
    testing::internal::CaptureStderr();
    // The result is not assigned to block: the old pointer is still needed to check the contents,
    // resize again and free.
    EXPECT_EQ(xrealloc(block, impossible), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("xrealloc: "), std::string::npos);
    EXPECT_STREQ(block, "kept");
    // A successful resize may move the block, so from here on only the returned pointer is valid.
    block = static_cast<char *>(xrealloc(block, 64));
    ASSERT_NE(block, nullptr);
    EXPECT_STREQ(block, "kept");
    xfree(block);
}

TEST(discovery_alloc, NullArgumentsAreRefusedOrIgnored)
{
    testing::internal::CaptureStdout();
    // Unlike the standard realloc, which allocates when given null, the wrapper refuses and says
    // so.
    EXPECT_EQ(xrealloc(nullptr, 8), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "xrealloc: null pointer given\n");
    EXPECT_EQ(xstrdup(nullptr), nullptr);
    // Must return quietly, as free does for null.
    xfree(nullptr);
    char *copy = xstrdup("224.0.1.249");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "224.0.1.249");
    xfree(copy);
}

} // namespace
