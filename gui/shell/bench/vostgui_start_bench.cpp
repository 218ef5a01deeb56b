// Time from exec to the first paint of vostgui's main window on a simulated
// management unit's screen, its CPU limited to two cores (taskset -c 0,1):
//   vostgui_start_bench [--rounds N]
// with a full database (250 devices, 250 connections, 200 users, the admin
// user associated with every connection) beside the reference, a new unit's
// default database, measured in the same run, rounds interleaved. Reports the
// medians, their ratio, the full database's figure against the 1 s target and
// the lines each start writes to the unit's system log. Each line reads the
// display session identifier afresh, which the simulator serves from its
// kernel module host: the bench measures one line's cost in the unit (beside
// one read of a plain file) and gives the lines' share of the first paint,
// and the figures without it, which are the front end's own.
// Needs root (the unit simulator). Not run by CI.
#include "sim/testing/simlan.h"

#include "database_schema.h"
#include "database_serializer.h"

#include <QCryptographicHash>
#include <QDomDocument>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

QDomElement append(QDomDocument &document, QDomElement parent, const char *tag,
                   const std::vector<std::pair<const char *, QString>> &attributes)
{
    QDomElement element = document.createElement(tag);
    for (const auto &a : attributes)
        element.setAttribute(a.first, a.second);
    parent.appendChild(element);
    return element;
}

QByteArray fullDatabase()
{
    QDomDocument document = vostdb::buildDefaultDatabase(true);
    QDomElement root = document.documentElement();
    QDomElement connections = root.firstChildElement("Connections");
    QDomElement users = root.firstChildElement("Users");
    QDomElement admin = users.firstChildElement("User");
    for (int i = 1; i < 250; ++i) {
        const QString name = QString("Desk_%1").arg(i, 3, 10, QChar('0'));
        append(document, connections, "Connection",
               {{"Name", name}, {"IP_address", QString("10.1.%1.%2").arg(i / 200).arg(i % 200 + 1)},
                {"Port", "3389"}, {"Domain", ""}, {"Load_Bal", ""}, {"Colour_depth", "32"}, {"User_Name", "u"},
                {"Password", "p"}, {"viaTX", "false"}, {"ExtDesk", ""}, {"Audio", ""}, {"USB_Redirection", ""},
                {"Connection_type", "Shared"}});
        append(document, admin, "Associated_connections", {{"Connection_Name", name}});
    }
    for (int i = 1; i < 200; ++i) {
        QDomElement user = append(document, users, "User",
                                  {{"User_Name", QString("user%1").arg(i)}, {"Password", "pw"},
                                   {"Privilege", "User"}});
        for (int c = 0; c < 4; ++c)
            append(document, user, "Associated_connections",
                   {{"Connection_Name", QString("Desk_%1").arg((i + c) % 249 + 1, 3, 10, QChar('0'))}});
    }
    QDomElement rx = root.firstChildElement("RX_Devices");
    QDomElement tx = root.firstChildElement("TX_Devices");
    for (int i = 0; i < 250; ++i) {
        const bool receiver = i % 2 == 0;
        const QString mac = QString("02:00:00:00:%1:%2").arg(i / 256, 2, 16, QChar('0')).arg(i % 256, 2, 16, QChar('0'));
        // Addresses on no LAN: the audits go out and stay unanswered.
        append(document, receiver ? rx : tx, receiver ? "RX" : "TX",
               {{"Name", QString(receiver ? "rx%1" : "tx%1").arg(i)}, {"IP_Type", "Static"},
                {"IP_address", QString("203.0.113.%1").arg(i % 250 + 1)}, {"Network_Mask", "255.255.255.0"},
                {"Default_Gateway", ""}, {"MAC", mac}, {"Model_num", receiver ? "740-020" : "740-010"},
                {"Serial_num", QString("SN%1").arg(i)}, {"SW_ver", "V2.3.0_r4120"}});
    }
    return vostdb::serializeDatabase(document);
}

void seed(const std::string &root, const QByteArray &bytes)
{
    const QByteArray sum = QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex() + "\n";
    std::filesystem::create_directories(root + "/mnt/perm");
    for (const char *copy : {"A", "B"}) {
        std::ofstream(root + "/mnt/perm/VostData" + copy + ".xml", std::ios::binary).write(bytes.data(), bytes.size());
        std::ofstream(root + "/mnt/perm/checksum" + copy, std::ios::binary).write(sum.data(), sum.size());
    }
    // Every round is a first start: admin logs on by auto-login.
    std::filesystem::remove(root + "/tmp/guiBootCount.txt");
}

// Lines vostgui has written to the unit's system log so far.
double logLines(const std::string &root)
{
    std::ifstream in(root + "/var/log/messages");
    double count = 0;
    for (std::string line; std::getline(in, line);)
        count += line.find(" vostgui: ") != std::string::npos;
    return count;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = 5;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::printf("usage: vostgui_start_bench [--rounds N]\n");
            return std::strcmp(argv[i], "--help") && std::strcmp(argv[i], "-h") ? 2 : 0;
        }
    }
    sim::Lan lan("vgbench");
    lan.addUnit({"mgr", "manager", 2, "", {"--no-sshd", "--screen", "800x600"}});
    const std::string root = lan.root("mgr");
    const QByteArray full = fullDatabase();
    const QByteArray reference = vostdb::serializeDatabase(vostdb::buildDefaultDatabase(true));

    std::vector<double> fullMs, referenceMs, fullLines, referenceLines;
    for (int round = 0; round < rounds; ++round) {
        for (bool isFull : {true, false}) {
            seed(root, isFull ? full : reference);
            const double linesBefore = logLines(root);
            sim::ExecResult r = lan.exec("mgr", {"taskset", "-c", "0,1", FIRST_PAINT, VOSTGUI}, 60);
            if (r.status != 0) {
                std::fprintf(stderr, "round %d: %s%s\n", round, r.out.c_str(), r.err.c_str());
                return 1;
            }
            (isFull ? fullMs : referenceMs).push_back(std::atof(r.out.c_str()));
            (isFull ? fullLines : referenceLines).push_back(logLines(root) - linesBefore);
        }
    }
    // One log line's cost, on the same two cores the front end had.
    const sim::ExecResult cost = lan.exec("mgr", {"taskset", "-c", "0,1", LOG_LINE_COST, "2000"}, 120);
    double readUs = 0, plainUs = 0, lineUs = 0;
    if (cost.status != 0 || std::sscanf(cost.out.c_str(), "%lf %lf %lf", &readUs, &plainUs, &lineUs) != 3) {
        std::fprintf(stderr, "log_line_cost: %s%s\n", cost.out.c_str(), cost.err.c_str());
        return 1;
    }
    const double f = median(fullMs), ref = median(referenceMs);
    const double fLines = median(fullLines), refLines = median(referenceLines);
    const double fShare = fLines * lineUs / 1000, refShare = refLines * lineUs / 1000;
    std::printf("exec to first paint, management unit, 2 cores, median of %d:\n", rounds);
    std::printf("  full database (250 devices, 250 connections, 200 users): %.0f ms, %.0f log lines\n", f, fLines);
    std::printf("  reference (new unit's database):                       %.0f ms, %.0f log lines\n", ref,
                refLines);
    std::printf("  one log line %.0f us (the session identifier's read %.0f us, a plain file's %.0f us)\n", lineUs,
                readUs, plainUs);
    std::printf("  the log lines' share: %.0f ms and %.0f ms; without it %.0f ms and %.0f ms\n", fShare, refShare,
                f - fShare, ref - refShare);
    std::printf("  ratio full / reference: %.2f (%.2f without the log lines); target 1000 ms: %s\n", f / ref,
                (f - fShare) / (ref - refShare), f <= 1000 ? "met" : "missed");
    return 0;
}
