// A unit that stops answering in the middle of a session: every operation
// gives up with its own result code within its bound and leaves nothing
// half-written behind. The unit's sshd process serving one connection is
// stopped (SIGSTOP), so the TCP connection stays up and silent.
#include "result_codes.h"
#include "sim_units.h"
#include "ssh_scp.h"

#include "testsupport/isolation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using uctest::Session;

namespace {

using Clock = std::chrono::steady_clock;

// The unit's process that serves `session` (the parent of its commands).
std::string serverProcess(Session &session)
{
    if (session.exec("echo $PPID") != REMOTE_OK)
        return "";
    std::string pid = session.output();
    return pid.substr(0, pid.find('\n'));
}

struct Outcome {
    int result = -1;
    double seconds = 0;
    std::string output;
};

struct StalledOperation {
    const char *name;
    int expected;
    double atLeast;
    double atMost;
    std::unique_ptr<Session> session;
    std::function<int(Session &, std::string &)> run;
    Outcome outcome;
};

// Names in `dir` other than "." and "..".
std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (dirent *e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, ".."))
                names.push_back(e->d_name);
        }
        ::closedir(d);
    }
    return names;
}

off_t sizeOf(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(unitcontrol_Stalled, EveryOperationFailsWithItsCodeWithinItsBound)
{
    vosttest::TempDir local;
    vosttest::writeFile(local / "twenty-megabytes", std::string(20 * 1024 * 1024, 'z'));
    const std::string upload = local / "twenty-megabytes";
    const std::string fetched = local.path() + "/fetched";
    ASSERT_EQ(::mkdir(fetched.c_str(), 0755), 0);

    Session controller(uctest::FROZEN);
    ASSERT_TRUE(controller.ok());
    // A reader that takes one megabyte from the pipe and then holds it open
    // without reading: the unit's copy program blocks writing into it.
    ASSERT_EQ(controller.exec("rm -f /tmp/stall-fifo && mkfifo /tmp/stall-fifo && truncate -s 400M /tmp/stall-big"
                              " && { (exec 3</tmp/stall-fifo; head -c 1000000 <&3 >/dev/null; exec sleep 600)"
                              " </dev/null >/dev/null 2>&1 & echo $!; }"),
              REMOTE_OK);
    const std::string reader = std::string(controller.output()).substr(0, std::string(controller.output()).find('\n'));
    ASSERT_NE(reader, "");

    const double step = 60;
    std::vector<StalledOperation> operations;
    auto add = [&](const char *name, int expected, double atLeast, double atMost,
                   std::function<int(Session &, std::string &)> run) {
        operations.push_back({name, expected, atLeast, atMost, std::make_unique<Session>(uctest::FROZEN), run, {}});
    };
    char flushOutput[SSH_OUTPUT_BUFFER_SIZE];
    add("exec", REMOTE_NO_CHANNEL, step, step + 15, [](Session &s, std::string &) { return s.exec("true"); });
    add("flush", REMOTE_NO_CHANNEL, step, step + 15, [&](Session &s, std::string &) {
        return SSHFlushEth0Command(s.session(), s.sock(), "true", flushOutput);
    });
    add("send", REMOTE_TRANSFER_FAILED, step, step + 15, [&](Session &s, std::string &) {
        return SSHSCPSend(s.session(), s.sock(), upload.c_str(), "/tmp/stall-send");
    });
    add("get", REMOTE_FILE_MISSING, step, step + 15, [&](Session &s, std::string &) {
        return SSHSCPGet(s.session(), s.sock(), "/VERSION", (local / "version").c_str());
    });
    // The command stops its own server after its first line: the output so
    // far is kept, then the channel cannot be closed either.
    add("exec output", REMOTE_COMMAND_FAILED, 2 * step, 2 * step + 20, [](Session &s, std::string &output) {
        int rc = s.exec("echo before; sleep 1; kill -STOP $PPID");
        output = s.output();
        return rc;
    });
    add("send into a full pipe", REMOTE_TRANSFER_FAILED, step, step + 20, [&](Session &s, std::string &) {
        return SSHSCPSend(s.session(), s.sock(), upload.c_str(), "/tmp/stall-fifo");
    });
    add("get cut off", REMOTE_TRANSFER_FAILED, step, step + 20, [&](Session &s, std::string &) {
        return SSHSCPGet(s.session(), s.sock(), "/tmp/stall-big", (fetched + "/big").c_str());
    });

    std::vector<std::string> stopped;
    for (StalledOperation &op : operations) {
        ASSERT_TRUE(op.session->ok()) << op.name;
        stopped.push_back(serverProcess(*op.session));
        ASSERT_NE(stopped.back(), "") << op.name;
    }
    const std::string cutOff = stopped.back();
    stopped.pop_back();
    stopped.pop_back();  // the pipe's copy program stalls by itself
    stopped.pop_back();  // the command stops its own server
    std::string stopList;
    for (const std::string &pid : stopped)
        stopList += " " + pid;
    ASSERT_EQ(controller.exec("kill -STOP" + stopList), REMOTE_OK);

    std::vector<std::thread> threads;
    for (StalledOperation &op : operations) {
        threads.emplace_back([&op] {
            auto start = Clock::now();
            op.outcome.result = op.run(*op.session, op.outcome.output);
            op.session.reset();  // ending the session is bounded too
            op.outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        });
    }
    // Stop the download's server once its first bytes have arrived.
    Session stopper(uctest::FROZEN);
    ASSERT_TRUE(stopper.ok());
    auto watchUntil = Clock::now() + std::chrono::seconds(30);
    bool cut = false;
    while (!cut && Clock::now() < watchUntil) {
        for (const std::string &name : entries(fetched)) {
            if (sizeOf(fetched + "/" + name) > 0)
                cut = true;
        }
        if (!cut)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(cut) << "the download never started";
    EXPECT_EQ(stopper.exec("kill -STOP " + cutOff), REMOTE_OK);
    stopList += " " + cutOff;

    for (std::thread &t : threads)
        t.join();
    for (const StalledOperation &op : operations) {
        SCOPED_TRACE(op.name);
        EXPECT_EQ(op.outcome.result, op.expected);
        EXPECT_GE(op.outcome.seconds, op.atLeast - 1);
        EXPECT_LE(op.outcome.seconds, op.atMost);
    }
    EXPECT_EQ(operations[4].outcome.output, "before\n");
    EXPECT_TRUE(entries(fetched).empty()) << "a download cut off leaves no file behind";
    EXPECT_EQ(entries(local.path()).size(), 2u);

    EXPECT_EQ(stopper.exec("kill -CONT" + stopList + "; kill " + reader + "; rm -f /tmp/stall-big /tmp/stall-fifo"),
              REMOTE_OK);
}

} // namespace
