/*
 * Decides from timed key and button presses whether the chosen gesture is complete. A double press
 * completes inside keyPressed, but the two-button hold completes only as time passes, so the
 * caller must also ask holdElapsed, at the latest once holdDeadline has come. Times come from the
 * caller and must not run backwards.
 */
#include "hotkey_gesture.h"

namespace hotkey {

namespace {

const int LeftButton = 1;
const int RightButton = 3;

Key doubledKey(Gesture gesture)
{
    switch (gesture) {
    case Gesture::CtrlCtrl:
        return Key::Control;
    case Gesture::AltAlt:
        return Key::Alt;
    case Gesture::ShiftShift:
        return Key::Shift;
    default:
        return Key::Other;
    }
}

} // namespace

Gesture gestureFromNumber(int number)
{
    if (number >= 1 && number <= 4)
        return static_cast<Gesture>(number);
    return Gesture::PrintScrn;
}

bool GestureDetector::keyPressed(Key key, Clock::time_point when)
{
    if (gesture == Gesture::PrintScrn)
        return key == Key::Print;
    if (gesture == Gesture::MouseLeftRight)
        return false;
    if (key != doubledKey(gesture)) {
        lastWasHotKey = false;
        return false;
    }
    // The limit is inclusive: presses at 0 and 500 ms make a pair, while one at 501 ms starts a
    // new pair instead.
    if (lastWasHotKey && when - lastPress <= DoublePressWindow) {
        lastWasHotKey = false;
        return true;
    }
    lastWasHotKey = true;
    lastPress = when;
    return false;
}

bool GestureDetector::buttonPressed(int button, Clock::time_point when)
{
    // Any button ends a double press of a key in progress.
    lastWasHotKey = false;
    // Taken before the update, so that pressing another button while both are down does not
    // restart the hold.
    const bool wasBoth = left && right;
    if (button == LeftButton)
        left = true;
    else if (button == RightButton)
        right = true;
    if (!wasBoth && left && right)
        bothDownSince = when;
    return false;
}

void GestureDetector::buttonReleased(int button)
{
    if (button == LeftButton)
        left = false;
    else if (button == RightButton)
        right = false;
}

bool GestureDetector::holdPending() const
{
    return gesture == Gesture::MouseLeftRight && left && right;
}

bool GestureDetector::holdElapsed(Clock::time_point now) const
{
    return holdPending() && now >= holdDeadline();
}

} // namespace hotkey
