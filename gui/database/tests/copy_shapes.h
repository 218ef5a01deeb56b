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
// between elements; settings groups: each as many as the nodes allow.
std::vector<CopyShape> shapesAtTheBounds();

} // namespace dbtest
