/*
 * Keeps three rows of on/off pins: alarm inputs, a per-input gpi setting and relay outputs. Pins
 * are numbered from 1 but stored from index 0. The simulator reaches them through single-pin
 * setters and getters, whole-row '0'/'1' patterns and the gpoN items of a GET. Row sizes are fixed
 * at construction, so later changes only touch existing pins. page() turns the state into the HTML
 * alarm page, whose gpo selects carry the items applyUpdate() reads back; toJson() gives the same
 * state as three pattern strings.
 */
#include "AlarmBoard.h"

#include "SimNumber.h"

#include <QJsonDocument>
#include <QJsonObject>

// Each count is clamped, so -3 inputs gives an empty row and 100 gives 64. Inputs and outputs
// start off and every gpi starts on. m_gpi always has as many pins as m_inputs, which page()
// relies on when it indexes both with the same i.
AlarmBoard::AlarmBoard(int inputs, int outputs)
    : m_inputs(qBound(0, inputs, kMaxPins), false)
    , m_gpi(qBound(0, inputs, kMaxPins), true)
    , m_outputs(qBound(0, outputs, kMaxPins), false)
{
}

namespace {

// Converts the 1-based number to an index, so n = 1 writes (*pins)[0]. Zero, negatives and numbers
// past the row's size leave the row untouched and return false.
bool setPin(QVector<bool> *pins, int n, bool on)
{
    if (n < 1 || n > pins->size())
        return false;
    (*pins)[n - 1] = on;
    return true;
}

// An out-of-range number reads as false, so a getter cannot tell an off pin from a missing one.
bool pin(const QVector<bool> &pins, int n)
{
    return n >= 1 && n <= pins.size() && pins.at(n - 1);
}

} // namespace

bool AlarmBoard::setInput(int n, bool on) { return setPin(&m_inputs, n, on); }
bool AlarmBoard::setGpi(int n, bool on) { return setPin(&m_gpi, n, on); }
bool AlarmBoard::setOutput(int n, bool on) { return setPin(&m_outputs, n, on); }
// For an invalid n the read gives false and the write refuses, so the call returns false and
// changes nothing.
bool AlarmBoard::toggleInput(int n) { return setPin(&m_inputs, n, !pin(m_inputs, n)); }
bool AlarmBoard::input(int n) const { return pin(m_inputs, n); }
bool AlarmBoard::gpi(int n) const { return pin(m_gpi, n); }
bool AlarmBoard::output(int n) const { return pin(m_outputs, n); }

// Validates the whole text before writing, so a bad last character leaves every pin as it was.
// Pins beyond the text keep their value: "10" on four pins sets pins 1 and 2 and leaves 3 and 4.
// An empty pattern succeeds and changes nothing.
bool AlarmBoard::applyPattern(QVector<bool> *pins, const QString &pattern)
{
    if (pattern.size() > pins->size())
        return false;
    for (const QChar c : pattern)
        if (c != QLatin1Char('0') && c != QLatin1Char('1'))
            return false;
    for (int i = 0; i < pattern.size(); ++i)
        (*pins)[i] = pattern.at(i) == QLatin1Char('1');
    return true;
}

bool AlarmBoard::setInputPattern(const QString &pattern) { return applyPattern(&m_inputs, pattern); }
bool AlarmBoard::setGpiPattern(const QString &pattern) { return applyPattern(&m_gpi, pattern); }

// An item counts only if it is "gpo" plus a number from 1 to outputCount, with a value of exactly
// "0" or "1". On four outputs gpo2=1 sets output 2, while gpo5=1, gpi1=0 and gpo2=on are skipped
// silently. Items apply in order, so a repeated name ends with its last valid value, and each one
// adds to the result.
int AlarmBoard::applyUpdate(const QList<QPair<QByteArray, QByteArray>> &query)
{
    int applied = 0;
    for (const auto &item : query) {
        if (!item.first.startsWith("gpo"))
            continue;
        qint64 n = 0;
        if (!SimNumber::parse(item.first.mid(3), 1, m_outputs.size(), &n))
            continue;
        if (item.second != "0" && item.second != "1")
            continue;
        m_outputs[int(n) - 1] = item.second == "1";
        ++applied;
    }
    return applied;
}

// Pin 1 comes first; an empty row gives an empty string.
QString AlarmBoard::patternOf(const QVector<bool> &pins)
{
    QString s;
    for (const bool b : pins)
        s += b ? QLatin1Char('1') : QLatin1Char('0');
    return s;
}

QByteArray AlarmBoard::toJson() const
{
    QJsonObject obj;
    obj.insert(QStringLiteral("inputs"), patternOf(m_inputs));
    obj.insert(QStringLiteral("gpi"), patternOf(m_gpi));
    obj.insert(QStringLiteral("outputs"), patternOf(m_outputs));
    return QJsonDocument(obj).toJson(QJsonDocument::Compact);
}

QByteArray AlarmBoard::page(const QString &title) const
{
    // Shaped like an embedded DVR's page: upper-case tags, a table inside a
    // form, a script, comments left over from older firmware. Each blink
    // element stays on one line and every select carries its name as its
    // last attribute, the way the real pages do.
    const QByteArray name = title.toHtmlEscaped().toUtf8();
    QByteArray html;
    html += "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\r\n";
    html += "<HTML>\r\n<HEAD>\r\n";
    html += "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=utf-8\">\r\n";
    html += "<TITLE>" + name + " - Alarm I/O</TITLE>\r\n";
    // This select sits inside an HTML comment, so submitting the form never sends it. Any gpo99
    // item is skipped by applyUpdate() anyway, since no board has more than 64 outputs.
    html += "<!-- fw 2.3: status was shown as <blink>ON</blink> in the header;\r\n"
            "     <select name=\"gpo99\"><option value=\"0\" selected>Off</option></select> -->\r\n";
    html += "<SCRIPT LANGUAGE=\"JavaScript\">\r\n"
            "function apply() {\r\n"
            "  document.alarm.rdm.value = Math.floor(Math.random() * 10000);\r\n"
            "  document.alarm.submit();\r\n"
            "}\r\n"
            "</SCRIPT>\r\n";
    html += "</HEAD>\r\n<BODY BGCOLOR=\"#C0C0C0\">\r\n";
    html += "<H2>" + name + "</H2>\r\n";
    html += "<FORM NAME=\"alarm\" METHOD=\"GET\" ACTION=\"alarm.htm\">\r\n";
    html += "<TABLE BORDER=\"1\" CELLPADDING=\"3\">\r\n";
    html += "<TR><TH>Input</TH><TH>Status</TH><TH>Alarm</TH></TR>\r\n";
    for (int i = 0; i < m_inputs.size(); ++i) {
        const QByteArray n = QByteArray::number(i + 1);
        html += "<TR><TD>Input " + n + "</TD><TD>";
        // Upper-case and lower-case tags alternate, as they do on the real page.
        if (i % 2 == 0)
            html += m_inputs.at(i) ? "<BLINK>ON</BLINK>" : "<BLINK>off</BLINK>";
        else
            html += m_inputs.at(i) ? "<blink>ON</blink>" : "<blink>off</blink>";
        // The gpiN and gpoN names use the 1-based pin number that applyUpdate() parses, though
        // only gpo items are applied.
        html += "</TD><TD><SELECT NAME=\"gpi" + n + "\">";
        html += m_gpi.at(i) ? "<OPTION VALUE=\"0\">Disable</OPTION><OPTION SELECTED VALUE=\"1\">Enable</OPTION>"
                            : "<OPTION SELECTED VALUE=\"0\">Disable</OPTION><OPTION VALUE=\"1\">Enable</OPTION>";
        html += "</SELECT></TD></TR>\r\n";
    }
    html += "<!-- <TR><TD>Input 0</TD><TD><BLINK>ON</BLINK></TD></TR> -->\r\n";
    html += "<TR><TH>Output</TH><TH colspan=\"2\">Relay</TH></TR>\r\n";
    for (int i = 0; i < m_outputs.size(); ++i) {
        const QByteArray n = QByteArray::number(i + 1);
        html += "<TR><TD>Output " + n + "</TD><TD colspan=\"2\">";
        html += "<select name=\"gpo" + n + "\">";
        html += m_outputs.at(i) ? "<option value=\"0\">Off</option><option value=\"1\" selected>On</option>"
                                : "<option value=\"0\" selected>Off</option><option value=\"1\">On</option>";
        html += "</select></TD></TR>\r\n";
    }
    html += "</TABLE>\r\n";
    html += "Refresh <SELECT NAME=\"refresh\"><OPTION VALUE=\"0\" SELECTED>Never</OPTION>"
            "<OPTION VALUE=\"5\">5 s</OPTION></SELECT>\r\n";
    // The page's script fills rdm with a random number before submitting; applyUpdate() ignores it
    // because it is not a gpo item.
    html += "<INPUT TYPE=\"hidden\" NAME=\"rdm\" VALUE=\"0\">\r\n";
    html += "<INPUT TYPE=\"button\" VALUE=\"Apply\" onClick=\"apply()\">\r\n";
    html += "</FORM>\r\n</BODY>\r\n</HTML>\r\n";
    return html;
}
