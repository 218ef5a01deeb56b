/*
 * Checks how kestal_syslog builds a line and where it sends it. Each test puts a session
 * identifier in a file, or leaves it out, logs through kestal_syslog, and compares the datagram
 * that arrives at the private /dev/log with the expected prefix and text. Standard output is
 * diverted to a file where the echo matters, since level 3 is printed there as well and the less
 * severe levels tested are not. The fixture hides the host's /run under an empty tmpfs, so an
 * identifier exists there only when a test writes one.
 */
#include "kestal_syslog.h"
#include "syslog_sink.h"

#include "isolation.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

const char *const kSimulatedId = "/run/platform/sys/class/evring/Information/session_id";

// Standard output sent to a file while the object lives.
class StdoutCapture {
public:
    StdoutCapture()
    {
        // Text buffered before the capture is flushed to the real output first; otherwise it would
        // end up in the file.
        std::fflush(stdout);
        saved_ = ::dup(1);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::close(fd);
    }
    ~StdoutCapture() { restore(); }
    std::string text()
    {
        // Restoring first flushes what the code under test left in the stdio buffer into the file,
        // so the read sees all of it. This also ends the capture.
        restore();
        return vosttest::readFile(path_);
    }

private:
    void restore()
    {
        // After text() has restored the output, saved_ is -1 and the destructor's call does
        // nothing.
        if (saved_ < 0)
            return;
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
        saved_ = -1;
    }
    // The directory must be declared before path_, whose initialiser uses it.
    vosttest::TempDir dir_;
    std::string path_ = dir_ / "stdout";
    int saved_ = -1;
};

class rdm_logger : public ::testing::Test {
protected:
    void SetUp() override { vosttest::mountTmpfs("/run"); }
    rdmtest::SyslogSink sink_;
};

struct IdCase {
    const char *name;
    const char *fileText; // nullptr: the attribute does not exist
    const char *expectedPrefix;
};

void PrintTo(const IdCase &c, std::ostream *os) { *os << c.name; }

// The parameter interface is mixed in here because rdm_logger already derives from
// ::testing::Test.
class rdm_logger_prefix : public rdm_logger, public ::testing::WithParamInterface<IdCase> {};

TEST_P(rdm_logger_prefix, InformationLineCarriesTheIdentifierAsReadAndPrintsNothing)
{
    if (GetParam().fileText)
        vosttest::writeFile(kSimulatedId, GetParam().fileText);
    StdoutCapture out;
    kestal_syslog(6, "hello %d\n", 42);
    const auto line = sink_.next();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->priority, 6 | (1 << 3)); // LOG_USER is the default facility
    EXPECT_EQ(line->message, std::string(GetParam().expectedPrefix) + "hello 42\n");
    EXPECT_EQ(out.text(), "");
}

// At most nine characters of the identifier are kept, its newline included: "12345678\n" fits
// exactly, while "123456789abc\n" loses everything after the 9. The last case would make the
// logger read or write through absent arguments if the identifier ever became part of the format
// string.
const IdCase kIdCases[] = {
    {"DefaultIdentifier", "12345678\n", "SESSION:12345678\n "},
    {"FourDigitIdentifier", "beef\n", "SESSION:beef\n "},
    {"DriverNotLoaded", nullptr, "SESSION: "},
    {"OverlongIdentifierKeepsNineCharacters", "123456789abc\n", "SESSION:123456789 "},
    {"ConversionsInTheIdentifierAreData", "%s%n%d\n", "SESSION:%s%n%d\n "},
};
INSTANTIATE_TEST_SUITE_P(rdm, rdm_logger_prefix, ::testing::ValuesIn(kIdCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(rdm_logger, ErrorGoesToTheLogAndToStandardOutputWithTheSameArguments)
{
    vosttest::writeFile(kSimulatedId, "12345678\n");
    StdoutCapture out;
    // The arguments are formatted for two destinations, and a va_list used once cannot simply be
    // used again. A string, a number and a character show that both passes see the same values.
    // Only the echo gains a newline.
    kestal_syslog(3, "failed %s at %d%c", "open", 7, '!');
    const std::string expected = "SESSION:12345678\n failed open at 7!";
    const auto line = sink_.next();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->priority, 3 | (1 << 3));
    EXPECT_EQ(line->message, expected);
    EXPECT_EQ(out.text(), expected + "\n");
}

TEST_F(rdm_logger, WarningsAndLowerAreNotEchoed)
{
    StdoutCapture out;
    for (int level : {4, 5, 7})
        kestal_syslog(level, "level %d", level);
    for (int level : {4, 5, 7}) {
        const auto line = sink_.next();
        ASSERT_TRUE(line);
        EXPECT_EQ(line->priority & 7, level);
        EXPECT_EQ(line->message, "SESSION: level " + std::to_string(level));
    }
    EXPECT_EQ(out.text(), "");
}

TEST_F(rdm_logger, IdentifierChangeShowsInTheNextLine)
{
    // Two identifiers within one process show that the file is read again for every line, not
    // remembered from the first.
    vosttest::writeFile(kSimulatedId, "1\n");
    kestal_syslog(6, "a");
    vosttest::writeFile(kSimulatedId, "2\n");
    kestal_syslog(6, "b");
    EXPECT_EQ(sink_.next()->message, "SESSION:1\n a");
    EXPECT_EQ(sink_.next()->message, "SESSION:2\n b");
}

TEST_F(rdm_logger, ReadsTheKernelAttributeWhenNoSimulatorCopyExists)
{
    // The tmpfs gives the test a place to create the attribute, while /run stays empty, so the
    // lookup has to fall through to /sys.
    vosttest::mountTmpfs("/sys/class");
    vosttest::writeFile("/sys/class/evring/Information/session_id", "abc\n");
    kestal_syslog(6, "real");
    EXPECT_EQ(sink_.next()->message, "SESSION:abc\n real");
}

TEST_F(rdm_logger, LongMessageIsLoggedWhole)
{
    const std::string body(3000, 'x');
    kestal_syslog(6, "%s", body.c_str());
    EXPECT_EQ(sink_.next()->message, "SESSION: " + body);
}

} // namespace
