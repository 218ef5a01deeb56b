// Quoted words that go into command lines on units.
#include "shell_quote.h"

#include <gtest/gtest.h>

namespace {

// Pins the quoting rule: plain words pass unchanged, a blank brings single quotes around the word,
// an inner quote becomes '\'' and empty text becomes '' so that it still counts as one argument.
TEST(unitcontrol_Text, ShellWordsKeepSafeTextAndQuoteTheRest)
{
    EXPECT_EQ(shellQuote(QStringLiteral("audio=1")), QByteArray("audio=1"));
    EXPECT_EQ(shellQuote(QStringLiteral("/usr/local/interfaces")), QByteArray("/usr/local/interfaces"));
    EXPECT_EQ(shellQuote(QStringLiteral("a b")), QByteArray("'a b'"));
    EXPECT_EQ(shellQuote(QStringLiteral("it's; reboot")), QByteArray("'it'\\''s; reboot'"));
    EXPECT_EQ(shellQuote(QString()), QByteArray("''"));
}

} // namespace
