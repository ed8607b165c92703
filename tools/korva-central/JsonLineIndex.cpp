/*
 * Walks a JSON text once, in the constructor, with a small recursive descent that tracks the byte
 * position and the current line, and records in a hash the line on which each path's value or
 * member name starts. value dispatches to object, array, string or scalar, and object and array
 * call value again for each member or element. Only skipSpace moves the line count on, which is
 * enough for text a JSON parser has accepted, because such strings hold no raw newlines. Each step
 * returns false at the first token it cannot read, and the lines recorded up to that point stay.
 */
#include "JsonLineIndex.h"

#include <QJsonArray>
#include <QJsonDocument>

JsonLineIndex::JsonLineIndex(const QByteArray &json)
    : m_text(json)
{
    skipSpace();
    value(QString());
}

int JsonLineIndex::lineAt(const QByteArray &text, int offset)
{
    return int(text.left(offset).count('\n')) + 1;
}

int JsonLineIndex::columnAt(const QByteArray &text, int offset)
{
    // Columns count from the byte after the previous newline: offset 2 in "a\nb" gives a line
    // start of 2, so column 1.
    const int lineStart = text.lastIndexOf('\n', offset - 1) + 1;
    return offset - lineStart + 1;
}

void JsonLineIndex::skipSpace()
{
    while (m_pos < m_text.size()) {
        const char c = m_text.at(m_pos);
        if (c == '\n')
            ++m_line;
        else if (c != ' ' && c != '\t' && c != '\r')
            return;
        ++m_pos;
    }
}

bool JsonLineIndex::value(const QString &path)
{
    // An object member already holds its key's line, so only the first insertion for a path
    // counts; array elements and the root get the line on which their value starts.
    if (!m_lines.contains(path))
        m_lines.insert(path, m_line);
    if (at('{'))
        return object(path);
    if (at('['))
        return array(path);
    if (at('"'))
        return string(nullptr);
    return scalar();
}

bool JsonLineIndex::object(const QString &path)
{
    ++m_pos;  // {
    skipSpace();
    if (at('}')) {
        ++m_pos;
        return true;
    }
    for (;;) {
        const int keyLine = m_line;
        QString key;
        if (!at('"') || !string(&key))
            return false;
        // Member paths join names with dots under the parent: key "id" inside "dvrs[0]" gives
        // "dvrs[0].id", and top-level keys stand alone.
        const QString member = path.isEmpty() ? key : QStringLiteral("%1.%2").arg(path, key);
        m_lines.insert(member, keyLine);
        skipSpace();
        if (!at(':'))
            return false;
        ++m_pos;
        skipSpace();
        if (!value(member))
            return false;
        skipSpace();
        if (at(',')) {
            ++m_pos;
            skipSpace();
            continue;
        }
        if (!at('}'))
            return false;
        ++m_pos;
        return true;
    }
}

bool JsonLineIndex::array(const QString &path)
{
    ++m_pos;  // [
    skipSpace();
    if (at(']')) {
        ++m_pos;
        return true;
    }
    for (int index = 0;; ++index) {
        // Elements are named by index under the array's path, so "dvrs" gives "dvrs[0]", "dvrs[1]"
        // and so on.
        if (!value(QStringLiteral("%1[%2]").arg(path, QString::number(index))))
            return false;
        skipSpace();
        if (at(',')) {
            ++m_pos;
            skipSpace();
            continue;
        }
        if (!at(']'))
            return false;
        ++m_pos;
        return true;
    }
}

bool JsonLineIndex::string(QString *decoded)
{
    const int begin = m_pos;
    ++m_pos;  // opening quote
    while (m_pos < m_text.size()) {
        const char c = m_text.at(m_pos);
        if (c == '\\') {
            // A backslash and the character after it are stepped over together, so an escaped
            // quote does not end the string.
            m_pos += 2;
            continue;
        }
        ++m_pos;
        if (c == '"') {
            if (decoded) {
                // Escapes are the parser's business: let it decode the token.
                const QByteArray token = '[' + m_text.mid(begin, m_pos - begin) + ']';
                *decoded = QJsonDocument::fromJson(token).array().at(0).toString();
            }
            return true;
        }
    }
    return false;
}

bool JsonLineIndex::scalar()
{
    const int begin = m_pos;
    while (m_pos < m_text.size()) {
        const char c = m_text.at(m_pos);
        // Numbers, true, false and null are not checked, only stepped over up to the next
        // delimiter or white space; an empty run means nothing readable stood here, and it fails.
        if (c == ',' || c == '}' || c == ']' || c == ' ' || c == '\t' || c == '\r' || c == '\n')
            break;
        ++m_pos;
    }
    return m_pos > begin;
}
