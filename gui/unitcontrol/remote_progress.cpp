#include "remote_progress.h"

#include <mutex>

namespace {

std::mutex progressLock;
int progressStep = 0;
QString progressText;
QString statusText;
QString jobName;

QString readWord(const QString &word)
{
    std::lock_guard<std::mutex> guard(progressLock);
    return word;
}

void writeWord(QString &word, const QString &value)
{
    std::lock_guard<std::mutex> guard(progressLock);
    word = value;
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
