// Serves one small fixed reply on every request, for bench/http/run.
// Usage: korva-bench-httpd [port]   (0 or nothing: any free port)
// Prints "listening on <port>" once it accepts connections.

#include "QtHttpReply.h"
#include "QtHttpRequest.h"
#include "QtHttpServer.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const quint16 port = argc > 1 ? quint16(QByteArray(argv[1]).toUShort()) : 0;

    // The body of every reply; buffered mode adds "\r\n" to it, and
    // bench/http/run serves the same bytes from nginx.
    const QByteArray body = QByteArrayLiteral("Hello from the KORVA embedded HTTP server.\n");

    QtHttpServer server;
    QObject::connect(&server, &QtHttpServer::requestNeedsReply, [&body](QtHttpRequest *, QtHttpReply *reply) {
        reply->addHeader("Content-Type", "text/plain");
        reply->appendRawData(body);
    });
    QObject::connect(&server, &QtHttpServer::started, [](quint16 bound) {
        std::printf("listening on %u\n", unsigned(bound));
        std::fflush(stdout);
    });
    QObject::connect(&server, &QtHttpServer::error, [](const QString &msg) {
        std::fprintf(stderr, "korva-bench-httpd: %s\n", qPrintable(msg));
        QCoreApplication::exit(1);
    });
    // The idle-memory run opens 1,000 connections beside its warm-up ones.
    server.setMaxConnections(10000);
    server.start(port);
    return app.exec();
}
