#pragma once

#include "SimRequest.h"

#include <QByteArray>
#include <QList>
#include <QPair>

// Turns the bytes a client sent into a request head, without any I/O, so it
// can be tested on bytes. Only bodiless GET-style requests are understood:
// a request announcing a body is refused, and the connection must close
// after any error because its framing can no longer be trusted.
class SimRequestParser
{
public:
    static constexpr int kMaxHead = 16 * 1024; // request line and headers
    static constexpr int kMaxHeaders = 100;

    enum class Result { Incomplete, Complete, Error };

    struct Outcome
    {
        Result result = Result::Incomplete;
        int consumed = 0;  // bytes of the buffer used by a complete request
        int status = 0;    // with Error: the status to answer (400, 405, 505)
        SimRequest request;
    };

    // Looks for one request at the start of buffer. Incomplete while the head
    // has not ended yet and is still within kMaxHead.
    static Outcome parse(const QByteArray &buffer);

    // Splits a query at '&' and '=' and percent-decodes both sides; '+' is
    // kept as is. Empty items are skipped; an item without '=' has an empty value.
    static QList<QPair<QByteArray, QByteArray>> parseQuery(const QByteArray &query);
};
