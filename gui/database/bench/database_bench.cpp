// Times the load with check and the two-copy save of a full database (250
// managed devices, half receivers and half transmitters, 500 connections, 200
// users) and reports each phase's peak memory. Each phase runs in its own
// child process so that its peak is its own. Beside them it times, in the
// same run, one parse (QDomDocument::setContent) and one serialisation of the
// same database, and reports the load and the save as ratios of those: the
// load checks two copies and should parse each at most once (goal 2x), the
// save writes two copies from one serialisation (goal 1.5x).
//
// Usage: database_bench [--dir DIR] [--rounds N]
// Runs in a private mount namespace (needs root) with "/mnt/perm" on a fresh
// tmpfs, or bound to DIR to include a real medium's flushes.
#include "database_files.h"
#include "database_schema.h"
#include "database_serializer.h"

#include <QFile>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace vostdb;

namespace {

constexpr int managedDevices = 250;
constexpr int connections = 500;
constexpr int users = 200;
constexpr int connectionsPerUser = 10;

void setAttributes(QDomElement e, std::initializer_list<std::pair<const char *, QString>> attributes)
{
    for (const auto &a : attributes)
        e.setAttribute(QLatin1String(a.first), a.second);
}

QDomElement group(QDomDocument &d, const char *name)
{
    return d.documentElement().firstChildElement(QLatin1String(name));
}

QDomDocument fullDatabase()
{
    QDomDocument d = buildDefaultDatabase(true);
    QDomElement connectionGroup = group(d, "Connections");
    for (int i = 0; i < connections; ++i) {
        QDomElement c = d.createElement(QStringLiteral("Connection"));
        const QString host = QStringLiteral("10.1.%1.%2").arg(i / 200).arg(i % 200 + 20);
        setAttributes(c, {{"Name", QStringLiteral("Desk connection %1").arg(i)},
                          {"IP_address", host},
                          {"Port", QStringLiteral("3389")},
                          {"Domain", QStringLiteral("OFFICE")},
                          {"Load_Bal", QStringLiteral("tsv://MS Terminal Services Plugin.1.Pool%1").arg(i % 7)},
                          {"Colour_depth", QStringLiteral("32")},
                          {"User_Name", QStringLiteral("operator%1").arg(i)},
                          {"Password", QStringLiteral("secret-%1").arg(i * 7919)},
                          {"viaTX", i % 2 ? QStringLiteral("true") : QStringLiteral("false")},
                          {"ExtDesk", QStringLiteral("Yes")},
                          {"Audio", QStringLiteral("Yes")},
                          {"USB_Redirection", QStringLiteral("Yes")},
                          {"NLA", QStringLiteral("Yes")},
                          {"Persistent", QStringLiteral("true")},
                          {"Connection_type", i % 3 ? QStringLiteral("Private") : QStringLiteral("Shared")}});
        connectionGroup.appendChild(c);
    }
    QDomElement userGroup = group(d, "Users");
    for (int i = 0; i < users; ++i) {
        QDomElement u = d.createElement(QStringLiteral("User"));
        setAttributes(u, {{"User_Name", QStringLiteral("user%1").arg(i)},
                          {"Password", QStringLiteral("pw%1").arg(i * 31)},
                          {"Privilege", QStringLiteral("User")}});
        for (int k = 0; k < connectionsPerUser; ++k) {
            QDomElement a = d.createElement(QStringLiteral("Associated_connections"));
            a.setAttribute(QStringLiteral("Connection_Name"),
                           QStringLiteral("Desk connection %1").arg((i * connectionsPerUser + k) % connections));
            u.appendChild(a);
        }
        QDomElement autoConnect = d.createElement(QStringLiteral("Auto_connect"));
        autoConnect.setAttribute(QStringLiteral("Auto_Connect_name"), QStringLiteral("Desk connection %1").arg(i));
        u.appendChild(autoConnect);
        userGroup.appendChild(u);
    }
    for (int i = 0; i < managedDevices; ++i) {
        const bool receiver = i % 2 == 0;
        QDomElement r = d.createElement(QLatin1String(receiver ? "RX" : "TX"));
        const QString mac = QStringLiteral("00:1B:2C:%1:%2:%3")
                                .arg(i / 256, 2, 16, QLatin1Char('0'))
                                .arg(i % 256, 2, 16, QLatin1Char('0'))
                                .arg(receiver ? 1 : 2, 2, 16, QLatin1Char('0'))
                                .toUpper();
        setAttributes(r, {{"Name", QStringLiteral("%1-%2").arg(QLatin1String(receiver ? "RX" : "TX")).arg(i)},
                          {"IP_Type", QStringLiteral("Static")},
                          {"IP_address", QStringLiteral("10.2.%1.%2").arg(i / 200).arg(i % 200 + 10)},
                          {"Network_Mask", QStringLiteral("255.255.0.0")},
                          {"Default_Gateway", QStringLiteral("10.2.0.1")},
                          {"DNS_Address", QStringLiteral("10.2.0.2")},
                          {"DNS_2_Address", QStringLiteral("0.0.0.0")},
                          {"MAC", mac},
                          {"Model_num", QStringLiteral("KX-%1").arg(receiver ? 400 : 300)},
                          {"Serial_num", QStringLiteral("SN%1").arg(100000 + i)},
                          {"SW_ver", QStringLiteral("2.7.%1\n").arg(i % 4)}});
        if (receiver)
            setAttributes(r, {{"RX_Screen_Resolution", QStringLiteral("1920x1080")},
                              {"AutoLogin", QStringLiteral("user%1").arg(i % users)},
                              {"RememberLastUser", QString()},
                              {"Hot_Key", QStringLiteral("1")}});
        group(d, receiver ? "RX_Devices" : "TX_Devices").appendChild(r);
    }
    return d;
}

DatabaseHost quietHost()
{
    return DatabaseHost{[] { return true; },
                        [](const QString &title, const QString &text) {
                            std::fprintf(stderr, "unexpected message %s: %s\n", qPrintable(title), qPrintable(text));
                        }};
}

using Clock = std::chrono::steady_clock;

struct Timings {
    double median = 0;
    double worst = 0;
};

Timings timeRounds(int rounds, const std::function<void()> &work)
{
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        work();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return Timings{ms[ms.size() / 2], ms.back()};
}

// Runs `phase` in a child; returns the child's peak resident set in KiB.
long inChild(const std::function<int()> &phase)
{
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        const int result = phase();
        std::fflush(stdout);
        ::_exit(result);
    }
    int status = 0;
    struct rusage usage {};
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "phase failed\n");
        std::exit(1);
    }
    return usage.ru_maxrss;
}

bool isolatePerm(const char *dir)
{
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::perror("private mount namespace (run as root)");
        return false;
    }
    ::mkdir("/mnt", 0755);
    ::mkdir("/mnt/perm", 0755);
    const int r = dir ? ::mount(dir, "/mnt/perm", nullptr, MS_BIND, nullptr)
                      : ::mount("tmpfs", "/mnt/perm", "tmpfs", 0, "mode=0755");
    if (r != 0) {
        std::perror("mount on /mnt/perm");
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const char *dir = nullptr;
    int rounds = 20;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--dir") && i + 1 < argc)
            dir = argv[++i];
        else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::printf("usage: %s [--dir DIR] [--rounds N]\n"
                        "Times the load with check and the two-copy save of a full database and\n"
                        "reports each phase's peak memory, beside one parse and one serialisation.\n"
                        "Needs root: runs with /mnt/perm on a private tmpfs, or bound to DIR.\n"
                        "N rounds (default 20).\n",
                        argv[0]);
            return 0;
        } else {
            std::fprintf(stderr, "usage: %s [--dir DIR] [--rounds N]\n", argv[0]);
            return 2;
        }
    }
    if (!isolatePerm(dir))
        return 1;
    std::printf("medium: %s; %d managed devices, %d connections, %d users; %d rounds\n",
                dir ? dir : "tmpfs", managedDevices, connections, users, rounds);

    const long idle = inChild([] { return 0; });
    const long built = inChild([] {
        DatabaseFiles db(quietHost());
        db.dbDocument = fullDatabase();
        return db.saveBothCopies("bench") ? 0 : 1;
    });
    std::printf("database file: %lld bytes\n", static_cast<long long>(QFile(copyAPath).size()));

    // Figures cross from the children through a pipe.
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        std::perror("pipe");
        return 1;
    }
    auto report = [&pipeFds](double median) {
        if (::write(pipeFds[1], &median, sizeof median) != sizeof median)
            return 1;
        return 0;
    };
    auto received = [&pipeFds] {
        double median = 0;
        if (::read(pipeFds[0], &median, sizeof median) != sizeof median)
            std::exit(1);
        return median;
    };

    inChild([rounds, &report] {
        QFile file(copyAPath);
        if (!file.open(QIODevice::ReadOnly))
            return 1;
        const QByteArray bytes = file.readAll();
        const Timings t = timeRounds(rounds, [&bytes] {
            QDomDocument d;
            if (!d.setContent(bytes))
                std::exit(1);
        });
        std::printf("one parse:           median %.2f ms, worst %.2f ms\n", t.median, t.worst);
        return report(t.median);
    });
    const double parse = received();

    inChild([rounds, &report] {
        QFile file(copyAPath);
        QDomDocument d;
        if (!file.open(QIODevice::ReadOnly) || !d.setContent(file.readAll()))
            return 1;
        const Timings t = timeRounds(rounds, [&d] {
            if (serializeDatabase(d).isEmpty())
                std::exit(1);
        });
        std::printf("one serialisation:   median %.2f ms, worst %.2f ms\n", t.median, t.worst);
        return report(t.median);
    });
    const double serialisation = received();

    const long loaded = inChild([rounds, &report] {
        DatabaseFiles db(quietHost());
        const Timings t = timeRounds(rounds, [&db] {
            db.dbFileName = db.currentFileCheck();
            db.loadDatabaseFile();
        });
        std::printf("load with check:     median %.2f ms, worst %.2f ms\n", t.median, t.worst);
        return db.dbFileName == copyAPath ? report(t.median) : 1;
    });
    const double load = received();

    const long saved = inChild([rounds, &report] {
        DatabaseFiles db(quietHost());
        db.dbFileName = db.currentFileCheck();
        db.loadDatabaseFile();
        bool ok = true;
        const Timings t = timeRounds(rounds, [&db, &ok] { ok = db.saveBothCopies("bench") && ok; });
        std::printf("save of both copies: median %.2f ms, worst %.2f ms\n", t.median, t.worst);
        return ok ? report(t.median) : 1;
    });
    const double save = received();

    // After a main-window save the two copies differ, and both are parsed.
    inChild([rounds, &report] {
        DatabaseFiles db(quietHost());
        db.dbFileName = db.currentFileCheck();
        db.loadDatabaseFile();
        db.backupDatabaseFile(db.dbFileName);
        db.dbDocument.documentElement().firstChildElement(QStringLiteral("Connections"))
            .firstChildElement().setAttribute(QStringLiteral("Port"), QStringLiteral("3390"));
        if (!db.saveDatabaseFile())
            return 1;
        const Timings t = timeRounds(rounds, [&db] {
            db.dbFileName = db.currentFileCheck();
            db.loadDatabaseFile();
        });
        std::printf("load, copies differ: median %.2f ms, worst %.2f ms\n", t.median, t.worst);
        return db.dbFileName == copyAPath ? report(t.median) : 1;
    });
    const double loadDiffering = received();


    std::printf("load with check = %.2f x one parse (goal at most 2; %.2f x when the copies differ); "
                "save of both copies = %.2f x one serialisation (goal at most 1.5)\n",
                load / parse, loadDiffering / parse, save / serialisation);
    std::printf("peak resident set: idle process %ld KiB; building %ld KiB; load with check %ld KiB; "
                "save %ld KiB\n",
                idle, built, loaded, saved);
    return 0;
}
