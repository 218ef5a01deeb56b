// The front end's process-wide flags and texts (declared in mainwindow.h).
#include "mainwindow.h"

unsigned char inputAccepted = 0;
unsigned char activitySeen = 0;
QString brokerLogonError;
QString hostLookupResult;
QString hostLookupError;
