// The remote job worker: which end signal each job name answers with, in
// which thread, with which fields filled; follow-up jobs and the worker's
// end.
#include "remote_job_worker.h"
#include "result_codes.h"
#include "sim_units.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// Drives VostThr the way a dialog does: fill its fields or call one of its Args methods, name the
// job, start it, wait in the event loop for the end signal, then call release() instead of
// deleting it. Answers records which signal came, with which result and in which thread. The
// signals reach the GUI thread through the event loop, so a test has to process events to see
// them, and application() has to be called before the first worker is made.
QCoreApplication &application()
{
    // QCoreApplication keeps references to argc and argv, so both have to live as long as the
    // application does. The name is an array because argv points to writable characters.
    static int argc = 1;
    static char name[] = "unitcontrol_worker_test";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// Every end signal of one worker, recorded with the thread it arrived in.
struct Answers {
    explicit Answers(VostThr *worker)
    {
        // Makes one slot for each signal: the outer call fixes the name, the inner lambda stores
        // it with the result. The slots hold a pointer to this object, so it has to stay in place
        // while the connections exist.
        auto record = [this](const char *name) {
            return [this, name](int result) {
                this->name = name;
                this->result = result;
                inGuiThread = QThread::currentThread() == application().thread();
                ++count;
            };
        };
        // `context` lives in the thread that created this object, so Qt queues a signal emitted by
        // the running job and calls the slot over here. The connections also end when `context` is
        // destroyed.
        QObject::connect(worker, &VostThr::EndOfProcess, &context, record("EndOfProcess"));
        QObject::connect(worker, &VostThr::addDeviceProcessEnd, &context, record("addDeviceProcessEnd"));
        QObject::connect(worker, &VostThr::editDeviceProcessEnd, &context, record("editDeviceProcessEnd"));
        QObject::connect(worker, &VostThr::editDeviceCombi1End, &context, record("editDeviceCombi1End"));
        QObject::connect(worker, &VostThr::addDeviceGetInfoEnd, &context, record("addDeviceGetInfoEnd"));
        QObject::connect(worker, &VostThr::fileDialogCopyRelToMgrEnd, &context, record("fileDialogCopyRelToMgrEnd"));
        QObject::connect(worker, &VostThr::RxDiagnosticsEnd, &context, record("RxDiagnosticsEnd"));
        // Carries four values instead of one, so it needs a slot of its own; the status is stored
        // as the result.
        QObject::connect(worker, &VostThr::retVideoSettingSig, &context,
                         [this](int status, int setting, int hidAudio, bool hidEnabled) {
                             name = "retVideoSettingSig";
                             result = status;
                             video = {setting, hidAudio, hidEnabled};
                             inGuiThread = QThread::currentThread() == application().thread();
                             ++count;
                         });
    }

    // Runs the event loop until `n` answers have arrived, or for `seconds`.
    bool waitFor(int n, int seconds = 120)
    {
        QElapsedTimer timer;
        timer.start();
        // Queued signals are delivered while this thread processes events; sleeping here instead
        // would leave `count` unchanged. `count` runs on over several jobs, so a worker's second
        // answer is awaited with n = 2.
        while (count < n && timer.elapsed() < seconds * 1000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        return count >= n;
    }

    QObject context;
    std::string name;
    // -1 stands for no answer yet, as 0 would read as REMOTE_OK.
    int result = -1;
    int count = 0;
    bool inGuiThread = false;
    struct Video {
        int setting, hidAudio;
        bool hidEnabled;
        bool operator==(const Video &o) const
        {
            return setting == o.setting && hidAudio == o.hidAudio && hidEnabled == o.hidEnabled;
        }
    } video{-1, -1, false};
};

// Gives the worker the identity of a manager that is not managed itself. Call it before start(),
// because the job runs in another thread and uses the worker's fields there.
void asManager(VostThr &worker)
{
    worker.manager = true;
    worker.managed = false;
    worker.myMac = QStringLiteral("02:56:53:12:00:14");
    worker.managerToken.clear();
}

TEST(unitcontrol_Worker, EachJobAnswersWithItsDialogsSignal)
{
    application();
    struct Case {
        const char *job;
        const char *address;
        const char *deviceType;      // deviceType, or deviceTypeRequest for "restoreUnit"
        const char *signal;
        int result;
        bool unknownCodeLine;        // "Error, Unknown return error code" printed first
    };
    // The signal does not depend on the job name alone: "restoreUnit" on the same receiver ends
    // with EndOfProcess and 6 when "TX" is requested, but with editDeviceProcessEnd and 0 for
    // "AnyDevice". For "manageUnit" at an address where nothing answers, "RX" gives
    // REMOTE_NO_SOCKET while "TX" gives REMOTE_OK.
    const Case cases[] = {
        {"GetTXUnitDeviceInfo", uctest::OP_RX, "", "EndOfProcess", REMOTE_NOT_TRANSMITTER, true},
        {"addDeviceGetInfo", uctest::OP_CLAIMED, "", "addDeviceGetInfoEnd", REMOTE_PERMISSION_REFUSED, true},
        {"restoreUnit", uctest::OP_RX, "TX", "EndOfProcess", REMOTE_NOT_TRANSMITTER, true},
        {"restoreUnit", uctest::OP_RX, "AnyDevice", "editDeviceProcessEnd", REMOTE_OK, false},
        {"txDiagnostics", uctest::OP_CLAIMED, "", "EndOfProcess", REMOTE_PERMISSION_REFUSED, true},
        {"RxDiagnostics", "", "", "RxDiagnosticsEnd", REMOTE_OK, false},
        {"SetTXUnitNetworkSettings", uctest::ABSENT, "", "EndOfProcess", REMOTE_NO_SOCKET, true},
        {"GetVideoSetting", uctest::TRANSMITTER, "", "retVideoSettingSig", REMOTE_NOT_APPLICABLE, false},
        {"RebootTXUnit", uctest::OP_RX, "", "EndOfProcess", REMOTE_NOT_TRANSMITTER, true},
        {"manageUnit", uctest::ABSENT, "RX", "addDeviceProcessEnd", REMOTE_NO_SOCKET, true},
        {"manageUnit", uctest::ABSENT, "TX", "addDeviceProcessEnd", REMOTE_OK, false},
        {"editDevNetwSet_step1", uctest::ABSENT, "", "editDeviceCombi1End", REMOTE_NO_SOCKET, false},
        {"editDevNetwSet_step2", uctest::ABSENT, "TX", "editDeviceProcessEnd", REMOTE_OK, false},
        {"editDevNetwSet_step2", uctest::OP_CLAIMED, "RX", "editDeviceProcessEnd", REMOTE_PERMISSION_REFUSED, false},
        {"RebootUnit", uctest::OTHER_MANAGER, "", "editDeviceProcessEnd", REMOTE_NOT_TX_OR_RX, false},
        {"setTxHIDSettings", uctest::OP_RX, "", "EndOfProcess", REMOTE_NOT_TRANSMITTER, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.job) + " " + c.address + " " + c.deviceType);
        // Made with new because release() ends with the worker's deletion.
        VostThr *worker = new VostThr;
        // Connected before start(), so that even a job that ends at once is recorded.
        Answers answers(worker);
        asManager(*worker);
        worker->setFunctionName(QString::fromLatin1(c.job));
        std::snprintf(worker->hostname, sizeof worker->hostname, "%s", c.address);
        std::snprintf(worker->newIpAddress, sizeof worker->newIpAddress, "%s", c.address);
        std::snprintf(worker->netMask, sizeof worker->netMask, "255.255.255.0");
        std::snprintf(worker->gateway, sizeof worker->gateway, "198.18.0.1");
        std::snprintf(worker->dnsAddress, sizeof worker->dnsAddress, "null");
        worker->deviceType = QString::fromLatin1(c.deviceType);
        worker->deviceTypeRequest = QString::fromLatin1(c.deviceType);
        worker->hidSetting = QStringLiteral("audio=1");
        testing::internal::CaptureStdout();
        worker->start();
        // Kept in a variable so that the capture ends before ASSERT_TRUE can leave the test;
        // otherwise standard output would stay redirected for the tests that follow.
        bool answered = answers.waitFor(1);
        std::string printed = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(answered);
        EXPECT_EQ(printed.find("Error, Unknown return error code\n") != std::string::npos, c.unknownCodeLine);
        EXPECT_EQ(answers.name, c.signal);
        EXPECT_EQ(answers.result, c.result);
        EXPECT_TRUE(answers.inGuiThread);
        if (std::strcmp(c.job, "GetVideoSetting") == 0) {
            // Without the extra parentheses the macro would split the braced list at its commas.
            EXPECT_TRUE((answers.video == Answers::Video{5, 1, false}));
        }
        // A QPointer becomes null when its object is deleted, so the deletion can be checked
        // without touching the worker again.
        QPointer<VostThr> alive(worker);
        worker->release();
        QCoreApplication::processEvents();
        EXPECT_TRUE(alive.isNull());
        // Counted after another round of events, so a second signal queued behind the first would
        // be noticed.
        EXPECT_EQ(answers.count, 1);
    }
}

TEST(unitcontrol_Worker, DeviceInformationAndVideoSettingAreLeftInTheFields)
{
    application();
    VostThr *worker = new VostThr;
    Answers answers(worker);
    asManager(*worker);
    worker->getTXUnitDeviceInfoArgs(QString::fromLatin1(uctest::OP_TX), QString(), QString(), QString(), QString(),
                                    QString(), QString());
    worker->setFunctionName(QStringLiteral("GetTXUnitDeviceInfo"));
    worker->start();
    ASSERT_TRUE(answers.waitFor(1));
    EXPECT_EQ(answers.name, "EndOfProcess");
    // Stops here on failure, since the texts below are filled by a job that succeeded.
    ASSERT_EQ(answers.result, REMOTE_OK);
    EXPECT_EQ(worker->infoTitle, QStringLiteral("Device Information"));
    EXPECT_EQ(worker->infoText, QStringLiteral("The device with IP Address 198.18.0.34 is reachable.\n"
                                               "MPN: 740-015Serial Number: SIM000000034MAC: 02:56:53:12:00:22"
                                               "Software Version: V2.3.0_r4120Multicast Address: 239.1.2.3\n"
                                               "Multicast Port: 6010"));
    EXPECT_STREQ(worker->networkSettings, "auto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet static\n"
                                          "\taddress 198.18.0.40\n\tnetmask 255.255.255.0\n"
                                          "\tbroadcast 198.18.0.255\n\tgateway 198.18.0.1\n");

    // The same worker runs the next job the dialog names.
    worker->getVideoSettingArgs(QString::fromLatin1(uctest::OP_TX));
    worker->setFunctionName(QStringLiteral("GetVideoSetting"));
    worker->start();
    // The second answer of the same recorder, hence 2.
    ASSERT_TRUE(answers.waitFor(2));
    EXPECT_EQ(answers.name, "retVideoSettingSig");
    EXPECT_EQ(answers.result, REMOTE_OK);
    EXPECT_TRUE((answers.video == Answers::Video{2, 1, true})); // level "3", audio=1
    // `setting` is one less than the level, while the text keeps the unit's "3" with its line
    // feed.
    EXPECT_EQ(worker->setting, 2);
    EXPECT_STREQ(worker->videoQualityText, "3\n");
    worker->release();
}

TEST(unitcontrol_Worker, FollowUpJobStartedFromTheEndSlotRunsAfterTheFirstAndTheReleasedWorkerGoes)
{
    application();
    VostThr *worker = new VostThr;
    QPointer<VostThr> alive(worker);
    asManager(*worker);
    std::vector<std::pair<std::string, int>> answers;
    QObject dialog;
    // The signal comes out of the running job, whose thread may not have ended when this slot
    // calls start(). QThread ignores start() on a running thread, so the worker itself has to see
    // to it that the second job runs after the first.
    QObject::connect(worker, &VostThr::editDeviceCombi1End, &dialog, [&](int result) {
        answers.emplace_back("step1", result);
        // With "TX" the second step answers REMOTE_OK although no unit is at the address, so the
        // two answers differ.
        worker->deviceType = QStringLiteral("TX");
        worker->setFunctionName(QStringLiteral("editDevNetwSet_step2"));
        worker->start();
        // The dialog closes while the second job runs.
        worker->release();
    });
    QObject::connect(worker, &VostThr::editDeviceProcessEnd, &dialog,
                     [&](int result) { answers.emplace_back("step2", result); });
    worker->setTXUnitNetworkSettingsArgs(QString::fromLatin1(uctest::ABSENT), QStringLiteral("198.18.0.98"),
                                         QStringLiteral("255.255.255.0"), QStringLiteral("198.18.0.1"), 0, true,
                                         QStringLiteral("null"));
    worker->setFunctionName(QStringLiteral("editDevNetwSet_step1"));
    worker->start();
    QElapsedTimer timer;
    timer.start();
    // Waits for the deletion rather than for a signal: the worker may go after both jobs have
    // answered, so by then both entries have to be present.
    while (!alive.isNull() && timer.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_TRUE(alive.isNull());
    ASSERT_EQ(answers.size(), 2u);
    // int() gives both pairs the same type, which their comparison needs.
    EXPECT_EQ(answers[0], std::make_pair(std::string("step1"), int(REMOTE_NO_SOCKET)));
    EXPECT_EQ(answers[1], std::make_pair(std::string("step2"), int(REMOTE_OK)));
}

TEST(unitcontrol_Worker, JobNamesMatchExactly)
{
    application();
    VostThr *worker = new VostThr;
    QPointer<VostThr> alive(worker);
    Answers answers(worker);
    worker->rebootUnitArgs(QString::fromLatin1(uctest::OP_REBOOT));
    // Differs from the known job "RebootUnit" in case alone.
    worker->setFunctionName(QStringLiteral("rebootunit"));
    testing::internal::CaptureStdout();
    worker->start();
    // No end signal will come for an unknown job, so the worker is released at once and its
    // deletion marks the end of the run.
    worker->release();
    QElapsedTimer timer;
    timer.start();
    while (!alive.isNull() && timer.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(alive.isNull());
    EXPECT_EQ(answers.count, 0);
    EXPECT_NE(printed.find("Function rebootunit does not exist, IP is: 198.18.0.39\n"), std::string::npos);
}

} // namespace
