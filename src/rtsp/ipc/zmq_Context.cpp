#include "zmq_Context.h"

#include <QDebug>

zmq_Context &zmq_Context::instance()
{
    qDebug() << "static zmq_Context& zmq_Context::instance()";
    static zmq_Context ctx(1);  // thread-safe one-time initialisation
    return ctx;
}

zmq_Context::zmq_Context(int ioThreads)
    : m_context(ioThreads, 1023)
{
    qDebug() << "zmq_Context::zmq_Context(int)";
    // Sockets of this context get linger 0: terminating never waits for unsent messages.
    m_context.set(zmq::ctxopt::blocky, 0);
}

zmq_Context::~zmq_Context()
{
    qDebug() << "zmq_Context::~zmq_Context()";
}
