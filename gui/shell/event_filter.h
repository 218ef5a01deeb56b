// The application-wide event filter: holds keyboard and mouse input back
// while a progress window owns the screen (inputAccepted 0) and notes user
// activity for the inactivity time-out (activitySeen).
#pragma once

#include <QObject>

class myEventFilter : public QObject
{
public:
    ~myEventFilter() override;
    bool eventFilter(QObject *watched, QEvent *event) override;
};
