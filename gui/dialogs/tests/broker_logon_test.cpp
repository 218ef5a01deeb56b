// The broker log-on of the log-on box against a web access server played by
// a small HTTPS peer on loopback (gui/dialogs/tests/broker_web_peer.py, a
// throw-away certificate), and straight to the broker. Each test runs in its
// own mount and network namespaces; the launch script is run with sh and the
// simulator's recording RDP client stands at /usr/bin/dfreerdp, so a test
// reads the arguments the client really receives.
#include "broker_logon.h"
#include "isolation.h"
#include "logindialog.h"
#include "mainwindow.h"
#include "modal_boxes.h"
#include "private_eth0.h"
#include "ui_logindialog.h"

#include <QDir>
#include <QElapsedTimer>
#include <QDomDocument>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QUrl>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <ostream>

void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}
void PrintTo(const QStringList &list, std::ostream *out)
{
    *out << '[' << list.join("|").toStdString() << ']';
}

namespace {

const char PASSWORD[] = "p'w &x=1";
const char WEB_PREFIX[] = "export DFBARGS=mode=1280x1024\n/usr/bin/dfreerdp -u alice -p 'p'\\''w &x=1' -g 1280x1024 "
                          "--dfb:no-banner --dfb:mode=1280x1024 ";

void newUnit()
{
    for (const char *file : {"/tmp/logAfterConnect.xml", "/tmp/guiBootCount.txt", "/tmp/startapp.sh",
                             "/mnt/perm/VostDataA.xml", "/mnt/perm/VostDataB.xml", "/mnt/perm/checksumA",
                             "/mnt/perm/checksumB"})
        QFile::remove(file);
}

// The recording RDP client at /usr/bin/dfreerdp, in this namespace only.
void recordingClient(const vosttest::TempDir &dir)
{
    const std::string bin = dir / "bin";
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(bin)));
    ASSERT_TRUE(QFile::copy(RECORDING_CLIENT, QString::fromStdString(bin + "/dfreerdp")));
    const std::string mount = "mount -t overlay overlay -o lowerdir=" + bin + ":/usr/bin /usr/bin";
    ASSERT_EQ(std::system(mount.c_str()), 0);
}

// The arguments the client received, after DFBARGS.
QStringList clientArguments()
{
    if (std::system("sh /tmp/startapp.sh") != 0)
        return {"(the launch script failed)"};
    const QByteArray bytes = QByteArray::fromStdString(vosttest::readFile("/tmp/dfreerdp_args"));
    QStringList args;
    for (const QByteArray &arg : bytes.split('\0'))
        args << QString::fromUtf8(arg);
    if (!args.isEmpty())
        args.removeLast();  // after the last NUL
    return args;
}

unsigned modeOf(const char *path)
{
    struct stat st {};
    return ::stat(path, &st) == 0 ? (st.st_mode & 07777) : 0;
}

void setBroker(MainWindow &w, const QStringList &values)
{
    static const char *const names[] = {"Con_Via_Active_Dir", "Con_Via_Broker", "VM_Resourse", "Web_Access_Addr",
                                        "Con_Broker_Ip", "Domain", "Default_Broker_Ip", "Load_Bal_Info"};
    QDomElement broker = w.dbDocument.documentElement().firstChildElement("Unit_Settings").firstChildElement("Broker");
    for (int i = 0; i < 8; ++i)
        broker.setAttribute(names[i], values.at(i));
}

void setHotKey(MainWindow &w, const QString &key)
{
    QDomElement settings = w.dbDocument.documentElement().firstChildElement("Unit_Settings");
    QDomElement element = settings.firstChildElement("Hot_Key");
    if (element.isNull())
        element = settings.appendChild(w.dbDocument.createElement("Hot_Key")).toElement();
    element.setAttribute("hotkey", key);
}

void addPool(MainWindow &w, const QString &name, const QString &depth, const QString &nla, const QString &usb,
             const QString &audio, const QString &persistent)
{
    QDomElement record = w.dbDocument.createElement("Connection");
    record.setAttribute("Name", name);
    record.setAttribute("Pool", "true");
    record.setAttribute("Colour_depth", depth);
    record.setAttribute("NLA", nla);
    record.setAttribute("USB_Redirection", usb);
    record.setAttribute("Audio", audio);
    record.setAttribute("ExtDesk", "Yes");
    record.setAttribute("Persistent", persistent);
    w.dbDocument.documentElement().firstChildElement("Connections").appendChild(record);
}

// Types the name and password into a log-on box and presses Log On; true
// when the box ended (rejected) for the broker session.
bool logOn(MainWindow &w, const QString &user, const QString &password)
{
    LoginDialog d(&w, "User Name", "Password", w.dbFileName, &MainWindow::setUserLabelText,
                  &MainWindow::logLanguageSet);
    d.ui->userNamelineEdit->setText(user);
    d.ui->passwordlineEdit->setText(password);
    d.setResult(-1);
    d.ui->logonButton->click();
    return d.result() == QDialog::Rejected;
}

// ---------------------------------------------------------- web log-on

class WebPeer
{
public:
    explicit WebPeer(const std::string &mode)
    {
        const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout "
                                 + dir / "key.pem" + " -out " + dir / "cert.pem" + " 2>/dev/null";
        EXPECT_EQ(std::system(make.c_str()), 0);
        peer.start("/usr/bin/python3", {BROKER_PEER, QString::fromStdString(dir / "cert.pem"),
                                        QString::fromStdString(dir / "key.pem"),
                                        QString::fromStdString(dir / "port"), QString::fromStdString(dir / "log"),
                                        QString::fromStdString(mode)});
        EXPECT_TRUE(vosttest::waitFor([this] { return QFile::exists(QString::fromStdString(dir / "port")); }, 10));
        port = std::stoi("0" + vosttest::readFile(dir / "port"));
    }
    ~WebPeer()
    {
        peer.kill();
        peer.waitForFinished(3000);
    }
    QString address() const
    {
        return QString("https://127.0.0.1:%1/RDWeb/Pages/en-US/login.aspx").arg(port);
    }
    // The requests the peer saw.
    QList<QJsonObject> requests() const
    {
        QList<QJsonObject> list;
        for (const QByteArray &line : QByteArray::fromStdString(vosttest::readFile(dir / "log")).split('\n')) {
            if (!line.isEmpty())
                list << QJsonDocument::fromJson(line).object();
        }
        return list;
    }

    vosttest::TempDir dir;
    QProcess peer;
    int port = 0;
};

struct WebCase {
    const char *mode;
    // The box shown (title), or null when the session was launched.
    const char *box;
    // The launch script after WEB_PREFIX, when launched.
    const char *script;
};

const WebCase WEB_CASES[] = {
    {"pool", nullptr,
     "-a 16 -x l --rfx --ignore-certificate --no-tls --no-nla --composition -d CORP --loadbalanceinfo 'tsv://MS "
     "Terminal Services Plugin.1.Pool1' --plugin drdynvc --data urbchan -- -o --plugin rdpsnd --data alsa:hw:0,0 "
     "feedback:0 -- --hotkey 3 broker.corp\n"},
    // The server turns audio off: the user's wish gives no sound plug-in.
    {"audio0", nullptr,
     "-a 16 -x l --rfx --ignore-certificate --no-tls --no-nla --composition -d CORP --loadbalanceinfo 'tsv://MS "
     "Terminal Services Plugin.1.Pool1' --plugin drdynvc --data urbchan -- -o --hotkey 3 broker.corp\n"},
    // A playback line without its value is an unknown setting: the user's
    // wish decides.
    {"oddplayback", nullptr,
     "-a 16 -x l --rfx --ignore-certificate --no-tls --no-nla --composition -d CORP --loadbalanceinfo 'tsv://MS "
     "Terminal Services Plugin.1.Pool1' --plugin drdynvc --data urbchan -- -o --plugin rdpsnd --data alsa:hw:0,0 "
     "feedback:0 -- --hotkey 3 broker.corp\n"},
    // No content block: the configured load-balance text and no server audio.
    {"nocontent", nullptr,
     "-a 16 -x l --rfx --ignore-certificate --no-tls --no-nla --composition -d CORP --loadbalanceinfo "
     "'configured lb' --plugin drdynvc --data urbchan -- -o --plugin rdpsnd --data alsa:hw:0,0 feedback:0 -- "
     "--hotkey 3 broker.corp\n"},
    {"nopool", "Status", nullptr},
    {"refuse", "Warning:", nullptr},
    {"error", "Warning:", nullptr},
    {"silent", "Warning:", nullptr},
    {"nothing", "Warning:", nullptr},
};

class WebLogOn : public ::testing::TestWithParam<WebCase>
{
};

TEST_P(WebLogOn, LaunchesThePoolOrSaysWhyNot)
{
    const WebCase &c = GetParam();
    vosttest::privateEth0(vosttest::Eth0::UpWithAddress);
    newUnit();
    vosttest::TempDir work;
    recordingClient(work);
    ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(work.path())));
    // Another user's session cookie left from before: never sent again.
    vosttest::writeFile("cookie.txt", "127.0.0.1\tFALSE\t/\tFALSE\t0\tTSWAAuth\tsession42\n");
    std::unique_ptr<WebPeer> peer;
    QString address = "https://127.0.0.1:9/RDWeb/Pages/en-US/login.aspx";
    if (std::string(c.mode) != "nothing") {
        peer = std::make_unique<WebPeer>(c.mode);
        address = peer->address();
    }
    MainWindow w;
    setBroker(w, {"true", "true", "1", address, "broker.corp", "CORP", "", "configured lb"});
    setHotKey(w, "3");
    addPool(w, "Pool1", "16", "", "Yes", "Yes", "true");
    ModalBoxes boxes;

    const bool launched = logOn(w, "alice", PASSWORD);

    if (peer) {
        const QList<QJsonObject> requests = peer->requests();
        ASSERT_GE(requests.size(), 1);
        // The server sees the typed values, whatever they hold.
        const QJsonObject fields = requests.first()["fields"].toObject();
        EXPECT_EQ(fields["DomainUserName"].toString(), "CORP\\alice");
        EXPECT_EQ(fields["UserPass"].toString(), PASSWORD);
        EXPECT_EQ(requests.first()["cookie"].toString(), "");
        if (!c.box) {
            ASSERT_EQ(requests.size(), 2);
            EXPECT_EQ(requests[1]["path"].toString(), "/RDWeb/feed");
            EXPECT_EQ(requests[1]["cookie"].toString(), "TSWAAuth=session42");
        }
    }
    EXPECT_FALSE(QFile::exists(brokerlogon::poolNamesPath));
    EXPECT_FALSE(QFile::exists(brokerlogon::sessionSettingsPath));
    if (c.box) {
        EXPECT_FALSE(launched);
        ASSERT_EQ(boxes.seen.size(), 1);
        EXPECT_EQ(boxes.seen[0].title, c.box);
        EXPECT_EQ(boxes.seen[0].text,
                  QString(c.box) == "Status"
                      ? "User authentication was successful but no Virtual Machine has been assigned to this Domain "
                        "User or the Domain Group."
                      : "Log on failed, User name or password is not valid locally or for domain. Please check log "
                        "on credentials.");
        EXPECT_FALSE(QFile::exists("/tmp/startapp.sh"));
        EXPECT_EQ(QFile::exists(brokerlogon::answerPath), QString(c.box) == "Status");
        return;
    }
    EXPECT_TRUE(launched);
    EXPECT_TRUE(boxes.seen.isEmpty());
    EXPECT_EQ(vosttest::readFile("/tmp/startapp.sh"), std::string(WEB_PREFIX) + c.script);
    EXPECT_EQ(modeOf("/tmp/startapp.sh"), 0600u);
    EXPECT_TRUE(QFile::exists(brokerlogon::answerPath));
    EXPECT_TRUE(QFile::exists("cookie.txt"));
    // The CDATA lines stay only while no resource was found in them.
    EXPECT_EQ(QFile::exists(brokerlogon::contentLinesPath), std::string(c.mode) == "nocontent");
    EXPECT_TRUE(QFile::exists("/tmp/connection_control/persistent_connection"));
    QDomDocument handover;
    QFile file("/tmp/logAfterConnect.xml");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    ASSERT_TRUE(handover.setContent(&file));
    EXPECT_EQ(handover.documentElement().firstChildElement("Current_user").attribute("User_Name"),
              "Connection_Broker");
    EXPECT_EQ(handover.documentElement().firstChildElement("Connected_VM").attribute("VM_row"), "0");

    const QStringList args = clientArguments();
    ASSERT_GE(args.size(), 8);
    EXPECT_EQ(args.mid(0, 5), QStringList({"DFBARGS=mode=1280x1024", "-u", "alice", "-p", PASSWORD}));
    EXPECT_EQ(args.last(), "broker.corp");
    const int balance = args.indexOf("--loadbalanceinfo");
    ASSERT_GT(balance, 0);
    EXPECT_EQ(args.at(balance + 1), std::string(c.mode) == "nocontent" ? "configured lb"
                                                                        : "tsv://MS Terminal Services Plugin.1.Pool1");
}

INSTANTIATE_TEST_SUITE_P(Server, WebLogOn, ::testing::ValuesIn(WEB_CASES),
                         [](const ::testing::TestParamInfo<WebCase> &info) { return info.param.mode; });

// What a hostile or broken server, or a hostile setting, may do: none of it
// is a log-on. A huge answer once took gigabytes of memory and of
// /usr/local; an address beginning with "-" was an option to root's curl.
TEST(WebLogOnEdges, HugeAnswersOptionsAndOtherSchemesAreNoLogOn)
{
    vosttest::privateEth0(vosttest::Eth0::UpWithAddress);
    vosttest::TempDir work;
    ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(work.path())));
    WebPeer huge("huge");
    WebPeer pool("pool");
    const std::string planted = work / "planted";
    vosttest::writeFile(work / "curlrc",
                        "output = \"" + planted + "\"\nurl = \"" + pool.address().toStdString() + "\"\n");
    const struct {
        const char *behaviour;
        QString address;
    } cases[] = {
        {"an answer of 64 MB", huge.address()},
        {"an address that is a curl option", QString::fromStdString("-K" + work / "curlrc")},
        {"a file address", "file:///etc/hostname"},
        {"a scheme other than HTTP", "dict://127.0.0.1:9/x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.behaviour);
        newUnit();
        MainWindow w;
        setBroker(w, {"true", "false", "1", c.address, "broker.corp", "CORP", "", "configured lb"});
        ModalBoxes boxes;
        QElapsedTimer timer;
        timer.start();
        EXPECT_FALSE(logOn(w, "alice", PASSWORD));
        EXPECT_LT(timer.elapsed(), 20000);
        ASSERT_EQ(boxes.seen.size(), 1);
        EXPECT_EQ(boxes.seen[0].title, "Warning:");
        EXPECT_FALSE(QFile::exists(brokerlogon::answerPath));
        EXPECT_FALSE(QFile::exists("/tmp/startapp.sh"));
    }
    EXPECT_FALSE(QFile::exists(QString::fromStdString(planted)));
    EXPECT_TRUE(pool.requests().isEmpty());
    // Nothing of the huge answer stays behind.
    qint64 left = 0;
    for (const QFileInfo &info : QDir("/usr/local").entryInfoList(QDir::Files | QDir::Hidden))
        left += info.size();
    EXPECT_LT(left, 1024 * 1024);
}

// The parent of process `pid`, or 0 when it has gone.
pid_t parentOf(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 1 ? fields[1].toInt() : 0;
}

bool descendsFromThisProcess(pid_t pid)
{
    for (int depth = 0; pid > 1 && depth < 64; ++depth, pid = parentOf(pid))
        if (pid == ::getpid())
            return true;
    return false;
}

// /proc/<pid>/cmdline is readable by every process: the password travels on
// curl's standard input. Only this process's own children count: tests run
// side by side start RDP clients whose launch lines carry the same password.
TEST(WebLogOnEdges, ThePasswordIsOnNoCommandLineWhileCurlRuns)
{
    vosttest::privateEth0(vosttest::Eth0::UpWithAddress);
    newUnit();
    vosttest::TempDir work;
    recordingClient(work);
    ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(work.path())));
    WebPeer peer("slow");
    MainWindow w;
    setBroker(w, {"true", "false", "1", peer.address(), "broker.corp", "CORP", "", "configured lb"});
    addPool(w, "Pool1", "16", "", "Yes", "Yes", "true");
    ModalBoxes boxes;

    std::atomic<bool> done{false}, curlSeen{false}, passwordSeen{false};
    std::thread watcher([&] {
        const QByteArray password(PASSWORD);
        while (!done) {
            for (const QString &pid : QDir("/proc").entryList({"[0-9]*"}, QDir::Dirs)) {
                if (!descendsFromThisProcess(pid.toInt()))
                    continue;
                QFile cmdline("/proc/" + pid + "/cmdline");
                if (!cmdline.open(QIODevice::ReadOnly))
                    continue;
                const QByteArray args = cmdline.readAll();
                if (args.left(args.indexOf('\0')).endsWith("curl"))
                    curlSeen = true;
                if (args.contains(password) || args.contains(QUrl::toPercentEncoding(password)))
                    passwordSeen = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const bool launched = logOn(w, "alice", PASSWORD);
    done = true;
    watcher.join();
    EXPECT_TRUE(launched);
    EXPECT_TRUE(curlSeen);
    EXPECT_FALSE(passwordSeen);
    ASSERT_GE(peer.requests().size(), 1);
    EXPECT_EQ(peer.requests().first()["fields"].toObject()["UserPass"].toString(), PASSWORD);
}

// ------------------------------------------------------- direct log-on

struct DirectCase {
    const char *name;
    const char *loadBalance;
    const char *domain;
    // What follows the resolution items in the launch script.
    const char *options;
    QStringList tail;  // the client's last arguments
};

const DirectCase DIRECT_CASES[] = {
    {"PoolOfTheLoadBalanceText", "first.second.Pool1", "CORP",
     "-a 16 -x l --rfx --ignore-certificate --no-tls --no-nla --composition -d CORP --loadbalanceinfo "
     "first.second.Pool1 --plugin drdynvc --data urbchan -- -o --plugin rdpsnd --data alsa:hw:0,0 feedback:0 -- "
     "10.0.0.40\n",
     {"--plugin", "rdpsnd", "--data", "alsa:hw:0,0", "feedback:0", "--", "10.0.0.40"}},
    {"EmptyPoolName", "first.second.", "CORP",
     "-a 32 -x l --rfx --ignore-certificate --no-tls --composition -d CORP --loadbalanceinfo first.second. "
     "10.0.0.40\n",
     {"-d", "CORP", "--loadbalanceinfo", "first.second.", "10.0.0.40"}},
    {"FewerThanThreePieces", "first.Pool1", "CORP",
     "-a 32 -x l --rfx --ignore-certificate --no-tls --composition -d CORP --loadbalanceinfo first.Pool1 "
     "10.0.0.40\n",
     {"-d", "CORP", "--loadbalanceinfo", "first.Pool1", "10.0.0.40"}},
    // Empty values are left out with their options.
    {"NothingConfigured", "", "", "-a 32 -x l --rfx --ignore-certificate --no-tls --composition 10.0.0.40\n",
     {"--no-tls", "--composition", "10.0.0.40"}},
    {"ShellWordsStayWords", "a.b.$(reboot)", "CO RP",
     "-a 32 -x l --rfx --ignore-certificate --no-tls --composition -d 'CO RP' --loadbalanceinfo 'a.b.$(reboot)' "
     "10.0.0.40\n",
     {"-d", "CO RP", "--loadbalanceinfo", "a.b.$(reboot)", "10.0.0.40"}},
};

class DirectLogOn : public ::testing::TestWithParam<DirectCase>
{
};

TEST_P(DirectLogOn, TheLoadBalanceTextNamesThePool)
{
    const DirectCase &c = GetParam();
    vosttest::privateEth0(vosttest::Eth0::UpWithAddress);
    newUnit();
    vosttest::TempDir work;
    recordingClient(work);
    MainWindow w;
    setBroker(w, {"false", "true", "2", "", "10.0.0.40", c.domain, "", c.loadBalance});
    setHotKey(w, "0");
    addPool(w, "Pool1", "16", "", "Yes", "Yes", "false");
    ModalBoxes boxes;
    EXPECT_TRUE(logOn(w, "alice", PASSWORD));
    EXPECT_TRUE(boxes.seen.isEmpty());
    EXPECT_EQ(vosttest::readFile("/tmp/startapp.sh"), std::string(WEB_PREFIX) + c.options);
    EXPECT_FALSE(QFile::exists("/tmp/connection_control/persistent_connection"));
    const QStringList args = clientArguments();
    ASSERT_GE(args.size(), c.tail.size());
    EXPECT_EQ(args.mid(args.size() - c.tail.size()), c.tail);
    EXPECT_FALSE(QFile::exists(brokerlogon::answerPath));  // no web request
}

INSTANTIATE_TEST_SUITE_P(Broker, DirectLogOn, ::testing::ValuesIn(DIRECT_CASES),
                         [](const ::testing::TestParamInfo<DirectCase> &info) { return info.param.name; });

TEST(DirectLogOnNetwork, ADownNetworkIsSaidAndTheDefaultItemsLaunch)
{
    vosttest::privateEth0(vosttest::Eth0::Down);
    newUnit();
    MainWindow w;
    setBroker(w, {"false", "true", "2", "", "10.0.0.40", "CORP", "", "x.y.Pool1"});
    setHotKey(w, "0");
    addPool(w, "Pool1", "16", "", "Yes", "Yes", "false");
    ModalBoxes boxes;
    EXPECT_TRUE(logOn(w, "alice", "pw"));
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0].title, "Network Status");
    EXPECT_EQ(boxes.seen[0].text, "Connection failed. Network is down.");
    EXPECT_EQ(vosttest::readFile("/tmp/startapp.sh"),
              "export DFBARGS=mode=1280x1024\n/usr/bin/dfreerdp -u alice -p 'pw' -g 1280x1024 --dfb:no-banner "
              "--dfb:mode=1280x1024 -a 32 -x l --rfx --ignore-certificate --no-tls --composition -d CORP "
              "--loadbalanceinfo x.y.Pool1 10.0.0.40\n");
}

// ------------------------------------------------------------ parsers

TEST(BrokerAnswer, PiecesThatAreMissingReadAsEmpty)
{
    EXPECT_EQ(brokerlogon::poolNameFromAnswer("a\n Title=\"My Pool\" \nTitle=\"other\"\n"), "MyPool");
    EXPECT_EQ(brokerlogon::poolNameFromAnswer("Title no equals\n"), "");
    EXPECT_EQ(brokerlogon::poolNameFromAnswer(""), "");
    EXPECT_EQ(brokerlogon::audioSetting("videoplaybackmode:i:1\nx\nvideoplaybackmode:i:0\n"), "0");
    EXPECT_EQ(brokerlogon::audioSetting("videoplaybackmode:i\n"), "");
    EXPECT_EQ(brokerlogon::poolOfLoadBalance("a.b.c.d"), "c");
    EXPECT_EQ(brokerlogon::poolOfLoadBalance("a.b"), "");
    QString decoded;
    EXPECT_FALSE(brokerlogon::decodeContent("no content here", decoded));
    ASSERT_TRUE(brokerlogon::decodeContent("<Content><![CDATA[a%3Ab%3Dc%0D%0Ad%20e%2Cf]]></Content>", decoded));
    EXPECT_EQ(decoded, "a:b=c\nd e,f/");  // what "</Content>" leaves
    EXPECT_EQ(brokerlogon::resourceFromAnswer("x CDATA %3Atsv%3A//one\n"), "tsv://one");
    EXPECT_EQ(brokerlogon::resourceFromAnswer("x CDATA %3Atsv\nCDATA %3A//next\n"), "tsv:ATA ");
    EXPECT_EQ(brokerlogon::resourceFromAnswer("CDATA without\n"), "");
}

} // namespace
