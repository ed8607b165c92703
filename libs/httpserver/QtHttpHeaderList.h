#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

// The headers of a request or a reply: names looked up without regard to
// letter case, one value per name (a later value replaces an earlier one),
// kept in the order the names were first set so replies are written in a
// stable order.
class QtHttpHeaderList
{
public:
    using Entry = QPair<QByteArray, QByteArray>;

    // Sets the value of the header; an existing entry under any spelling of
    // the name takes the new spelling and value in place.
    void set(const QByteArray &name, const QByteArray &value);
    bool remove(const QByteArray &name);
    bool contains(const QByteArray &name) const { return indexOf(name) >= 0; }
    // The value, or an empty byte array when the header is absent.
    QByteArray value(const QByteArray &name) const;
    QList<QByteArray> names() const;
    const QList<Entry> &entries() const { return m_entries; }
    int size() const { return m_entries.size(); }
    void clear() { m_entries.clear(); }

private:
    int indexOf(const QByteArray &name) const;

    QList<Entry> m_entries;
};
