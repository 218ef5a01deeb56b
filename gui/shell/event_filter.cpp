#include "event_filter.h"

#include "mainwindow.h"

#include <QEvent>

namespace {

// Object names of the log-on dialog and its widgets: activity there does not
// keep a user's session alive. "label" matches every label too.
const char *const loginScreenNames[] = {"LoginDialog", "userNamelineEdit", "passwordlineEdit",
                                        "rememberCheckBox", "logonButton", "poweroffButton",
                                        "settingsButton", "label", "helpButton"};

bool isUserInput(QEvent::Type type)
{
    return type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease ||
           type == QEvent::MouseButtonDblClick || type == QEvent::MouseMove || type == QEvent::KeyPress;
}

bool onLoginScreen(const QString &objectName)
{
    for (const char *name : loginScreenNames) {
        if (objectName.contains(QLatin1String(name)))
            return true;
    }
    return false;
}

} // namespace

myEventFilter::~myEventFilter() = default;

bool myEventFilter::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    if (!inputAccepted)
        return isUserInput(type);
    if ((type == QEvent::KeyPress || type == QEvent::MouseMove) && !onLoginScreen(watched->objectName()))
        activitySeen = 1;
    return false;
}
