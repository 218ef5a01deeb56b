// Copies at the copy reader's bounds, one of each shape a step of the
// database could cost more than in proportion to: shared by the tests and
// database_bench, which time every step against one parse of each.
#pragma once

#include <QByteArray>

#include <functional>
#include <vector>

namespace dbtest {

struct CopyShape {
    const char *shape;
    // The copy as a save writes it, which is what the copies hold at rest;
    // made only when asked for, so that no caller holds them all at once.
    std::function<QByteArray()> make;
};

// Elements as wide as allowed; elements under one parent; elements nested
// as deep as allowed; one text as long as the bytes allow; short texts
// between elements; settings groups: each as many as the nodes allow. Then
// elements as wide as allowed whose names fill the bytes, read as
// characters rather than from the bytes: declared ISO-8859-1, and not
// UTF-8 (read as Latin-1 with a repair).
std::vector<CopyShape> shapesAtTheBounds();

inline const QByteArray latin1Declaration = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n";

// Elements as wide as allowed, as many as the nodes allow, their
// attributes' names as long as the bytes allow once `lead` is before them:
// the document holds each name beside its value. The first name's first
// character is `first`.
QByteArray longNames(const QByteArray &lead = QByteArray(), char first = 'n');

} // namespace dbtest
