// The progress windows that exist: a dialog gives its progress window to the
// main window, so tests look among all widgets, not the dialog's children.
// And the job answer that a progress window's timer meets.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QList>
#include <QMetaObject>
#include <QProgressDialog>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

inline QList<QProgressDialog *> progressWindows()
{
    QList<QProgressDialog *> found;
    for (QWidget *widget : QApplication::allWidgets()) {
        if (auto *progress = qobject_cast<QProgressDialog *>(widget))
            found << progress;
    }
    return found;
}

// Runs `tick`, a progress window's timer slot, `count` times at the pace of
// its timer (`intervalMs` apart), the GUI thread handling nothing in between,
// as in a busy front end. Before each tick an event is posted: true when a
// tick handled it, that is, ran the event loop, in which the job's answer
// (which deletes the window) could be handled under the tick.
inline bool ticksHandleEvents(int count, int intervalMs, const std::function<void()> &tick)
{
    bool handled = false;
    QElapsedTimer pace;
    pace.start();
    for (int i = 0; i < count; ++i) {
        while (pace.elapsed() < qint64(i) * intervalMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        QObject receiver;
        QMetaObject::invokeMethod(&receiver, [&] { handled = true; }, Qt::QueuedConnection);
        tick();
    }
    return handled;
}

// Blocks the GUI thread, which handles nothing meanwhile, until a job's
// thread has logged a line that starts with `line`: the job has ended, and
// its answer waits for the GUI thread. False when none comes within 20 s.
class JobAnswerWait {
public:
    explicit JobAnswerWait(const char *line)
    {
        expected = line;
        seen = false;
        previous = qInstallMessageHandler(&JobAnswerWait::handle);
    }
    ~JobAnswerWait() { qInstallMessageHandler(previous); }

    bool wait()
    {
        QElapsedTimer waited;
        waited.start();
        while (!seen) {
            if (waited.elapsed() > 20000)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (message.startsWith(QLatin1String(expected)))
            seen = true;
        previous(type, context, message);
    }

    static inline const char *expected = nullptr;
    static inline std::atomic<bool> seen{false};
    static inline QtMessageHandler previous = nullptr;
};
