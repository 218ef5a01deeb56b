// Upgrades against simulated units with real SSH servers: the steps inside a
// session, the transmitter upgrade job end to end, and several units
// upgraded at once by the upgrade workers.
#include "remote_job_worker.h"
#include "remote_progress.h"
#include "remote_session.h"
#include "result_codes.h"
#include "sim_units.h"
#include "ssh_session.h"
#include "transmitter_upgrade.h"
#include "upgrade_fixtures.h"
#include "upgrade_reconnect.h"
#include "upgrade_steps.h"
#include "upgrade_worker.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using uctest::dualTransmitterPackage;
using uctest::Session;

namespace {

// The units of the upgrade LAN (CMakeLists.txt); all but UP_RX are
// second-generation transmitters running V2.3.0_r4120 with code 0x23.
constexpr const char *UP_OK = "198.18.0.61";
constexpr const char *UP_OLD = "198.18.0.62";
constexpr const char *UP_FAIL = "198.18.0.63";
constexpr const char *UP_SINGLE = "198.18.0.64";
constexpr const char *UP_RX = "198.18.0.65";       // second-generation receiver
constexpr const char *UP_CLAIMED = "198.18.0.66";  // managed by another manager
constexpr const char *UP_NEVER = "198.18.0.67";    // does not come back from a reboot
constexpr const char *UP_LEDS = "198.18.0.68";
constexpr const char *UP_DROP = "198.18.0.69";     // its reboot drops the link at once
constexpr const char *W_TX = "198.18.0.70";
constexpr const char *W_RX = "198.18.0.71";        // second-generation receiver
constexpr const char *W_TX1 = "198.18.0.72";       // first-generation transmitter, V1.9.4_r2210, 0x11
constexpr const char *W_SAME = "198.18.0.73";
constexpr const char *W_SIMHOST = "198.18.0.74";
constexpr const char *W_NULL = "198.18.0.75";
constexpr const char *W_DROP = "198.18.0.76";      // its reboot drops the link at once
constexpr const char *UP_GONE = "198.18.0.92";    // never back from a reboot, its link down
constexpr const char *UP_LATE = "198.18.0.93";    // back 70 s after a reboot, its link down till then
constexpr const char *UP_SLOW = "198.18.0.94";    // goes down only 10 s after its reboot command
constexpr const char *UP_STAYS = "198.18.0.95";   // its reboot never takes: it stays up
constexpr const char *ABSENT = "198.18.0.99";

const char *const OLD_VERSION = "V2.3.0_r4120";
const char *const NEW_VERSION = "V2.4.0_r5000";
const char *const MY_MAC = "02:56:53:12:00:3c";

QCoreApplication &application()
{
    static int argc = 1;
    static char name[] = "upgrade_sim_test";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

std::string onUnit(const char *address, const std::string &command)
{
    Session unit(address);
    EXPECT_TRUE(unit.ok()) << address;
    if (!unit.ok())
        return {};
    EXPECT_EQ(unit.exec(command), 0) << command;
    return unit.output();
}

std::string versionOf(const char *address)
{
    std::string version = onUnit(address, "cat /VERSION");
    while (!version.empty() && version.back() == '\n')
        version.pop_back();
    return version;
}

// What an upgrade leaves in "/usr/local" and "/tmp".
std::string upgradeTraces(const char *address)
{
    return onUnit(address, "ls -d /usr/local/*.run /usr/local/*.vbu /usr/local/RELEASE_V* /usr/local/DECODER_V* "
                           "/usr/local/Flash_LED.sh /tmp/upgrade_complete 2>/dev/null; true");
}

// Packages of one test in a folder of its own; its path holds no "V", which
// the destination rules look for.
class Packages {
public:
    Packages() : dir_("/tmp/pkg-" + std::to_string(::getpid()))
    {
        QProcess::execute(QStringLiteral("mkdir"), {QStringLiteral("-p"), QString::fromStdString(dir_)});
    }
    ~Packages() { QProcess::execute(QStringLiteral("rm"), {QStringLiteral("-rf"), QString::fromStdString(dir_)}); }

    std::string make(const std::string &name, const QStringList &options = {}) const
    {
        return uctest::makeTestPackage(dir_ + "/" + name, options);
    }

private:
    std::string dir_;
};

std::atomic<int> unmounts{0};

class upgrade_sim : public testing::Test {
protected:
    void SetUp() override
    {
        application();
        // A simulated unit is away for about 4 s; a unit that never comes
        // back is given up after 15 s instead of a minute.
        RebootWaitTiming timing;
        timing.settle = std::chrono::milliseconds(2000);
        timing.window = std::chrono::seconds(15);
        setUpgradeReconnectTiming(timing);
        setUpgradeStickUnmount([] { ++unmounts; });
        unmounts = 0;
    }

    int upgradeTx(const char *address, const std::string &package, const LsmData &lsm, const char *kind = "TX")
    {
        return UpgradeTxUnit(address, package.c_str(), lsm, true, QString::fromLatin1(MY_MAC), false, QString(), kind);
    }

    Packages packages;
};

TEST_F(upgrade_sim, ledFlashAndCleanUpForEachBoard)
{
    struct Case {
        const char *key;
        int start;
        const char *line;  // written to the export file by EndLEDFlash; null: nothing
    };
    const Case cases[] = {
        {"TX_Kestal_TW", 0, "1"}, {"RX_Fennic_VO", 0, "158"}, {"RX_Manager_TW", 0, "1"}, {"null", 29, nullptr}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        onUnit(UP_LEDS, "printf '' > /sys/class/gpio/export; rm -f /usr/local/Flash_LED.sh");
        Session unit(UP_LEDS);
        ASSERT_TRUE(unit.ok());
        char output[SSH_OUTPUT_BUFFER_SIZE];
        EXPECT_EQ(StartLEDFlash(unit.session(), unit.sock(), output, c.key), c.start);
        std::string script = onUnit(UP_LEDS, "cat /usr/local/Flash_LED.sh");
        if (c.line) {
            std::string gpio = std::string("/sys/class/gpio/gpio") + c.line + "/value";
            EXPECT_EQ(script.rfind(std::string("echo ") + c.line + " > /sys/class/gpio/export ;", 0), 0u) << script;
            EXPECT_NE(script.find("\techo 0 > " + gpio + " ;  \tsleep 1 ;"), std::string::npos) << script;
        } else {
            EXPECT_EQ(script, "#!/bin/ash\n");
        }
        EXPECT_EQ(EndLEDFlash(unit.session(), unit.sock(), output, c.key), 0);
        std::string exported = onUnit(UP_LEDS, "cat /sys/class/gpio/export");
        EXPECT_EQ(exported, c.line ? std::string(c.line) + "\n" : std::string()) << exported;
    }

    onUnit(UP_LEDS, "mkdir -p /usr/local/RELEASE_V1 /usr/local/DECODER_V2 && touch /usr/local/a.run /usr/local/b.vbu "
                    "/usr/local/RELEASE_V1/upgrade.sh /usr/local/keep.txt /usr/local/Flash_LED.sh");
    {
        Session unit(UP_LEDS);
        char output[SSH_OUTPUT_BUFFER_SIZE];
        EXPECT_EQ(UpgradeCleanUp(unit.session(), unit.sock(), output), 0);
    }
    EXPECT_EQ(upgradeTraces(UP_LEDS), "");
    EXPECT_EQ(onUnit(UP_LEDS, "ls /usr/local/keep.txt"), "/usr/local/keep.txt\n");
}

TEST_F(upgrade_sim, transmitterJobInstallsRebootsAndConfirmsTheVersion)
{
    std::string package = packages.make("TX_QEX_V2.4.0_r5000.run", {"--size-kb", "512"});
    auto *worker = new VostThr;
    int result = -1;
    int answers = 0;
    QObject context;
    QObject::connect(worker, &VostThr::EndOfProcess, &context, [&](int r) {
        result = r;
        ++answers;
    });
    worker->upgradeTxUnitArgs(QString::fromLatin1(UP_OK), QString::fromStdString(package));
    worker->lsmData = dualTransmitterPackage();
    worker->manager = true;
    worker->myMac = QString::fromLatin1(MY_MAC);
    worker->setFunctionName(QStringLiteral("UpgradeTxUnit"));
    worker->start();
    QElapsedTimer timer;
    timer.start();
    while (answers == 0 && timer.elapsed() < 150000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    worker->release();
    ASSERT_EQ(answers, 1);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(versionOf(UP_OK), NEW_VERSION);
    EXPECT_EQ(remoteProgressStep(), 10);
    // Installed (the package's own mark), cleaned up, and the stick let go
    // once, right after the copy.
    EXPECT_EQ(onUnit(UP_OK, "ls /tmp/upgrade_complete"), "/tmp/upgrade_complete\n");
    EXPECT_EQ(onUnit(UP_OK, "ls -d /usr/local/*.run /usr/local/RELEASE_V* 2>/dev/null; true"), "");
    EXPECT_EQ(unmounts, 1);
    EXPECT_NE(onUnit(UP_OK, "cat /var/log/standins.log"), "");
}

TEST_F(upgrade_sim, transmitterJobResults)
{
    struct Case {
        const char *name;
        const char *address;
        QStringList options;
        LsmData lsm;
        const char *kind;
        int result;
        const char *versionAfter;
        bool untouched;  // nothing copied to the unit, no LED script
    };
    LsmData single = dualTransmitterPackage();
    single.upgradeFormat = QStringLiteral("Single");
    const Case cases[] = {
        {"old version after the reboot", UP_OLD, {"--installs", "-"}, dualTransmitterPackage(), "TX", 7, OLD_VERSION, false},
        {"installation exits 2", UP_FAIL, {"--install-exit", "2"}, dualTransmitterPackage(), "TX", 12, OLD_VERSION, false},
        {"Single format", UP_SINGLE, {"--format", "Single"}, single, "TX", 19, OLD_VERSION, true},
        {"receiver asked as a transmitter", UP_RX, {}, dualTransmitterPackage(), "TX", 6, OLD_VERSION, true},
        {"unit of another manager", UP_CLAIMED, {}, dualTransmitterPackage(), "TX", 27, OLD_VERSION, true},
        {"never comes back", UP_NEVER, {}, dualTransmitterPackage(), "TX", 3, nullptr, false},
        {"no unit there", ABSENT, {}, dualTransmitterPackage(), "TX", 3, nullptr, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string package = packages.make("TX_QEX_V2.4.0_r5000.run", c.options);
        unmounts = 0;
        EXPECT_EQ(upgradeTx(c.address, package, c.lsm, c.kind), c.result);
        EXPECT_EQ(unmounts, 1);
        if (c.versionAfter) {
            EXPECT_EQ(versionOf(c.address), c.versionAfter);
        }
        if (c.untouched && std::string(c.address) != ABSENT) {
            EXPECT_EQ(upgradeTraces(c.address), "");
        }
    }
    // A unit that failed its installation is not rebooted.
    EXPECT_EQ(onUnit(UP_FAIL, "cat /var/log/standins.log 2>/dev/null | grep -c reboot; true"), "0\n");
}

// The reconnection wait at its full length (5 s, then 60 s of attempts) on
// units whose link is down while they are away: attempts get no refusal and
// last until they are given up, yet the wait ends when its window does, and
// a unit that answers only later is not taken.
class upgrade_reconnect_wait : public upgrade_sim {
protected:
    static constexpr auto WAIT = std::chrono::seconds(65);
    static constexpr auto SLACK = std::chrono::seconds(5);

    // How long waitForRebootedUnit took on `address` once it was rebooted.
    std::chrono::steady_clock::duration waitAfterReboot(const char *address)
    {
        setUpgradeReconnectTiming(RebootWaitTiming{});
        RebootWatch watch(address);
        onUnit(address, "/sbin/reboot");
        auto start = std::chrono::steady_clock::now();
        int sock = waitForRebootedUnit(watch);
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_LT(sock, 0);
        if (sock >= 0)
            ::close(sock);
        return waited;
    }
};

TEST_F(upgrade_reconnect_wait, endsWithItsWindowForAUnitThatNeverComesBack)
{
    auto waited = waitAfterReboot(UP_GONE);
    EXPECT_GE(waited, WAIT);
    EXPECT_LT(waited, WAIT + SLACK);
}

TEST_F(upgrade_reconnect_wait, doesNotTakeAUnitThatComesBackAfterItsWindow)
{
    auto waited = waitAfterReboot(UP_LATE);
    EXPECT_GE(waited, WAIT);
    EXPECT_LT(waited, WAIT + SLACK);
    // It does come back, only later: what was refused was its lateness.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int sock = -1;
    while ((sock = SSHGetSocket(UP_LATE)) < 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_GE(sock, 0) << "the unit never came back";
    if (sock >= 0)
        ::close(sock);
}

TEST_F(upgrade_sim, transmitterJobRefusesMissingPackages)
{
    std::string package = packages.make("TX_QEX_V2.4.0_r5000.run");
    EXPECT_EQ(upgradeTx(UP_SINGLE, "", dualTransmitterPackage()), 1);
    EXPECT_EQ(upgradeTx(UP_SINGLE, "/mnt/usb/pulled.run", dualTransmitterPackage()), 1);
    EXPECT_EQ(upgradeTx("", package, dualTransmitterPackage()), 1);
    EXPECT_EQ(unmounts, 3);
    // A name without a version gives no destination: nothing is copied.
    std::string unnamed = packages.make("tx-package.run");
    EXPECT_EQ(upgradeTx(UP_SINGLE, unnamed, dualTransmitterPackage()), 14);
    EXPECT_EQ(upgradeTraces(UP_SINGLE), "");
}

// Records one worker's signals in the GUI thread.
struct WorkerRun {
    std::vector<std::string> progress;
    int finishedCount = 0;
    int status = -1;
    QString ip, device, swVersion, mac;
    int row = -1;
};

struct Batch {
    std::vector<std::unique_ptr<WorkerRun>> runs;
    std::vector<QThread *> threads;
    QObject context;

    void add(UpgradeThread *worker)
    {
        runs.push_back(std::make_unique<WorkerRun>());
        WorkerRun *run = runs.back().get();
        auto *thread = new QThread;
        threads.push_back(thread);
        worker->moveToThread(thread);
        QObject::connect(thread, &QThread::started, worker, &UpgradeThread::process);
        QObject::connect(worker, &UpgradeThread::upgradeProgress, &context,
                         [run](QString value, int) { run->progress.push_back(value.toStdString()); });
        QObject::connect(worker, &UpgradeThread::finished, &context,
                         [run](QString ip, int status, int row, QString device, QString swVersion, QString mac) {
                             ++run->finishedCount;
                             run->status = status;
                             run->ip = ip;
                             run->row = row;
                             run->device = device;
                             run->swVersion = swVersion;
                             run->mac = mac;
                         });
        // Quit from the worker's own thread: a queued quit could still be
        // waiting in this thread's queue when runAll stops processing events.
        QObject::connect(worker, &UpgradeThread::finished, thread, &QThread::quit, Qt::DirectConnection);
        QObject::connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    }

    void runAll(int seconds)
    {
        for (QThread *thread : threads)
            thread->start();
        QElapsedTimer timer;
        timer.start();
        auto done = [this] {
            for (const auto &run : runs) {
                if (run->finishedCount == 0)
                    return false;
            }
            return true;
        };
        while (!done() && timer.elapsed() < seconds * 1000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
        for (QThread *thread : threads) {
            thread->wait(30000);
            delete thread;
        }
        // Late signals, if any, would arrive now.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

UpgradeThread *worker(const char *address, const std::string &package, const char *device, const char *type,
                      int row, const LsmData &lsm)
{
    auto *w = new UpgradeThread;
    w->ip = QString::fromLatin1(address);
    w->mac = QStringLiteral("02:56:53:00:00:%1").arg(row, 2, 10, QLatin1Char('0'));
    w->device = QString::fromLatin1(device);
    w->deviceType = QString::fromLatin1(type);
    w->row = row;
    w->upgradeFile = QString::fromStdString(package);
    w->lsmData = lsm;
    return w;
}

TEST_F(upgrade_sim, workersUpgradeSeveralUnitsAtOnceAndEachFinishesOnce)
{
    std::string tx = packages.make("TX_QEX_V2.4.0_r5000.run");
    std::string rx = packages.make("RX_QEX_V2.4.0_r5000.run", {"--board-class", "Receiver"});
    std::string tx1 = packages.make("TX_QEX_V1.9.5_r2300.run", {"--installs", "V1.9.5_r2300"});
    std::string same = packages.make("TX_QEX_V2.3.0_r4120.run", {"--version", OLD_VERSION});
    LsmData receiverFacts = dualTransmitterPackage();
    receiverFacts.boardClass = QStringLiteral("Receiver");

    Batch batch;
    batch.add(worker(W_TX, tx, "tx", "Kestal_TW", 0, dualTransmitterPackage()));
    batch.add(worker(W_RX, rx, "rx", "Kestal_TW", 1, receiverFacts));
    batch.add(worker(W_TX1, tx1, "tx", "Fennic_TW", 2, dualTransmitterPackage()));
    batch.add(worker(W_SAME, same, "tx", "Kestal_TW", 3, dualTransmitterPackage(QString::fromLatin1(OLD_VERSION))));
    batch.add(worker(W_NULL, tx, "tx", "Null", 4, dualTransmitterPackage()));
    batch.add(worker(ABSENT, tx, "tx", "Kestal_TW", 5, dualTransmitterPackage()));
    batch.add(worker(W_TX, "/tmp/no-such-package.run", "tx", "Kestal_TW", 6, dualTransmitterPackage()));
    UpgradeThread *simulated = worker(W_SIMHOST, tx, "tx", "Kestal_TW", 7, dualTransmitterPackage());
    simulated->simulation = true;
    simulated->simUName = QStringLiteral("root");
    simulated->simPassword = QStringLiteral("sim");
    simulated->simTargetPath = QStringLiteral("/tmp/VX.X.X_rXXXX.run");
    batch.add(simulated);
    UpgradeThread *longPath = worker(W_SIMHOST, tx, "tx", "Kestal_TW", 8, dualTransmitterPackage());
    longPath->simulation = true;
    longPath->simUName = QStringLiteral("root");
    longPath->simPassword = QStringLiteral("sim");
    longPath->simTargetPath = QStringLiteral("/tmp/") + QString(100, QLatin1Char('d')) + QStringLiteral("/VX.X.X_rXXXX.run");
    batch.add(longPath);

    batch.runAll(150);

    struct Expected {
        int status;
        const char *swVersion;
        std::vector<std::string> progress;
    };
    const std::vector<std::string> all = {"0", "10", "20", "40", "60", "80", "90"};
    const Expected expected[] = {
        {0, NEW_VERSION, all},
        {0, NEW_VERSION, all},
        {0, "V1.9.5_r2300", all},
        {24, OLD_VERSION, {"0", "10"}},
        {8, OLD_VERSION, {"0", "10"}},
        {3, "Null", {"0"}},
        {14, "Null", {"0"}},
        {0, "Null", {"0", "10", "20"}},
        {14, "Null", {"0", "10", "20"}},
    };
    ASSERT_EQ(batch.runs.size(), std::size(expected));
    for (size_t i = 0; i < batch.runs.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        const WorkerRun &run = *batch.runs[i];
        EXPECT_EQ(run.finishedCount, 1);
        EXPECT_EQ(run.status, expected[i].status);
        EXPECT_EQ(run.row, static_cast<int>(i));
        EXPECT_EQ(run.swVersion.toStdString(), expected[i].swVersion);
        EXPECT_EQ(run.progress, expected[i].progress);
        EXPECT_EQ(run.mac, QStringLiteral("02:56:53:00:00:%1").arg(i, 2, 10, QLatin1Char('0')));
    }
    EXPECT_EQ(versionOf(W_TX), NEW_VERSION);
    EXPECT_EQ(versionOf(W_RX), NEW_VERSION);
    EXPECT_EQ(versionOf(W_TX1), "V1.9.5_r2300");
    EXPECT_EQ(upgradeTraces(W_SAME), "");
    EXPECT_EQ(versionOf(W_SAME), OLD_VERSION);
    // The simulated device's file, named with its MAC, on the test host.
    EXPECT_EQ(onUnit(W_SIMHOST, "ls /tmp/V*"), "/tmp/V2.4.0_r5000.run02:56:53:00:00:07\n");
}

TEST_F(upgrade_sim, aUnitCountsBackOnlyOnceItWentDown)
{
    // The release is flashed for the next boot, so the first attempts after
    // the reboot command reach a unit whose reboot starts 10 s late while it
    // still runs the old one: it is back only after it went down, with the
    // new one. A unit whose reboot never takes did not come back. Waits as
    // an upgrade's, but a unit that never goes down is given up after 20 s
    // instead of a minute.
    RebootWaitTiming timing;
    timing.goneWithin = std::chrono::seconds(20);
    setUpgradeReconnectTiming(timing);
    std::string package = packages.make("TX_QEX_V2.4.0_r5000.run", {"--staged"});
    Batch batch;
    batch.add(worker(UP_SLOW, package, "tx", "Kestal_TW", 0, dualTransmitterPackage()));
    batch.add(worker(UP_STAYS, package, "tx", "Kestal_TW", 1, dualTransmitterPackage()));
    batch.runAll(150);

    ASSERT_EQ(batch.runs.size(), 2u);
    const WorkerRun &slow = *batch.runs[0];
    EXPECT_EQ(slow.finishedCount, 1);
    EXPECT_EQ(slow.status, 0);
    EXPECT_EQ(slow.swVersion.toStdString(), NEW_VERSION);
    EXPECT_EQ(slow.progress, (std::vector<std::string>{"0", "10", "20", "40", "60", "80", "90"}));
    EXPECT_EQ(versionOf(UP_SLOW), NEW_VERSION);

    const WorkerRun &stays = *batch.runs[1];
    EXPECT_EQ(stays.finishedCount, 1);
    EXPECT_EQ(stays.status, 3);
    EXPECT_EQ(stays.swVersion.toStdString(), OLD_VERSION);
    EXPECT_EQ(stays.progress, (std::vector<std::string>{"0", "10", "20", "40", "60", "80"}));
    for (const char *unit : {UP_SLOW, UP_STAYS})
        EXPECT_EQ(onUnit(unit, "grep -c reboot /var/log/standins.log"), "1\n") << unit;
}

TEST_F(upgrade_sim, aRebootThatDropsTheLinkAtOnceCountsAsSentAndTheVersionJudges)
{
    // Units whose reboot takes the SSH connection with it before the
    // command's end is reported, as an appliance's does; the job and a worker
    // at once.
    std::string package = packages.make("TX_QEX_V2.4.0_r5000.run");
    int jobResult = -1;
    std::thread job([&] { jobResult = upgradeTx(UP_DROP, package, dualTransmitterPackage()); });
    Batch batch;
    batch.add(worker(W_DROP, package, "tx", "Kestal_TW", 0, dualTransmitterPackage()));
    batch.runAll(150);
    job.join();

    EXPECT_EQ(jobResult, 0);
    EXPECT_EQ(versionOf(UP_DROP), NEW_VERSION);
    ASSERT_EQ(batch.runs.size(), 1u);
    const WorkerRun &run = *batch.runs[0];
    EXPECT_EQ(run.finishedCount, 1);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.swVersion.toStdString(), NEW_VERSION);
    EXPECT_EQ(run.progress, (std::vector<std::string>{"0", "10", "20", "40", "60", "80", "90"}));
    EXPECT_EQ(versionOf(W_DROP), NEW_VERSION);
    for (const char *unit : {UP_DROP, W_DROP})
        EXPECT_EQ(onUnit(unit, "grep -c reboot /var/log/standins.log"), "1\n") << unit;
}

} // namespace
