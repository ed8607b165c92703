// Feeds arbitrary bytes to the alarm page scraper as a DVR's page and checks
// that it neither crashes nor returns more than its bounds allow, and, on
// short inputs, that it reads the same as the regular expressions whose
// rules it implements with linear scans.

#include "AlarmPageScraper.h"

#include <QRegularExpression>

#include <cstddef>
#include <cstdint>

namespace {

#define FUZZ_CHECK(cond)         \
    do {                         \
        if (!(cond))             \
            __builtin_trap();    \
    } while (false)

// Longer inputs make the backtracking yardstick itself too slow.
constexpr int MaxCompared = 96;

int referenceOption(const QString &body)
{
    static const QRegularExpression option(
        QStringLiteral("<option\\s+?(selected)?\\s*?value=\"?(.+?)\"?\\s*?(selected)?\\s*?>"));
    const QRegularExpressionMatch m = option.match(body);
    if (m.hasMatch() && (!m.captured(1).isEmpty() || !m.captured(3).isEmpty()))
        return m.captured(2).toInt();
    return 1;
}

AlarmPage reference(const QByteArray &bytes)
{
    static const QRegularExpression comment(QStringLiteral("<!--.*?-->"),
                                            QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression blink(QStringLiteral("<blink>(.*?)</blink>"));
    static const QRegularExpression select(QStringLiteral("<select.+?name=\"?(.+?)\"?>(.+?)</select>"),
                                           QRegularExpression::DotMatchesEverythingOption);
    const int nul = bytes.indexOf('\0');
    QString page = QString::fromUtf8(nul < 0 ? bytes : bytes.left(nul));
    page.remove(comment);
    page = page.toLower();
    AlarmPage result;
    int k = 0;
    for (auto it = blink.globalMatch(page); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        result.inputs.insert(++k, m.captured(1) == QLatin1String("on") ? 1 : 0);
    }
    for (auto it = select.globalMatch(page); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const QString name = m.captured(1);
        const int value = referenceOption(m.captured(2));
        if (name.startsWith(QLatin1String("gpo")))
            result.outputs.insert(name.mid(3).toInt(), value);
        else if (name.startsWith(QLatin1String("gpi")))
            result.states.insert(name.mid(3).toInt(), value);
    }
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const AlarmPage page = AlarmPageScraper::scrape(bytes);
    FUZZ_CHECK(page.inputs.size() <= 1024 && page.outputs.size() <= 1024 && page.states.size() <= 1024);
    // Inputs are numbered 1, 2, 3 ... and are on or off.
    int expectedKey = 1;
    for (auto it = page.inputs.cbegin(); it != page.inputs.cend(); ++it, ++expectedKey)
        FUZZ_CHECK(it.key() == expectedKey && (it.value() == 0 || it.value() == 1));

    const QString body = QString::fromUtf8(bytes);
    const int option = AlarmPageScraper::optionValue(body);
    if (bytes.size() <= MaxCompared) {
        const AlarmPage expected = reference(bytes);
        FUZZ_CHECK(page.inputs == expected.inputs);
        FUZZ_CHECK(page.outputs == expected.outputs);
        FUZZ_CHECK(page.states == expected.states);
        FUZZ_CHECK(option == referenceOption(body));
    }
    return 0;
}
