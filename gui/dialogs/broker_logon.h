// The log-on through a connection broker, for a person who is no local user:
// through the broker's web access server (a form post made by curl, whose
// answer names the user's desktop pool and its session settings) or straight
// to the broker with the configured load-balance information. Either way the
// RDP client's launch script and the hand-over file are left for the start
// script, as a connect does.
//
// The answer's parsers work on its bytes, so they can be tested and fuzzed
// without files; the log-on dialog's steps around them keep the answer files
// the unit's support tools know.
#pragma once

#include "broker_settings.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace brokerlogon {

inline const QString answerPath = QStringLiteral("/usr/local/curloutput.html");
inline const QString poolNamesPath = QStringLiteral("/usr/local/pool_names.txt");
inline const QString contentLinesPath = QStringLiteral("/usr/local/content.txt");
inline const QString sessionSettingsPath = QStringLiteral("/tmp/curl_content.txt");
// In the front end's working directory, as curl is given it.
inline const QString cookiePath = QStringLiteral("cookie.txt");
inline const QString curlProgram = QStringLiteral("curl");

// curl's own limits: a server that does not answer is no answer.
constexpr int connectTimeoutSeconds = 5;
constexpr int requestTimeoutSeconds = 10;
// A resource feed is some kilobytes; an answer above this is no answer.
constexpr qint64 maxAnswerBytes = 4 * 1024 * 1024;

// The form post's body: DomainUserName (domain, backslash, user) and
// UserPass, each URL-encoded.
QByteArray formBody(const QString &domain, const QString &user, const QString &password);
// curl's arguments for the post to `address`: the body (with the password)
// is read from curl's standard input, never from its command line, which
// every process can read; the answer goes to its standard output. `address`
// is only ever the URL, never an option, and only HTTP and HTTPS are spoken,
// redirections included.
QStringList curlArguments(const QString &address);

// The pool name of the answer: the first line holding "Title", its text
// after the first "=" up to the next, without double quotes and blanks.
QString poolNameFromAnswer(const QByteArray &answer);
// True when the server answered with its log-on form again (the credentials
// were refused).
bool isLogonForm(const QByteArray &answer);
// The answer's first "<Content>" line decoded into ":"-separated setting
// lines; false when there is none.
bool decodeContent(const QByteArray &answer, QString &decoded);
// The load-balance resource of the answer's CDATA lines ("tsv:..."), empty
// when none.
QString resourceFromAnswer(const QByteArray &answer);
// The server's audio setting: the third field of the last
// "videoplaybackmode" line (empty when it has fewer fields).
QString audioSetting(const QString &settings);
// The pool named by a load-balance text: its third "."-separated piece,
// empty when it has fewer.
QString poolOfLoadBalance(const QString &loadBalance);

// The settings a pool connection adds to the client's line.
struct PoolConnection {
    QString colourDepth, nla, usbRedirection, extDesk, audio;
};
// The client's items for one pool connection (values shell-quoted), as the
// server's audio setting and the unit's heads allow.
QStringList poolItems(const PoolConnection &pool, const vostdb::BrokerSettings &broker, const QString &serverAudio,
                      bool dualHead);
// The items without a pool connection.
QStringList defaultItems(const vostdb::BrokerSettings &broker);
// The client's whole argument line: user, password, resolution, the pool or
// default items, the hot key and the broker's address.
QStringList commandItems(const QString &user, const QString &password, const QString &resolution,
                         const QStringList &options, int hotKey, const vostdb::BrokerSettings &broker);

} // namespace brokerlogon
