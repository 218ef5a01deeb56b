// Progress of the remote operation that is running, written by the
// operation's thread and read by the dialogs' progress timers in the GUI
// thread. Each word is read and written whole under one lock.
#pragma once

#include <QString>

// Step number of the running operation.
int remoteProgressStep();
void setRemoteProgressStep(int step);

// The sentence shown under the progress bar.
QString remoteProgressText();
void setRemoteProgressText(const QString &text);

// A second copy of the sentence that some operations keep.
QString remoteStatusText();
void setRemoteStatusText(const QString &text);

// Name of the running operation ("restoreUnit", "pushDB").
QString remoteJobName();
void setRemoteJobName(const QString &name);

// All four words cleared, so that what an earlier job left behind neither
// moves the next job's bar nor decides its outcome.
void clearRemoteProgress();
