/*
 * Holds the progress of the running remote operation in four process-wide values behind one mutex,
 * shared by the operation's thread and the dialogs' timers. Each getter and setter takes the lock
 * for itself, so two reads in a row may come from different updates.
 */
#include "remote_progress.h"

#include <mutex>

namespace {

std::mutex progressLock;
int progressStep = 0;
QString progressText;
QString statusText;
QString jobName;

// Words are copied character by character, never shared: the threads then
// have no string data in common beyond what the lock guards.
QString readWord(const QString &word)
{
    std::lock_guard<std::mutex> guard(progressLock);
    return QString(word.constData(), word.size());
}

void writeWord(QString &word, const QString &value)
{
    // Copied before the lock is taken; the swap leaves the old text in copy, which is freed after
    // the guard is gone. The lock is thus held for the swap alone.
    QString copy(value.constData(), value.size());
    {
        std::lock_guard<std::mutex> guard(progressLock);
        word.swap(copy);
    }
}

} // namespace

int remoteProgressStep()
{
    std::lock_guard<std::mutex> guard(progressLock);
    return progressStep;
}

void setRemoteProgressStep(int step)
{
    std::lock_guard<std::mutex> guard(progressLock);
    progressStep = step;
}

QString remoteProgressText()
{
    return readWord(progressText);
}

void setRemoteProgressText(const QString &text)
{
    writeWord(progressText, text);
}

QString remoteStatusText()
{
    return readWord(statusText);
}

void setRemoteStatusText(const QString &text)
{
    writeWord(statusText, text);
}

QString remoteJobName()
{
    return readWord(jobName);
}

void setRemoteJobName(const QString &name)
{
    writeWord(jobName, name);
}

void clearRemoteProgress()
{
    setRemoteProgressStep(0);
    setRemoteProgressText(QString());
    setRemoteStatusText(QString());
    setRemoteJobName(QString());
}
