#pragma once

#include <QByteArray>
#include <QString>

// Whether a set event may come from where it comes from. The IO pages are
// served by the events server itself, so a browser sends their set events
// same-origin; a page of any other site (or of another port of this host)
// must not switch an output, not even with an image tag. Browsers say where
// a request comes from in Sec-Fetch-Site and, for most requests, Origin;
// clients that are no browser send neither and are let through.
class SetEventOrigin
{
public:
    // Empty when the request may change outputs, else why it may not. The
    // arguments are the raw values of the request's Sec-Fetch-Site, Origin
    // and Host headers (empty when absent).
    static QString refusal(const QByteArray &secFetchSite, const QByteArray &origin, const QByteArray &host);
};
