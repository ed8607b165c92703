#pragma once

#include "AlarmPage.h"

#include <QByteArray>
#include <QString>

// Reads the inputs and outputs of an IO board out of the bytes of its DVR's
// alarm page. A pure function of the bytes.
//
// The rules are those of a few lazy regular expressions (comments
// "<!--.*?-->", inputs "<blink>(.*?)</blink>", selects
// `<select.+?name="?(.+?)"?>(.+?)</select>` and the first option of a select
// body); they are implemented here with forward scans that give the same
// results as those expressions but take time linear in the page size, since
// a regex engine backtracks quadratically on a hostile page (many "<select"
// and no closing tag).
class AlarmPageScraper
{
public:
    static AlarmPage scrape(const QByteArray &page);

    // The steps, exposed for the tests.
    static QString removeComments(const QString &text);
    // Value of a select from its body: the first option's value when that
    // option is marked selected, else 1.
    static int optionValue(const QString &body);
};
