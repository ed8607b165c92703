/*
 * Checks the three HtmlText helpers: escape for text placed in HTML, urlSegment for a name placed
 * in one path segment of a link, and pathSegments, which splits a request path and then decodes
 * each piece. pathSegments is also checked as the inverse of urlSegment, so a link built from
 * names leads back to the same names.
 */
#include "HtmlText.h"

#include <QtTest>

class tst_HtmlText : public QObject
{
    Q_OBJECT
private slots:
    // escape turns &, <, >, both quotes and every non-ASCII character into references. The
    // references use code points, so the emoji becomes one &#128512;, not two surrogate halves.
    // '%' is left alone, so %1-style placeholders survive escaping.
    void escape_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("escaped");
        QTest::newRow("plain") << "Gate 1" << "Gate 1";
        QTest::newRow("markup") << "<a href='x'>&</a>" << "&lt;a href=&#39;x&#39;&gt;&amp;&lt;/a&gt;";
        QTest::newRow("attribute breakout") << "x\" onload=\"y" << "x&quot; onload=&quot;y";
        QTest::newRow("beyond ASCII") << QString::fromUtf8("É😀") << "&#201;&#128512;";
        // Control characters such as a tab are escaped as numeric references too.
        QTest::newRow("control") << QStringLiteral("a\tb") << "a&#9;b";
        QTest::newRow("placeholder stays") << "%1 %2" << "%1 %2";
    }
    void escape()
    {
        QFETCH(QString, text);
        QFETCH(QString, escaped);
        QCOMPARE(HtmlText::escape(text), escaped);
    }

    // Everything that could end or split a segment is escaped, '/', '?' and '#' included, and
    // non-ASCII is written as escaped UTF-8 bytes.
    void urlSegment_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("segment");
        QTest::newRow("plain") << "Lobby" << "Lobby";
        QTest::newRow("space") << "Main Hall" << "Main%20Hall";
        QTest::newRow("slash and query") << "a/b?c#d" << "a%2Fb%3Fc%23d";
        QTest::newRow("quote and angle") << "\"<x>" << "%22%3Cx%3E";
        QTest::newRow("UTF-8") << QString::fromUtf8("Въезд") << "%D0%92%D1%8A%D0%B5%D0%B7%D0%B4";
    }
    void urlSegment()
    {
        QFETCH(QString, name);
        QFETCH(QString, segment);
        QCOMPARE(HtmlText::urlSegment(name), segment);
    }

    // Both "/" and "" give one empty segment, and a trailing slash adds a trailing empty segment.
    // The query never becomes part of the segments.
    void pathSegments_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QStringList>("segments");
        QTest::newRow("root") << "/" << QStringList{""};
        QTest::newRow("empty") << "" << QStringList{""};
        QTest::newRow("trailing slash") << "/Hall/" << QStringList{"Hall", ""};
        QTest::newRow("escaped space") << "/Main%20Hall/1" << QStringList{"Main Hall", "1"};
        // Split first, then decoded: an escaped "/" stays in its segment.
        QTest::newRow("escaped slash") << "/a%2Fb/c" << QStringList{"a/b", "c"};
        // Escaped dots decode to a plain ".." segment; nothing is collapsed.
        QTest::newRow("escaped dots") << "/%2e%2e/x" << QStringList{"..", "x"};
        QTest::newRow("UTF-8") << "/%D0%92%D1%8A%D0%B5%D0%B7%D0%B4" << QStringList{QString::fromUtf8("Въезд")};
        QTest::newRow("query left out") << "/read?layout=1" << QStringList{"read"};
    }
    void pathSegments()
    {
        QFETCH(QString, target);
        QFETCH(QStringList, segments);
        QCOMPARE(HtmlText::pathSegments(QUrl(target, QUrl::TolerantMode)), segments);
        // A link made of escaped names leads back to the names.
        QStringList encoded;
        for (const QString &segment : segments)
            encoded << HtmlText::urlSegment(segment);
        // For the root row the segments {""} encode to "", the URL becomes "/", and pathSegments
        // gives back {""}.
        QCOMPARE(HtmlText::pathSegments(QUrl(QLatin1Char('/') + encoded.join(QLatin1Char('/')))), segments);
    }
};

QTEST_GUILESS_MAIN(tst_HtmlText)
#include "tst_htmltext.moc"
