#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

// A scraped text exposition (format 0.0.4) read back by a test: the samples
// with their labels, and the families' HELP and TYPE lines. Written from the
// format alone.
class Exposition
{
public:
    struct Sample
    {
        QString name;
        QMap<QString, QString> labels;
        double value = 0;
    };

    explicit Exposition(const QByteArray &text);

    bool isValid() const { return m_valid; }
    QString error() const { return m_error; }
    const QList<Sample> &samples() const { return m_samples; }
    // The samples of the name whose labels include the given ones.
    QList<Sample> find(const QString &name, const QMap<QString, QString> &labels = {}) const;
    // The value of the one sample that matches; NaN when none or several do.
    double value(const QString &name, const QMap<QString, QString> &labels = {}) const;
    // Families declared by "# TYPE" lines: name -> type; and those with "# HELP".
    const QMap<QString, QString> &types() const { return m_types; }
    const QStringList &helped() const { return m_helped; }

private:
    bool parseSample(const QString &line);

    bool m_valid = true;
    QString m_error;
    QList<Sample> m_samples;
    QMap<QString, QString> m_types;
    QStringList m_helped;
};
