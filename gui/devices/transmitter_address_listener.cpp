/*
 * Keeps the event loop turning for the settle time behind a step window, then leaves the wait
 * itself to receiveTransmitterAnnouncement, whose progress values move the bar and whose result is
 * returned unchanged.
 */
#include "transmitter_address_listener.h"

#include "kestal_syslog.h"
#include "progress_window.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProgressDialog>

#include <memory>

int ListenForIPAddress(char *IPAddress, char *netMask, const AnnouncementWaits &waits)
{
    kestal_syslog(7, "SSH2: Function ListenForIPAddress.\n");
    auto dialog =
        createStepProgressWindow(QStringLiteral("Discover"), QStringLiteral("Searching for Transmitter IP Address..."), 80);
    dialog->setValue(22);
    dialog->setValue(1);
    dialog->show();

    // The window is drawn while the announcement has time to be sent.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < waits.settle.count())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);

    AnnouncementWaits socketWaits = waits;
    // The loop above has already spent the settle time; a value left here would make the receiver
    // wait for it again.
    socketWaits.settle = std::chrono::milliseconds(0);
    int result = receiveTransmitterAnnouncement(IPAddress, netMask, socketWaits, [&](int value) {
        dialog->setValue(value);
        QCoreApplication::processEvents();
    });
    dialog->close();
    return result;
}
