// LoginDialog: the broker step of the Log On button, and the answer's parsers.
#include "broker_logon.h"

#include "kestal_syslog.h"
#include "launch_script.h"
#include "logindialog.h"
#include "mainwindow.h"
#include "shell_quote.h"
#include "ui_logindialog.h"
#include "unit_facts.h"
#include "xmlinterface.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QDomElement>
#include <QFile>
#include <QNetworkInterface>
#include <QProcess>
#include <QUrl>

#include <algorithm>
#include <cstdlib>

namespace brokerlogon {

namespace {

// Returns text so that the quoted value can be joined with the fixed options around it. A value
// read from settings or typed by the user goes through here before it joins the items, because
// these end up as shell script text; the password takes shellSingleQuote() instead.
QString quoted(const QString &value)
{
    return QString::fromUtf8(shellQuote(value));
}

} // namespace

// Encoding each value on its own keeps "&", "=" and the backslash from being read as form syntax.
// Domain CORP, user ann and password a&b give DomainUserName=CORP%5Cann&UserPass=a%26b. An empty
// domain still sends the backslash.
QByteArray formBody(const QString &domain, const QString &user, const QString &password)
{
    return "DomainUserName=" + QUrl::toPercentEncoding(domain + "\\" + user)
           + "&UserPass=" + QUrl::toPercentEncoding(password);
}

QStringList curlArguments(const QString &address)
{
    // --fail turns an HTTP error status into a failing exit code, the only way postForm() learns
    // of it. The cookie file is both read and written, so a cookie set by one run of curl is there
    // for the next. --post302 repeats the post with its body after a 302 answer.
    return {"-s",
            "-S",
            "-k",
            "-L",
            "--fail",
            "--proto",
            "=http,https",
            "--proto-redir",
            "=http,https",
            "--connect-timeout",
            QString::number(connectTimeoutSeconds),
            "--max-time",
            QString::number(requestTimeoutSeconds),
            "--request",
            "POST",
            "--data",
            "@-",
            "--cookie",
            cookiePath,
            "--cookie-jar",
            cookiePath,
            "--post302",
            "--url",
            address};
}

// An item is a piece of the command line, not one argument: fixed options share an item with
// blanks between them, and only the variable values are quoted. The caller puts these items
// between the credentials and the broker's address.
QStringList poolItems(const PoolConnection &pool, const vostdb::BrokerSettings &broker, const QString &serverAudio,
                      bool dualHead)
{
    QStringList items;
    // -a needs a value, so an empty depth falls back to 32 instead of being quoted as an empty
    // word.
    if (pool.colourDepth.isEmpty())
        items << "-a 32 -x l --rfx --ignore-certificate --no-tls";
    else
        items << "-a" << quoted(pool.colourDepth) << "-x l --rfx --ignore-certificate --no-tls";
    // Any non-empty text counts as NLA switched on; only an empty one adds --no-nla.
    items << (pool.nla.isEmpty() ? "--no-nla --composition" : "--composition");
    if (!broker.domain.isEmpty())
        items << "-d" << quoted(broker.domain);
    // A missing load-balance text is logged but does not stop the log-on; the client is then
    // started without the option.
    if (broker.loadBalInfo.isEmpty())
        kestal_syslog(3, "%s", "LoginDialog: Error brokerVal.loadBalInfo is empty");
    else
        items << "--loadbalanceinfo " + quoted(broker.loadBalInfo);
    if (!pool.usbRedirection.isEmpty())
        items << "--plugin drdynvc --data urbchan --" << "-o";
    if (dualHead) {
        qDebug() << "I am DUAL HEAD/n";
        // Two things must agree for the second screen: the unit's model and the record's ExtDesk
        // setting.
        if (!pool.extDesk.isEmpty())
            items << "--dual";
    } else {
        qDebug() << "I am SINGLE HEAD/n";
    }
    const bool wanted = !pool.audio.isEmpty();
    const QString sound = "--plugin rdpsnd --data alsa:hw:0,0 feedback:0 --";
    // Only "0" overrules the record and keeps the sound off. With "1" or anything else, the empty
    // text of an unread setting included, the record decides: serverAudio "" and Audio "Yes" still
    // load the sound plugin.
    if (serverAudio == "0") {
        qDebug() << (wanted ? "No audio argument added. Audio disabled by AD settings. User request audio ON/n"
                            : "NO audio argument added. Audio disabled by AD settings. User request audio OFF/n");
    } else if (serverAudio == "1") {
        if (wanted) {
            qDebug() << "Plugin loaded. Audio already enabled by AD settings. User request audio ON/n";
            items << sound;
        } else {
            qDebug() << "NO audio argument added. Audio enabled by AD settings. User request audio OFF/n";
        }
    } else {
        qDebug() << "Unknown Audio AD settings.";
        if (wanted) {
            qDebug() << "Plugin loaded. Unknown Audio AD settings. User request audio ON/n";
            items << sound;
        } else {
            qDebug() << "No audio argument added. Unknown Audio AD settings. User request audio OFF/n";
        }
    }
    return items;
}

// Matches what poolItems() gives for an empty depth with NLA set, without the USB, dual head and
// sound options. A missing load-balance text is not logged here.
QStringList defaultItems(const vostdb::BrokerSettings &broker)
{
    // An empty value is left out with its option: it would take the next
    // word as its value.
    QStringList items = {"-a 32 -x l --rfx --ignore-certificate --no-tls --composition"};
    if (!broker.domain.isEmpty())
        items << "-d" << quoted(broker.domain);
    if (!broker.loadBalInfo.isEmpty())
        items << "--loadbalanceinfo " + quoted(broker.loadBalInfo);
    return items;
}

QStringList commandItems(const QString &user, const QString &password, const QString &resolution,
                         const QStringList &options, int hotKey, const vostdb::BrokerSettings &broker)
{
    QStringList items = {"-u", quoted(user), "-p", QString::fromUtf8(shellSingleQuote(password)), "-g",
                         quoted(resolution), "--dfb:no-banner --dfb:mode=" + quoted(resolution)};
    // An empty list is how searchPoolSettigs() reports that it has nothing to add, so it selects
    // the defaults and is not taken as "no options".
    items << (options.isEmpty() ? defaultItems(broker) : options);
    // Zero stands for no hot key.
    if (hotKey != 0)
        items << "--hotkey" << QString::number(hotKey);
    // The address is the one item without an option name in front, and it closes the line after
    // all the options.
    items << quoted(broker.conBrokerIp);
    return items;
}

} // namespace brokerlogon

using namespace brokerlogon;

namespace {

// An unreadable file and an empty one both return empty bytes; a caller that must tell them apart
// passes `opened`.
QByteArray readWhole(const QString &path, bool *opened = nullptr)
{
    QFile file(path);
    const bool ok = file.open(QIODevice::ReadOnly | QIODevice::Text);
    if (opened)
        *opened = ok;
    return ok ? file.readAll() : QByteArray();
}

// Replaces the old content. A write that takes fewer bytes than given counts as a failure, not
// just a file that can't be opened.
bool writeWhole(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return false;
    return file.write(bytes) == bytes.size();
}

// Runs curl's post and collects its answer, at most maxAnswerBytes of it:
// false when curl fails, times out or the answer is larger.
bool postForm(const QString &address, const QByteArray &body, QByteArray &answer)
{
    QProcess curl;
    // Errors only (-s -S): curl's verbose output holds session cookies.
    curl.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    curl.start(curlProgram, curlArguments(address));
    // Covers a curl program that is missing or can't be run, before anything is written to it.
    if (!curl.waitForStarted(5000))
        return false;
    curl.write(body);
    // curl reads its "@-" body up to the end of its input, so without this it would wait for more
    // and never send the post.
    curl.closeWriteChannel();
    // 10 + 5 = 15 seconds, longer than curl's own --max-time, so that curl normally ends by itself
    // with an exit code and the kill below is left for a process that hangs.
    const QDeadlineTimer deadline((requestTimeoutSeconds + 5) * 1000);
    bool tooLarge = false;
    for (;;) {
        // Asks for one byte more than is allowed, so that the limit can be told from an overrun:
        // 4194304 bytes pass, 4194305 set tooLarge. The sum counts what is already in `answer`, so
        // the caller must hand it in empty.
        answer += curl.read(maxAnswerBytes + 1 - answer.size());
        if (answer.size() > maxAnswerBytes) {
            tooLarge = true;
            break;
        }
        // Both halves are needed: curl may have ended while part of its output still waits in the
        // buffer, and leaving then would cut the answer short.
        if (curl.state() == QProcess::NotRunning && curl.bytesAvailable() == 0)
            break;
        if (deadline.hasExpired())
            break;
        // No more output before the deadline: curl has ended, closed its
        // output or stalled; what is left is waiting for its end.
        if (!curl.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime()))))
            curl.waitForFinished(int(std::max<qint64>(0, deadline.remainingTime())));
    }
    // Reached with a live process after an overrun or at the deadline. It is killed and waited
    // for, so that it does not outlive this function's QProcess.
    if (curl.state() != QProcess::NotRunning) {
        curl.kill();
        curl.waitForFinished(2000);
        return false;
    }
    if (tooLarge) {
        kestal_syslog(3, "LoginDialog: The web access server's answer is larger than %lld bytes\n",
                      static_cast<long long>(maxAnswerBytes));
        return false;
    }
    // A crash, curl's own timeout and an HTTP error under --fail all end up as false here.
    return curl.exitStatus() == QProcess::NormalExit && curl.exitCode() == 0;
}

} // namespace

vostdb::BrokerSettings LoginDialog::loadBrokerSettings()
{
    return mainWindow->dbInterface->readBrokerSettings();
}

// Blocks until the shell has ended and returns the status of std::system() as it comes, which is
// not a plain exit code.
int LoginDialog::runCommand(const QString &command)
{
    return std::system(command.toLatin1().constData());
}

// Finds the pool name in one of two ways, collects that pool's options and writes the launch
// script from them. A hand-over file that can't be written is only logged, while a refused web
// log-on or an unwritten script returns with the dialog still open.
void LoginDialog::brokerLogon(const QString &user, const QString &password)
{
    if (!launch::writeOwnerOnlyFile(launch::handoverPath,
                                    launch::handoverText("Connection_Broker", 0, QString())))
        kestal_syslog(3, "%s", "LoginDialog: Error writing to /tmp/logAfterConnect.xml ");

    QString poolName;
    // Compared as exact text: any value other than "true" takes the direct way, where the password
    // is not checked here but only passed on to the client.
    if (brokerVal.conViaActiveDir == "true") {
        if (!webLogon(user, password, poolName))
            return;
    } else {
        qDebug() << "GUI Login:  Connect via Broker is active";
        // An empty name is allowed on this way and leads to the default options; webLogon() treats
        // it as a failure.
        poolName = poolOfLoadBalance(brokerVal.loadBalInfo);
    }
    const int hotKey = mainWindow->loadHotKeyPage();
    const QString resolution = mainWindow->getScreenResolutionSetting();
    // Must come after webLogon(), which leaves the session settings file read here and may replace
    // the load-balance text in brokerVal that goes into the options.
    const QStringList options = poolName.isEmpty() ? QStringList() : searchPoolSettigs(poolName);
    const QStringList items = commandItems(user, password, resolution, options, hotKey, brokerVal);
    if (!launch::writeOwnerOnlyFile(launch::scriptPath, launch::scriptText(resolution, items))) {
        kestal_syslog(3, "LoginDialog: Can not open file:%s for writing", "/tmp/startapp.sh");
        return;
    }
    reject();
}

// Returns true only with a pool name set. The post, the test for the log-on form and the pool name
// are gates that tell the user and stop; the steps after them refine the session, and their
// failure is logged at most.
bool LoginDialog::webLogon(const QString &user, const QString &password, QString &poolName)
{
    // Nothing of an earlier log-on, another user's session cookie least of all.
    for (const QString &path : {answerPath, poolNamesPath, sessionSettingsPath, cookiePath})
        QFile::remove(path);

    // A null answer is the sign for "no answer" that phraseCurlContent() and
    // readBrokerResourceList() test, so a failed log-on must not leave the previous page here.
    brokerAnswer.clear();
    QByteArray answer;
    bool answered = postForm(brokerVal.webAccessAddr, formBody(brokerVal.domain, user, password), answer);
    // No answer, an HTTP error or the log-on form again: the credentials
    // were not accepted, whatever the page says.
    if (answered && isLogonForm(answer))
        answered = false;
    // The page is kept where the unit's support tools look for it.
    if (answered && !writeWhole(answerPath, answer))
        kestal_syslog(3, "LoginDialog: Can not open file:%s for writing", qPrintable(answerPath));
    if (!answered) {
        mainWindow->userMessage("Warning:", "Log on failed, User name or password is not valid locally or for "
                                            "domain. Please check log on credentials.");
        return false;
    }
    // Set before the two calls below, which take no argument and read the page from this member.
    brokerAnswer = answer;
    poolName = poolNameFromAnswer(answer);
    if (poolName.isEmpty()) {
        mainWindow->userMessage("Status", "User authentication was successful but no Virtual Machine has been "
                                          "assigned to this Domain User or the Domain Group.");
        return false;
    }
    // Not fatal: without the session settings file the server's audio setting stays unknown and
    // the record alone decides about sound.
    const int code = phraseCurlContent();
    if (code != 0) {
        kestal_syslog(3, "LoginDialog: LoginDialog func phraseCurlContent() returned error %d", code);
        qDebug() << "Func phraseCurlContent() returned error " << code << ".";
    }
    // The server's resource replaces the configured load-balance text in brokerVal, from where the
    // option builders take it. An empty result keeps the configured one.
    const QString resource = readBrokerResourceList();
    if (!resource.isEmpty())
        brokerVal.loadBalInfo = resource;
    return true;
}

// Returns 0 when the settings were decoded and written, 1 without an answer, 2 without content and
// 3 when the file can't be written. The page comes from brokerAnswer in memory, although the
// messages speak of its file.
int LoginDialog::phraseCurlContent()
{
    const QByteArray &answer = brokerAnswer;
    if (answer.isNull()) {
        kestal_syslog(3, "%s", "LoginDialog: Can not open file for reading: /usr/local/curloutput.html\n");
        qDebug() << "Can not open file for reading: /usr/local/curloutput.html";
        return 1;
    }
    QString decoded;
    if (!decodeContent(answer, decoded)) {
        kestal_syslog(3, "%s", "LoginDialog: File /usr/local/curloutput.html phrased, but Content NOT found.\n");
        qDebug() << "File phrased, but Content NOT found.";
        return 2;
    }
    qDebug() << "First Content found.";
    // This file is the link to searchPoolSettigs(), which reads the audio setting from it and then
    // removes it.
    if (!writeWhole(sessionSettingsPath, decoded.toUtf8())) {
        kestal_syslog(3, "%s", "LoginDialog: Can not open /tmp/curl_content.txt file for writing\n");
        qDebug() << "Can not open /tmp/curl_content.txt file for writing";
        return 3;
    }
    return 0;
}

// Every failure returns an empty text, which webLogon() takes as "keep the configured load-balance
// text".
QString LoginDialog::readBrokerResourceList()
{
    const QByteArray &answer = brokerAnswer;
    if (answer.isNull()) {
        kestal_syslog(3, "%s", "LoginDialog: Can not open file for reading: curloutput.html\n");
        return QString();
    }
    // The answer's CDATA lines, kept until their resource is found.
    QByteArray lines;
    for (const QByteArray &line : answer.split('\n')) {
        // split() drops the line ends, so one is put back for each line kept.
        if (line.contains("CDATA"))
            lines += line + "\n";
    }
    if (!writeWhole(contentLinesPath, lines)) {
        kestal_syslog(3, "%s", "LoginDialog: Can not open file for reading: content.txt\n");
        return QString();
    }
    const QString resource = resourceFromAnswer(lines);
    if (resource.isEmpty())
        return resource;
    QFile::remove(contentLinesPath);
    return resource;
}

// Returns the options of the pool's records, or an empty list when the network is down or no
// record matches; commandItems() then uses the defaults.
QStringList LoginDialog::searchPoolSettigs(const QString &poolName)
{
    const bool addressed = mainWindow->dhcpStatusUp();
    const bool running = QNetworkInterface::interfaceFromName("eth0").flags().testFlag(QNetworkInterface::IsRunning);
    if (!running || !addressed) {
        // A missing link is named before a missing address, since without a link there can be no
        // address either.
        mainWindow->userMessage("Network Status", running ? "Connection failed. DHCP server not found."
                                                          : "Connection failed. Network is down.");
        return QStringList();
    }
    QString serverAudio;
    if (!QFile::exists(sessionSettingsPath)) {
        qDebug() << "searchPoolSettigs(QString pool_name) -> File /tmp/curl_content.txt not found";
    } else {
        bool opened = false;
        const QByteArray settings = readWhole(sessionSettingsPath, &opened);
        if (!opened) {
            kestal_syslog(3, "LoginDialog: Can not open file:%s for reading", "/tmp/curl_content.txt");
        } else {
            // Read once and removed: the direct way to the broker does not clear this file, so a
            // leftover would apply one user's session settings to the next log-on.
            QFile::remove(sessionSettingsPath);
            serverAudio = audioSetting(QString::fromUtf8(settings));
        }
    }
    // Narrower than connform::multiHeadUnit(), which also accepts "-030-" and "-031-".
    const bool dualHead = localModelNumber().contains("-012-") || localModelNumber().contains("-022-");
    QStringList items;
    // Relies on the connections group being the first element under the root; its tag is not
    // looked at.
    const QDomElement connections = mainWindow->dbDocument.documentElement().firstChildElement();
    for (QDomElement record = connections.firstChildElement(); !record.isNull();
         record = record.nextSiblingElement()) {
        // The search goes on after a match, so records sharing the pool's name each add their
        // options.
        if (record.attribute("Name") != poolName || record.attribute("Pool") != "true")
            continue;
        if (record.attribute("Persistent") == "true") {
            if (!QDir("/tmp/connection_control").exists() && QDir().mkpath("/tmp/connection_control"))
                qDebug() << "New dir /tmp/connection_control created";
            // Opening the file is what creates it; nothing is written, as its existence is the
            // message. Append leaves an existing marker as it is.
            QFile marker("/tmp/connection_control/persistent_connection");
            marker.open(QIODevice::WriteOnly | QIODevice::Append);
        }
        // The braces fill PoolConnection in the order of its declaration. All its fields are
        // QString, so a swapped pair would compile and mix up the settings.
        const PoolConnection pool{record.attribute("Colour_depth"), record.attribute("NLA"),
                                  record.attribute("USB_Redirection"), record.attribute("ExtDesk"),
                                  record.attribute("Audio")};
        items << poolItems(pool, brokerVal, serverAudio, dualHead);
    }
    return items;
}
