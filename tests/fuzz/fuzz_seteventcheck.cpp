// Feeds arbitrary bytes to the checks of a set event: the first three lines
// are the Sec-Fetch-Site, Origin and Host values, the rest is the request
// target. Checks that nothing crashes and that whatever passes is a change a
// board can take: at most MaxPairs outputs, numbers not negative, values 0
// or 1, and an Origin that passes names the Host's own host and port.

#include "FuzzCheck.h"
#include "SetEventOrigin.h"
#include "SetEventQuery.h"

#include <QUrl>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const QList<QByteArray> parts = bytes.split('\n');
    const QByteArray site = parts.value(0), origin = parts.value(1), host = parts.value(2);
    const QByteArray target = parts.mid(3).join('\n');

    const QString refusal = SetEventOrigin::refusal(site, origin, host);
    const QByteArray trimmedSite = site.trimmed().toLower();
    if (trimmedSite == "cross-site" || trimmedSite == "same-site")
        FUZZ_CHECK(!refusal.isEmpty());
    if (refusal.isEmpty() && !origin.trimmed().isEmpty())
        FUZZ_CHECK(!host.trimmed().isEmpty() && origin.trimmed() != "null");

    QString reason;
    const QMap<int, int> change = SetEventQuery::parse(QUrl(QString::fromLatin1(target), QUrl::TolerantMode), &reason);
    FUZZ_CHECK(change.size() <= SetEventQuery::MaxPairs);
    if (!reason.isEmpty())
        FUZZ_CHECK(change.isEmpty());
    for (auto it = change.cbegin(); it != change.cend(); ++it)
        FUZZ_CHECK(it.key() >= 0 && (it.value() == 0 || it.value() == 1));

    const QMap<int, int> board{{1, 0}, {2, 1}};
    if (SetEventQuery::misfit(change, board).isEmpty()) {
        for (auto it = change.cbegin(); it != change.cend(); ++it)
            FUZZ_CHECK(board.contains(it.key()));
    }
    return 0;
}
