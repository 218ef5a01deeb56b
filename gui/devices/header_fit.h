// Stretched table headers that never clip their texts.
#pragma once

#include <QObject>

class QTableView;

// The device tables' header sections stretch to share the table's width.
// Equal shares clip a long header ("Software Version") on an 800x600 screen
// while short ones keep room they do not need, so a section whose header
// needs more than an equal share of what is left keeps the width its header
// needs and the others stretch over the rest. A table narrower than all its
// headers together scrolls rather than clip one. The fit follows the
// table's width; call it again when columns are shown or hidden.
void fitHeaderSections(QTableView *view);

class HeaderFit : public QObject {
    Q_OBJECT

public:
    explicit HeaderFit(QTableView *view);
    void fit();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QTableView *view;
    // Changing sections can show or hide the scroll bar, which resizes the
    // viewport again while the fit is under way.
    bool fitting = false;
};
