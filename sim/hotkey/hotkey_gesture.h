// The hot-key gestures of the demo receivers' RDP client, as the hot-key
// page's help texts describe them, kept apart from X so that their timing
// can be checked with made-up times.
#pragma once

#include <chrono>

namespace hotkey {

using Clock = std::chrono::steady_clock;

// What a key press is, for the gestures: the only keys they tell apart.
enum class Key { Print, Control, Alt, Shift, Other };

// The launch line's "--hotkey" numbers.
enum class Gesture {
    PrintScrn = 0,      // the Print key pressed once
    CtrlCtrl = 1,       // a Ctrl key pressed twice within half a second
    AltAlt = 2,         // an Alt key pressed twice within half a second
    ShiftShift = 3,     // a Shift key pressed twice within half a second
    MouseLeftRight = 4, // the left and right buttons held down together for a second
};

// Any number other than 1 to 4 names no hot key of its own: PrintScrn, as the
// settings database reads such a value.
Gesture gestureFromNumber(int number);

// Feeds the person's presses and releases in order; each call says whether
// the gesture is now complete.
class GestureDetector {
public:
    static constexpr std::chrono::milliseconds DoublePressWindow{500};
    static constexpr std::chrono::milliseconds HoldTime{1000};

    explicit GestureDetector(Gesture gesture) : gesture(gesture) {}

    // A repeat that the X server makes for a held key is no press.
    bool keyPressed(Key key, Clock::time_point when);
    bool buttonPressed(int button, Clock::time_point when);
    void buttonReleased(int button);

    // When both buttons are down, the time at which holding them completes
    // the gesture; whether that time has come.
    bool holdPending() const;
    Clock::time_point holdDeadline() const { return bothDownSince + HoldTime; }
    bool holdElapsed(Clock::time_point now) const;

private:
    Gesture gesture;
    bool lastWasHotKey = false;
    Clock::time_point lastPress;
    bool left = false;
    bool right = false;
    Clock::time_point bothDownSince;
};

} // namespace hotkey
