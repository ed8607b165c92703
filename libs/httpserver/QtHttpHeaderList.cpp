/*
 * Implements the case-insensitive header list. Every lookup goes through indexOf, a linear scan
 * using QtHttpHeader::sameName. Because set replaces a match in place and is the only method that
 * appends, no two entries share a name in any letter case, and order stays that of first
 * insertion.
 */
#include "QtHttpHeaderList.h"

#include "QtHttpHeader.h"

int QtHttpHeaderList::indexOf(const QByteArray &name) const
{
    for (int i = 0; i < m_entries.size(); ++i) {
        if (QtHttpHeader::sameName(m_entries.at(i).first, name))
            return i;
    }
    // -1 means absent. Callers test for a negative index, never for a specific value.
    return -1;
}

void QtHttpHeaderList::set(const QByteArray &name, const QByteArray &value)
{
    const int i = indexOf(name);
    if (i >= 0)
        m_entries[i] = Entry(name, value);
    else
        m_entries.append(Entry(name, value));
}

bool QtHttpHeaderList::remove(const QByteArray &name)
{
    const int i = indexOf(name);
    if (i < 0)
        return false;
    m_entries.removeAt(i);
    return true;
}

QByteArray QtHttpHeaderList::value(const QByteArray &name) const
{
    const int i = indexOf(name);
    // An absent header and an empty value both give an empty array here. Use contains to tell them
    // apart.
    return i >= 0 ? m_entries.at(i).second : QByteArray();
}

QList<QByteArray> QtHttpHeaderList::names() const
{
    QList<QByteArray> result;
    result.reserve(m_entries.size());
    // Names come in first-set order, with the spelling given by the latest set.
    for (const Entry &e : m_entries)
        result.append(e.first);
    return result;
}
