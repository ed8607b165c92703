#include "AlarmPageScraper.h"

#include <QStringView>

namespace {

// A board has a handful of inputs and outputs; a page claiming more is
// broken or hostile, and the maps end up in every read-out.
constexpr int MaxEntries = 1024;

bool isSpace(QChar c)
{
    // What "\s" matches in the expressions the scanner stands for.
    const ushort u = c.unicode();
    return u == ' ' || (u >= '\t' && u <= '\r');
}

// Next occurrence of a needle at or after a position, remembering the last
// answer so that a scan moving forward reads each character once.
class Finder
{
public:
    Finder(QStringView text, QStringView needle)
        : m_text(text)
        , m_needle(needle)
    {
    }

    int next(int from)
    {
        if (m_valid) {
            if (from >= m_from) {
                if (m_pos < 0 || m_pos >= from)
                    return m_pos;
            } else {
                // A short step back: look only at what lies before the cached start.
                const int length = qMin<int>(m_text.size() - from, m_from - from + m_needle.size() - 1);
                const int hit = int(m_text.mid(from, length).indexOf(m_needle));
                return hit >= 0 ? from + hit : m_pos;
            }
        }
        m_valid = true;
        m_from = from;
        m_pos = from > m_text.size() ? -1 : int(m_text.indexOf(m_needle, from));
        return m_pos;
    }

private:
    QStringView m_text;
    QStringView m_needle;
    bool m_valid = false;
    int m_from = 0;
    int m_pos = -1;
};

bool startsAt(QStringView text, int at, QStringView word)
{
    return at >= 0 && at + word.size() <= text.size() && text.mid(at, word.size()) == word;
}

// "<blink>(.*?)</blink>", the dot not crossing line feeds.
QMap<int, int> scrapeInputs(QStringView t)
{
    QMap<int, int> inputs;
    Finder open(t, u"<blink>"), close(t, u"</blink>"), lineFeed(t, u"\n");
    int pos = 0;
    while (inputs.size() < MaxEntries) {
        const int p = open.next(pos);
        if (p < 0)
            break;
        const int start = p + 7;
        const int end = close.next(start);
        if (end < 0)
            break;  // no closing tag after this one: nothing further can match
        const int lf = lineFeed.next(start);
        if (lf >= 0 && lf < end) {
            // Every opening tag before the line feed meets it before a closing tag.
            pos = lf + 1;
            continue;
        }
        inputs.insert(inputs.size() + 1, t.mid(start, end - start) == u"on" ? 1 : 0);
        pos = end + 8;
    }
    return inputs;
}

// Where the name of a select ends, given the first '>' after its start:
// `"?>` after the name, the quote going to the tail when it can.
int nameEnd(QStringView t, int nameStart, int gt)
{
    return (gt - 1 >= nameStart + 1 && t[gt - 1] == QLatin1Char('"')) ? gt - 1 : gt;
}

void setEntry(QMap<int, int> &map, int key, int value)
{
    if (map.contains(key) || map.size() < MaxEntries)
        map.insert(key, value);
}

// `<select.+?name="?(.+?)"?>(.+?)</select>`, the dot crossing line feeds.
void scrapeSelects(QStringView t, AlarmPage &page)
{
    Finder select(t, u"<select"), nameAttr(t, u"name="), gtSign(t, u">"), close(t, u"</select>");
    const int size = int(t.size());
    int pos = 0;
    for (;;) {
        const int p = select.next(pos);
        if (p < 0)
            break;
        // At least one character between "<select" and "name=".
        const int attr = nameAttr.next(p + 8);
        if (attr < 0)
            break;
        const int ns = attr + 5;
        int start = -1, gt = -1, end = -1;
        if (ns < size && t[ns] == QLatin1Char('"')) {
            // The opening quote taken first, the name after it.
            const int gtQuoted = gtSign.next(ns + 2);
            if (gtQuoted < 0)
                break;  // no '>' left, hence no closing tag either
            const int closeQuoted = close.next(gtQuoted + 2);
            if (closeQuoted >= 0) {
                start = ns + 1;
                gt = gtQuoted;
                end = closeQuoted;
            } else if (ns + 1 < size && t[ns + 1] == QLatin1Char('>')) {
                // The quote as the whole name: a closing tag may sit in the few
                // characters before that first '>' (its own '>' is no earlier).
                const int from = qMax(ns + 3, gtQuoted - 8);
                const int length = qMin(size - from, gtQuoted + 10 - from);
                const int hit = length > 0 ? int(t.mid(from, length).indexOf(u"</select>")) : -1;
                if (hit < 0)
                    break;
                start = ns;
                gt = ns + 1;
                end = from + hit;
            } else {
                break;  // the same '>' and the same missing closing tag
            }
        } else {
            gt = gtSign.next(ns + 1);
            if (gt < 0)
                break;
            end = close.next(gt + 2);
            if (end < 0)
                break;  // no later start can find a closing tag either
            start = ns;
        }
        const QString name = t.mid(start, nameEnd(t, start, gt) - start).toString();
        const QStringView body = t.mid(gt + 1, end - gt - 1);
        pos = end + 9;
        const bool output = name.startsWith(QLatin1String("gpo"));
        if (!output && !name.startsWith(QLatin1String("gpi")))
            continue;
        const int number = name.mid(3).toInt();
        const int value = AlarmPageScraper::optionValue(body.toString());
        setEntry(output ? page.outputs : page.states, number, value);
    }
}

struct OptionValue
{
    bool matched = false;
    bool selected = false;  // the word after the value
    QStringView value;
};

// `"?(.+?)"?\s*?(selected)?\s*?>` from v0, the value being the text from v0
// (at least one character, no line feed) up to the shortest tail that ends
// in '>'.
OptionValue matchValue(QStringView b, int v0, Finder &gtSign, Finder &lineFeed)
{
    OptionValue result;
    const int lo = v0 + 1;
    const int gt = gtSign.next(lo);
    if (gt < 0)
        return result;
    // The tail before that '>': `"?\s*(selected\s*)?`, taken as long as it
    // can be, without reaching into the first character of the value.
    int a = gt;
    while (a - 1 >= lo && isSpace(b[a - 1]))
        --a;
    int e = a;
    if (a - 8 >= lo && b.mid(a - 8, 8) == u"selected") {
        int w = a - 8;
        while (w - 1 >= lo && isSpace(b[w - 1]))
            --w;
        e = (w - 1 >= lo && b[w - 1] == QLatin1Char('"')) ? w - 1 : w;
        result.selected = true;
    } else if (a - 1 >= lo && b[a - 1] == QLatin1Char('"')) {
        e = a - 1;
    }
    const int lf = lineFeed.next(v0);
    if (lf >= 0 && lf < e)
        return OptionValue();
    result.matched = true;
    result.value = b.mid(v0, e - v0);
    return result;
}

} // namespace

QString AlarmPageScraper::removeComments(const QString &text)
{
    // "<!--.*?-->" across lines: each opening runs to the first closing after it.
    QString out;
    int pos = 0;
    for (;;) {
        const int open = text.indexOf(QLatin1String("<!--"), pos);
        if (open < 0)
            break;
        const int close = text.indexOf(QLatin1String("-->"), open + 4);
        if (close < 0)
            break;
        out += QStringView(text).mid(pos, open - pos);
        pos = close + 3;
    }
    if (pos == 0)
        return text;
    out += QStringView(text).mid(pos);
    return out;
}

int AlarmPageScraper::optionValue(const QString &body)
{
    // The first match of
    // `<option\s+?(selected)?\s*?value="?(.+?)"?\s*?(selected)?\s*?>`.
    const QStringView b(body);
    const int size = int(b.size());
    Finder option(b, u"<option"), gtSign(b, u">"), lineFeed(b, u"\n");
    int pos = 0;
    for (;;) {
        const int p = option.next(pos);
        if (p < 0)
            return 1;
        pos = p + 7;
        int j = p + 7;
        if (j >= size || !isSpace(b[j]))
            continue;
        while (j < size && isSpace(b[j]))
            ++j;
        bool selectedBefore = false;
        if (!startsAt(b, j, u"value=")) {
            if (!startsAt(b, j, u"selected"))
                continue;
            j += 8;
            while (j < size && isSpace(b[j]))
                ++j;
            if (!startsAt(b, j, u"value="))
                continue;
            selectedBefore = true;
        }
        const int vs = j + 6;
        OptionValue value;
        if (vs < size && b[vs] == QLatin1Char('"'))
            value = matchValue(b, vs + 1, gtSign, lineFeed);
        if (!value.matched)
            value = matchValue(b, vs, gtSign, lineFeed);
        if (!value.matched)
            continue;
        if (selectedBefore || value.selected)
            return value.value.toString().toInt();
        return 1;
    }
}

AlarmPage AlarmPageScraper::scrape(const QByteArray &page)
{
    const int nul = page.indexOf('\0');
    const QByteArray bytes = nul < 0 ? page : page.left(nul);
    const QString text = removeComments(QString::fromUtf8(bytes)).toLower();
    AlarmPage result;
    result.inputs = scrapeInputs(text);
    scrapeSelects(text, result);
    return result;
}
