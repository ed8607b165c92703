#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QVector>

// The alarm IO board behind a DVR: inputs (shown as blinking ON/off texts),
// a per-input alarm setting (the gpi selects) and outputs (the gpo selects),
// all numbered from 1. Renders the DVR's "alarm.htm" page and applies the
// output settings a GET of that page carries.
class AlarmBoard
{
public:
    static constexpr int kMaxPins = 64;

    AlarmBoard(int inputs, int outputs);

    int inputCount() const { return m_inputs.size(); }
    int outputCount() const { return m_outputs.size(); }

    // n counts from 1; out-of-range numbers are refused (false).
    bool setInput(int n, bool on);
    bool setGpi(int n, bool on);
    bool setOutput(int n, bool on);
    bool toggleInput(int n);
    bool input(int n) const;
    bool gpi(int n) const;
    bool output(int n) const;

    // Patterns of '0' and '1', one per pin from 1; missing pins keep their
    // value. False (and nothing changed) for other characters or a too long text.
    bool setInputPattern(const QString &pattern);
    bool setGpiPattern(const QString &pattern);

    // Sets the outputs named by gpoN=0|1 items; everything else (gpi items,
    // unknown names, numbers out of range, other values) is ignored.
    // Returns how many outputs were set.
    int applyUpdate(const QList<QPair<QByteArray, QByteArray>> &query);

    // The page, titled with the simulator's name.
    QByteArray page(const QString &title) const;

    // {"inputs":"1010","gpi":"1111","outputs":"0000"}
    QByteArray toJson() const;

private:
    static bool applyPattern(QVector<bool> *pins, const QString &pattern);
    static QString patternOf(const QVector<bool> &pins);

    QVector<bool> m_inputs;
    QVector<bool> m_gpi;
    QVector<bool> m_outputs;
};
