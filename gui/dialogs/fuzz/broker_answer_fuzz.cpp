// libFuzzer target for the web access server's answer as the broker log-on
// reads it: any bytes as the answer page. The pool name never holds a
// quote or a blank, the decoded settings never hold markup characters, and
// nothing reads past what it was given.
#include "broker_logon.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray answer(reinterpret_cast<const char *>(data), int(size));
    const QString pool = brokerlogon::poolNameFromAnswer(answer);
    if (pool.contains('"') || pool.contains(' '))
        std::abort();
    (void)brokerlogon::isLogonForm(answer);
    QString decoded;
    if (brokerlogon::decodeContent(answer, decoded)) {
        for (const char c : {'<', '>', '[', ']'}) {
            if (decoded.contains(QLatin1Char(c)))
                std::abort();
        }
        (void)brokerlogon::audioSetting(decoded);
    }
    (void)brokerlogon::resourceFromAnswer(answer);
    (void)brokerlogon::poolOfLoadBalance(QString::fromUtf8(answer));
    return 0;
}
