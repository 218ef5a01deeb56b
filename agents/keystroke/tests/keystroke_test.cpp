// The keystroke module's reports, checked on a simulated keyboard gadget,
// and its receiving half, on the event values a receiver reports.
#include "keystroke.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int Scan = 0x70000;
constexpr int Shift = Scan + 0xE5;

// The values a receiver reports for one report pair typed by the module:
// scan and key value on the press, again on the release.
void typed(std::vector<int> &values, char letter)
{
    bool upper = letter >= 'A' && letter <= 'Z';
    int scan = Scan + 0x04 + ((upper ? letter + 32 : letter) - 'a');
    if (upper)
        values.insert(values.end(), {Shift, 1});
    values.insert(values.end(), {scan, 1});
    if (upper)
        values.insert(values.end(), {Shift, 0});
    values.insert(values.end(), {scan, 0});
}

std::string fold(const std::vector<int> &values)
{
    tm_reset_receiver();
    char word[11] = {};
    int position = 0;
    for (int v : values)
        if (v != 0)
            position = tm_check_key(v, word, position);
    return word;
}

TEST(Keystroke, CharacterTableTypesSpaceAndLettersOnly)
{
    EXPECT_EQ(tm_get_char_code(' '), 0x2C);
    EXPECT_EQ(tm_get_char_code('a'), 0x04);
    EXPECT_EQ(tm_get_char_code('z'), 0x1D);
    for (int c : {int('!'), int('0'), int('9'), int('A'), int('{'), 0x1F, 0x7B, 0})
        EXPECT_EQ(tm_get_char_code(c), 0) << c;
    EXPECT_EQ(tm_is_shift('P'), 1);
    EXPECT_EQ(tm_is_shift('p'), 0);
    EXPECT_EQ(send_key(0), 0);  // nothing sent, no device needed
}

TEST(Keystroke, ReceiverFoldsShiftedAndRepeatedLetters)
{
    std::vector<int> values;
    for (char c : std::string("Production"))
        typed(values, c);
    EXPECT_EQ(fold(values), "Production");

    values.clear();
    for (char c : std::string("oO"))
        typed(values, c);
    typed(values, 'o');
    EXPECT_EQ(fold(values), "oOo");
    // Key events and usages below the A key change nothing.
    EXPECT_EQ(fold({Scan + 0x03, 2, Scan + 0x28}), "");
}

TEST(Keystroke, MoreThanTenLettersKeepTheLastTen)
{
    std::vector<int> values;
    for (char c : std::string("xxxxxxxxxxxxProductio"))
        typed(values, c);
    tm_reset_receiver();
    char word[11] = {};
    int position = 0;
    for (int v : values)
        position = tm_check_key(v, word, position);
    EXPECT_EQ(std::string(word), "xProductio");
    std::vector<int> last;
    typed(last, 'n');
    for (int v : last)
        position = tm_check_key(v, word, position);
    EXPECT_EQ(std::string(word), "Production");
    EXPECT_EQ(position, 10);
}

} // namespace
