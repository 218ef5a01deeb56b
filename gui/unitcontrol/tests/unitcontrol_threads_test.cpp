// Many worker threads connecting, running commands, copying and ending their
// sessions at once, as the remote job and upgrade workers do, while the GUI
// thread reads the progress words. Built with ThreadSanitizer by
// scripts/test.d/tsan-unitcontrol.sh.
#include "remote_progress.h"
#include "result_codes.h"
#include "sim_units.h"
#include "ssh_scp.h"

#include "testsupport/isolation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using uctest::Session;

namespace {

// Lets WORKERS threads open ROUNDS sessions each, while one more thread keeps reading the progress
// words they write. A worker runs a command with its own text and exit status, then copies a file,
// so a result taken from another thread shows up as a mismatch. Problems go into the worker's own
// WorkerReport, which the test reads after join and therefore without a lock.
constexpr int WORKERS = 12;
constexpr int ROUNDS = 3;

struct WorkerReport {
    int rounds = 0;
    std::string firstProblem;

    void problem(const std::string &what)
    {
        // Keeps the first message, since later ones may be consequences of it.
        if (firstProblem.empty())
            firstProblem = what;
    }
};

void work(int id, const std::string &dir, WorkerReport &report)
{
    const char *unit = id % 2 ? uctest::THREADS_A : uctest::THREADS_B;
    const std::string name = "worker-" + std::to_string(id);
    for (int round = 0; round < ROUNDS; ++round) {
        setRemoteJobName(QString::fromStdString(name));
        setRemoteProgressStep(round);
        setRemoteProgressText(QString::fromStdString(name + " connecting"));
        Session session(unit, id % 3 == 0 ? "" : "password");
        if (!session.ok()) {
            report.problem("connect gave " + std::to_string(session.connectResult()));
            // Skips the count as well, so a failed connection also shows in the rounds.
            continue;
        }
        // Neighbouring workers expect different codes: in round 2, worker 4 exits with 6 and
        // worker 5 with 0.
        const int status = (id + round) % 7;
        const std::string line = name + " round " + std::to_string(round);
        if (session.exec("echo " + line + "; exit " + std::to_string(status)) != REMOTE_OK)
            report.problem("exec failed");
        else if (session.output() != line + "\n" || SSHGetCommandStatus() != COMMAND_STATUS_EXITED
                 || SSHGetExitCode() != status)
            report.problem("another command's result: " + std::string(session.output()) + " exit "
                           + std::to_string(SSHGetExitCode()));

        // One file name per worker keeps copies apart in the shared folder.
        const std::string local = dir + "/" + name;
        if (SSHSCPGet(session.session(), session.sock(), "/COMPATIBILITY", local.c_str()) != REMOTE_OK
            || vosttest::readFile(local).empty())
            report.problem("copy failed");
        setRemoteStatusText(QString::fromStdString(name + " done"));
        ++report.rounds;
    }
}

TEST(unitcontrol_Threads, ManySessionsAtOnceEachKeepTheirOwnResults)
{
    vosttest::TempDir dir;
    std::atomic<bool> finished{false};
    std::thread gui([&] {
        while (!finished) {
            remoteProgressStep();
            remoteProgressText();
            remoteStatusText();
            remoteJobName();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    // Sized before the threads start and not resized later, so the references handed to them stay
    // valid.
    std::vector<WorkerReport> reports(WORKERS);
    std::vector<std::thread> workers;
    // std::thread copies its arguments; std::ref makes the worker fill the report in the vector.
    for (int id = 0; id < WORKERS; ++id)
        workers.emplace_back(work, id, dir.path(), std::ref(reports[static_cast<size_t>(id)]));
    for (std::thread &worker : workers)
        worker.join();
    // Set after the workers have ended, so the reader runs alongside all of their work.
    finished = true;
    gui.join();

    for (int id = 0; id < WORKERS; ++id) {
        SCOPED_TRACE("worker " + std::to_string(id));
        EXPECT_EQ(reports[static_cast<size_t>(id)].firstProblem, "");
        EXPECT_EQ(reports[static_cast<size_t>(id)].rounds, ROUNDS);
    }
}

} // namespace
