/*
 * Parses a text exposition line by line into samples, TYPE entries and HELP names, then answers
 * lookups by name and label subset. The constructor passes each non-comment line to parseSample
 * and stops at the first one that fails, leaving isValid false and putting the 1-based line number
 * and text in error(); samples parsed before it are kept. find filters the stored samples, and
 * value narrows find to a single match.
 */
#include "Exposition.h"

#include <cmath>
#include <limits>

Exposition::Exposition(const QByteArray &text)
{
    const QStringList lines = QString::fromUtf8(text).split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        const QString &line = lines.at(i);
        if (line.isEmpty())
            continue;
        // A TYPE line must hold exactly a name and a type after the prefix; any other TYPE line is
        // skipped without making the page invalid.
        if (line.startsWith(QLatin1String("# TYPE "))) {
            const QStringList parts = line.mid(7).split(QLatin1Char(' '));
            if (parts.size() == 2)
                m_types.insert(parts.at(0), parts.at(1));
        } else if (line.startsWith(QLatin1String("# HELP "))) {
            // Only the family name, the first word after the prefix, is kept; the help text is
            // dropped.
            m_helped.append(line.mid(7).section(QLatin1Char(' '), 0, 0));
        } else if (!line.startsWith(QLatin1Char('#')) && !parseSample(line)) {
            m_valid = false;
            m_error = QStringLiteral("line %1: %2").arg(i + 1).arg(line);
            return;
        }
    }
}

bool Exposition::parseSample(const QString &line)
{
    Sample sample;
    int i = 0;
    while (i < line.size() && line.at(i) != QLatin1Char('{') && line.at(i) != QLatin1Char(' '))
        ++i;
    sample.name = line.left(i);
    if (sample.name.isEmpty())
        return false;
    if (i < line.size() && line.at(i) == QLatin1Char('{')) {
        ++i;
        while (i < line.size() && line.at(i) != QLatin1Char('}')) {
            // The label name is whatever comes before the next =" and is not trimmed.
            const int eq = line.indexOf(QLatin1String("=\""), i);
            if (eq < 0)
                return false;
            const QString name = line.mid(i, eq - i);
            QString value;
            int j = eq + 2;
            for (; j < line.size() && line.at(j) != QLatin1Char('"'); ++j) {
                // A backslash-n becomes a newline and any other escaped character is kept as is,
                // so an escaped quote does not end the value.
                if (line.at(j) == QLatin1Char('\\') && j + 1 < line.size()) {
                    ++j;
                    value += line.at(j) == QLatin1Char('n') ? QLatin1Char('\n') : line.at(j);
                } else {
                    value += line.at(j);
                }
            }
            // An unclosed quote makes the line invalid.
            if (j >= line.size())
                return false;
            sample.labels.insert(name, value);
            i = j + 1;
            // The comma between labels is optional here.
            if (i < line.size() && line.at(i) == QLatin1Char(','))
                ++i;
        }
        // A missing closing '}' makes the line invalid.
        if (i >= line.size())
            return false;
        ++i;
    }
    bool ok = false;
    // Only the first word after the name or labels is the value, and a trailing timestamp is
    // dropped; for example, up{job="a"} 1 123 gives 1.
    sample.value = line.mid(i).trimmed().section(QLatin1Char(' '), 0, 0).toDouble(&ok);
    if (!ok)
        return false;
    m_samples.append(sample);
    return true;
}

QList<Exposition::Sample> Exposition::find(const QString &name, const QMap<QString, QString> &labels) const
{
    QList<Sample> found;
    for (const Sample &sample : m_samples) {
        if (sample.name != name)
            continue;
        bool match = true;
        for (auto it = labels.cbegin(); it != labels.cend() && match; ++it)
            match = sample.labels.value(it.key(), QStringLiteral("\x01")) == it.value();
        if (match)
            found.append(sample);
    }
    return found;
}

double Exposition::value(const QString &name, const QMap<QString, QString> &labels) const
{
    const QList<Sample> found = find(name, labels);
    // NaN is unequal to everything, itself included, so a missing or ambiguous sample fails any ==
    // comparison.
    return found.size() == 1 ? found.first().value : std::numeric_limits<double>::quiet_NaN();
}
