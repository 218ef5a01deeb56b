#include "resource_icon.h"

#include <QHash>

QIcon resourceIcon(const QString &path)
{
    // Never destroyed: icons outlive the application object otherwise.
    static auto *icons = new QHash<QString, QIcon>;
    auto it = icons->constFind(path);
    if (it == icons->constEnd())
        it = icons->insert(path, QIcon(path));
    return *it;
}
