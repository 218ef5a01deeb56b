// The front end's icons, each read once: a QIcon made from a file name reads
// and decodes the picture there and then, which a table of hundreds of rows
// would otherwise do once a row.
#pragma once

#include <QIcon>
#include <QString>

// The icon of the resource picture `path` (":/icons/icons/rx.png"), shared by
// every caller. GUI thread only.
QIcon resourceIcon(const QString &path);
