// Which file of a name the launcher runs, as execvp would, and what it says
// at once when none can run: a file the kernel cannot execute goes to
// /bin/sh only when it is text.
#include "isolation.h"
#include "run_program.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// A file named "tool" in one of the PATH folders d1, d2 and d3. A script
// writes what it was given to the file MARKER stands for; FOLDER stands for
// the folder that holds d1, d2 and d3.
struct Entry {
    const char *dir;
    enum { Executable, NotExecutable, Folder } kind;
    std::string text;
};

struct Case {
    const char *what;
    std::vector<Entry> entries;
    const char *ran;  // what the script that ran wrote, or nullptr: none ran
    const char *said; // the launcher's message when none ran
};

const std::string Script = "#!/bin/sh\necho \"$0\" \"$@\" > MARKER\n";

const Case Cases[] = {
    {"a script whose interpreter is missing is passed over",
     {{"d1", Entry::Executable, "#!/nonexistent/sh\necho first > MARKER\n"}, {"d2", Entry::Executable, Script}},
     "d2/tool a b", nullptr},
    {"a folder and a file that may not be executed are passed over",
     {{"d1", Entry::Folder, ""}, {"d2", Entry::NotExecutable, Script}, {"d3", Entry::Executable, Script}},
     "d3/tool a b", nullptr},
    {"text without a #! line runs through /bin/sh",
     {{"d1", Entry::Executable, "echo \"$0\" \"$@\" > MARKER\n"}}, "d1/tool a b", nullptr},
    {"text with a NUL byte after its first line runs through /bin/sh",
     {{"d1", Entry::Executable, "echo \"$0\" \"$@\" > MARKER\n\0\n"s}}, "d1/tool a b", nullptr},
    {"an ELF file the kernel refuses fails at once",
     {{"d1", Entry::Executable, "\177ELF\2\1\1 garbage\n"}, {"d2", Entry::Executable, Script}}, nullptr,
     "Exec format error"},
    {"a NUL byte in the first line is no text",
     {{"d1", Entry::Executable, "echo x\0y > MARKER\n"s}}, nullptr, "Exec format error"},
    {"a missing interpreter is named",
     {{"d1", Entry::Executable, "#!/nonexistent/sh -e\necho first > MARKER\n"}}, nullptr,
     "its interpreter /nonexistent/sh: No such file or directory"},
    {"the missing interpreter of an interpreter that is a script is named",
     {{"d1", Entry::Executable, "#!FOLDER/d2/tool\necho first > MARKER\n"},
      {"d2", Entry::Executable, "#!/nonexistent/inner\necho second > MARKER\n"}},
     nullptr, "its interpreter /nonexistent/inner: No such file or directory"},
    {"the carriage return of a CR-LF script is shown",
     {{"d1", Entry::Executable, "#!/bin/sh\r\necho crlf > MARKER\r\n"}}, nullptr,
     "its interpreter /bin/sh\\r: No such file or directory"},
    {"a folder of the name only is not run",
     {{"d1", Entry::Folder, ""}}, nullptr, "Permission denied"},
};

std::string replaced(std::string text, const std::string &name, const std::string &by)
{
    for (size_t at; (at = text.find(name)) != std::string::npos;)
        text.replace(at, name.size(), by);
    return text;
}

TEST(SessionExec, RunsTheFileOfTheNameThatExecvpWouldOrSaysWhyNoneCan)
{
    for (const Case &c : Cases) {
        SCOPED_TRACE(c.what);
        vosttest::TempDir dir;
        const std::string marker = dir / "ran";
        for (const Entry &entry : c.entries) {
            const std::string file = dir / entry.dir + "/tool";
            if (entry.kind == Entry::Folder) {
                ASSERT_EQ(mkdir((dir / entry.dir).c_str(), 0755), 0);
                ASSERT_EQ(mkdir(file.c_str(), 0755), 0);
                continue;
            }
            vosttest::writeFile(file, replaced(replaced(entry.text, "MARKER", marker), "FOLDER", dir.path()));
            ASSERT_EQ(chmod(file.c_str(), entry.kind == Entry::Executable ? 0755 : 0644), 0);
        }
        const std::string pidFile = dir / "tool.pid";
        // The scripts end at once; the run ends when they have (they hold its output).
        const vosttest::ProgramResult r = vosttest::runProgram(
            {"/usr/bin/env", "PATH=" + (dir / "d1") + ":" + (dir / "d2") + ":" + (dir / "d3"), SESSION_EXEC,
             pidFile, "tool", "a", "b"});
        if (c.ran) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(vosttest::readFile(marker), dir.path() + "/" + c.ran + "\n");
            EXPECT_FALSE(vosttest::readFile(pidFile).empty());
        } else {
            EXPECT_EQ(r.status, 127);
            EXPECT_EQ(r.err, std::string("session-exec: cannot run tool: ") + c.said + "\n");
            EXPECT_EQ(vosttest::readFile(marker), "");
            EXPECT_EQ(access(pidFile.c_str(), F_OK), -1);
        }
    }
}

// Chains of scripts, each the interpreter of the one before, as the kernel
// runs them: five scripts at most here (it reads a sixth's "#!" line only to
// say its interpreter is missing); a chain too long or looping is said so,
// and only an interpreter that is missing is named as missing.
struct ChainCase {
    const char *what;
    int scripts;      // c0 .. c<scripts-1>, each naming the next
    const char *last; // what the last one names; FOLDER stands for their folder
    const char *said; // the launcher's message, or nullptr: the last script ran
};

const ChainCase Chains[] = {
    {"five scripts run", 5, "/bin/sh", nullptr},
    {"a missing interpreter the sixth script names is named", 6, "/nonexistent/sixth",
     "its interpreter /nonexistent/sixth: No such file or directory"},
    {"six scripts are more than the kernel runs", 6, "/bin/sh",
     "its #! chain is 6 scripts long, longer than the kernel follows"},
    {"no script of a chain too long is named as missing", 7, "/nonexistent/seventh",
     "its #! chain is 7 scripts long, longer than the kernel follows"},
    {"a chain that comes round again says so", 3, "FOLDER/c1",
     "its interpreters loop: FOLDER/c0 -> FOLDER/c1 -> FOLDER/c2 -> FOLDER/c1"},
    {"a script that names itself says so", 1, "FOLDER/c0", "its interpreters loop: FOLDER/c0 -> FOLDER/c0"},
};

TEST(SessionExec, FollowsChainsOfInterpretersAsTheKernelDoesAndSaysWhereOneEnds)
{
    for (const ChainCase &c : Chains) {
        SCOPED_TRACE(c.what);
        vosttest::TempDir dir;
        const std::string marker = dir / "ran";
        for (int i = 0; i < c.scripts; ++i) {
            const std::string next =
                i + 1 < c.scripts ? dir / ("c" + std::to_string(i + 1)) : replaced(c.last, "FOLDER", dir.path());
            const std::string script = dir / ("c" + std::to_string(i));
            vosttest::writeFile(script, "#!" + next + "\necho \"$0\" > " + marker + "\n");
            ASSERT_EQ(chmod(script.c_str(), 0755), 0);
        }
        const std::string first = dir / "c0";
        const std::string pidFile = dir / "c.pid";
        const vosttest::ProgramResult r = vosttest::runProgram({SESSION_EXEC, pidFile, first});
        if (!c.said) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(vosttest::readFile(marker), dir / ("c" + std::to_string(c.scripts - 1)) + "\n");
            continue;
        }
        EXPECT_EQ(r.status, 127);
        EXPECT_EQ(r.err, "session-exec: cannot run " + first + ": " + replaced(c.said, "FOLDER", dir.path()) + "\n");
        EXPECT_EQ(vosttest::readFile(marker), "");
    }
}

} // namespace
