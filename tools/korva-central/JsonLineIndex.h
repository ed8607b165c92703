#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

// Where each value of a JSON text starts, by path ("dvrs[0].id"), so that
// errors found after parsing can name the line. Expects text that a JSON
// parser has already accepted; on anything else it stops quietly and knows
// the lines of what it has seen.
class JsonLineIndex
{
public:
    explicit JsonLineIndex(const QByteArray &json);

    // Line (from 1) of the value at path, or of its member name; 0 if unknown.
    int line(const QString &path) const { return m_lines.value(path, 0); }

    // Line and column (from 1) of a byte offset.
    static int lineAt(const QByteArray &text, int offset);
    static int columnAt(const QByteArray &text, int offset);

private:
    bool value(const QString &path);
    bool object(const QString &path);
    bool array(const QString &path);
    bool string(QString *decoded);
    bool scalar();
    void skipSpace();
    bool at(char c) const { return m_pos < m_text.size() && m_text.at(m_pos) == c; }

    const QByteArray m_text;
    int m_pos = 0;
    int m_line = 1;
    QHash<QString, int> m_lines;
};
