#include "header_fit.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHeaderView>
#include <QStyle>
#include <QTableView>
#include <QVector>

#include <algorithm>

namespace {

// The width a section needs to show its header text whole: the text in bold
// (a selected row's sections show theirs in bold) inside the style's label
// margins, and room for the sort arrow on the section that carries it.
int neededWidth(const QHeaderView *header, int column)
{
    const QString text = header->model()->headerData(column, Qt::Horizontal).toString();
    QFont bold = header->font();
    bold.setBold(true);
    const int margin = header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
    const int frame = 2;
    int width = QFontMetrics(bold).horizontalAdvance(text) + 2 * margin + frame;
    if (header->isSortIndicatorShown() && header->sortIndicatorSection() == column)
        width += header->sizeHint().height() / 2 + 2 * margin;
    return std::max(width, header->minimumSectionSize());
}

} // namespace

void fitHeaderSections(QTableView *view)
{
    HeaderFit *fit = view->findChild<HeaderFit *>(QString(), Qt::FindDirectChildrenOnly);
    if (!fit)
        fit = new HeaderFit(view);
    fit->fit();
}

HeaderFit::HeaderFit(QTableView *view) : QObject(view), view(view)
{
    view->viewport()->installEventFilter(this);
    connect(view->horizontalHeader(), &QHeaderView::sortIndicatorChanged, this, &HeaderFit::fit);
}

void HeaderFit::fit()
{
    if (fitting)
        return;
    fitting = true;
    QHeaderView *header = view->horizontalHeader();
    QVector<int> shown, needed;
    for (int column = 0; column < header->count(); ++column) {
        if (header->isSectionHidden(column))
            continue;
        shown << column;
        needed << neededWidth(header, column);
    }
    // A section that needs more than an equal share of what the others
    // leave keeps its own width; that shrinks the others' share, so go on
    // until no more sections drop out of the stretch.
    QVector<bool> ownWidth(shown.size(), false);
    for (bool changed = true; changed;) {
        changed = false;
        int rest = view->viewport()->width();
        int stretching = 0;
        for (int i = 0; i < shown.size(); ++i) {
            if (ownWidth[i])
                rest -= needed[i];
            else
                ++stretching;
        }
        if (stretching == 0)
            break;
        const int share = rest / stretching;
        for (int i = 0; i < shown.size(); ++i) {
            if (!ownWidth[i] && needed[i] > share) {
                ownWidth[i] = true;
                changed = true;
            }
        }
    }
    for (int i = 0; i < shown.size(); ++i) {
        if (ownWidth[i]) {
            header->setSectionResizeMode(shown[i], QHeaderView::Fixed);
            header->resizeSection(shown[i], needed[i]);
        } else {
            header->setSectionResizeMode(shown[i], QHeaderView::Stretch);
        }
    }
    fitting = false;
}

bool HeaderFit::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Resize)
        fit();
    return QObject::eventFilter(watched, event);
}
