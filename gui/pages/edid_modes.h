// The display modes a monitor announces in its EDID base block (structure
// 1.3 or 1.4), decoded by the front end itself on first-generation units
// (gui/pages/edid_modes.cpp). The timing names are the board's own table
// (hal_edid_timings.h); the rules are the page's: names are kept whole and
// compared whole, and the error boxes are its own.
#pragma once

#include <QString>
#include <QStringList>

struct EdidModes {
    // 0 when decoded; -1 with the error box's title and text otherwise.
    int result = 0;
    QStringList modes;   // in decoded order, "<W>x<H> <R>Hz" (" (RB)" for reduced blanking)
    QString preferred;   // the first descriptor's timing
    QString errorTitle;
    QString errorText;
};

// Decodes the 128-byte block `edid`: established timings, standard timings,
// the preferred timing and descriptors 2 to 4 (detailed timings, and on 1.4
// standard timing identifiers 0xFA and established timings III 0xF7). A
// detailed timing whose totals are zero names no mode and is skipped.
EdidModes decodeEdidModes(const unsigned char *edid);

// The 15 modes the front end offers, in their order.
QStringList offeredDisplayModes();
