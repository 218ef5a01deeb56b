/*
 * Replays tables of timed inputs through the gesture detector, with made-up times instead of a
 * running clock. Each case gives a gesture number and its inputs; the single test body feeds them
 * to a fresh detector and compares the index of the first input that completes the gesture with
 * the expected one. A new case needs only another table row.
 */
#include "hotkey_gesture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using hotkey::Clock;
using hotkey::Gesture;
using hotkey::GestureDetector;
using hotkey::Key;
using std::chrono::milliseconds;

// One input at a time after the start: a key press, a button press or
// release, or only time passing (a check of the hold).
enum class Kind { KeyPress, ButtonPress, ButtonRelease, Time };
struct Input {
    // Milliseconds from the start of the case, not from the previous input, so they must not
    // decrease along a row.
    int atMs;
    Kind kind;
    Key key;
    int button;
};
Input key(int atMs, Key k) { return {atMs, Kind::KeyPress, k, 0}; }
Input press(int atMs, int button) { return {atMs, Kind::ButtonPress, Key::Other, button}; }
Input release(int atMs, int button) { return {atMs, Kind::ButtonRelease, Key::Other, button}; }
Input at(int atMs) { return {atMs, Kind::Time, Key::Other, 0}; }
// Lies outside the valid indexes, since 0 already means that the first input fires.
const int NoFire = -1;

struct Case {
    const char *name;
    int number;
    std::vector<Input> inputs;
    int firesAt; // index of the input that completes the gesture
};

class Gestures : public testing::TestWithParam<Case> {};

TEST_P(Gestures, CompleteOnlyAsTheHelpTextSays)
{
    const Case &c = GetParam();
    GestureDetector detector(hotkey::gestureFromNumber(c.number));
    const Clock::time_point start{};
    int fired = NoFire;
    // Stops at the first completion, so that fired keeps the earliest index.
    for (size_t i = 0; i < c.inputs.size() && fired == NoFire; i++) {
        const Input &in = c.inputs[i];
        const Clock::time_point when = start + milliseconds(in.atMs);
        bool done = false;
        switch (in.kind) {
        case Kind::KeyPress:
            done = detector.keyPressed(in.key, when);
            break;
        case Kind::ButtonPress:
            done = detector.buttonPressed(in.button, when);
            break;
        case Kind::ButtonRelease:
            detector.buttonReleased(in.button);
            break;
        case Kind::Time:
            break;
        }
        // buttonPressed never reports the hold, so it is checked after each input at that input's
        // time. With presses at 0 and 900 ms the deadline is 1900 ms: the check at 1800 fails and
        // the one at 1900, index 3, fires.
        if (done || detector.holdElapsed(when))
            fired = static_cast<int>(i);
    }
    EXPECT_EQ(fired, c.firesAt);
}

const Key C = Key::Control, A = Key::Alt, S = Key::Shift, P = Key::Print;

// The name of a row becomes part of its test's name, so googletest needs it unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    HotKey, Gestures,
    testing::Values(
        Case{"PrintScrnOnce", 0, {key(0, P)}, 0},
        Case{"PrintScrnIgnoresDoubleCtrl", 0, {key(0, C), key(100, C)}, NoFire},
        Case{"UnknownNumberIsPrintScrn", 7, {key(0, C), key(100, C), key(200, P)}, 2},
        Case{"CtrlTwiceWithinHalfASecond", 1, {key(0, C), key(500, C)}, 1},
        Case{"CtrlTwiceTooSlowly", 1, {key(0, C), key(501, C)}, NoFire},
        Case{"SlowPressStartsANewPair", 1, {key(0, C), key(700, C), key(1100, C)}, 2},
        Case{"OtherKeyBetweenBreaksThePair", 1, {key(0, C), key(100, Key::Other), key(200, C)}, NoFire},
        Case{"ClickBetweenBreaksThePair", 2, {key(0, A), press(100, 1), key(200, A)}, NoFire},
        Case{"AltTwice", 2, {key(0, C), key(100, A), key(300, A)}, 2},
        Case{"ThirdPressAfterAPairNeedsANewPair", 3, {key(0, S), key(100, S), key(200, S)}, 1},
        Case{"ShiftIsNotAlt", 2, {key(0, S), key(100, S), key(200, P)}, NoFire},
        Case{"BothButtonsHeldASecond", 4, {press(0, 1), press(200, 3), at(1100), at(1200)}, 3},
        Case{"BothButtonsReleasedTooSoon", 4, {press(0, 3), press(100, 1), release(900, 1), at(2000)}, NoFire},
        Case{"HoldCountsFromTheSecondButton", 4, {press(0, 1), press(900, 3), at(1800), at(1900)}, 3},
        Case{"MiddleButtonIsNoPart", 4, {press(0, 1), press(0, 2), at(2000)}, NoFire},
        Case{"MouseGestureIgnoresKeys", 4, {key(0, C), key(100, C), key(200, P)}, NoFire}),
    [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

} // namespace
