#include "zmqIPC_Connection.h"

#include "IpcEndpoint.h"

#include <QDebug>
#include <QSocketNotifier>

#include <zmq.hpp>

zmqIPC_Connection::zmqIPC_Connection(const QString &endpoint, QObject *parent)
    : QObject(parent), m_endpoint(endpoint)
{
}

zmqIPC_Connection::~zmqIPC_Connection()
{
    stop();
}

bool zmqIPC_Connection::start()
{
    qDebug() << "bool zmqIPC_Connection::start()";
    // The library only says "File name too long", and a connecting peer
    // would not even say that: name the path and the limit.
    const QString problem = IpcEndpoint::problem(m_endpoint);
    if (!problem.isEmpty()) {
        qDebug() << QStringLiteral("  %1").arg(problem);
        return false;
    }
    zmq::fd_t fd;
    try {
        if (!createSocket())
            return false;
        fd = m_socket->get(zmq::sockopt::fd);
    } catch (const zmq::error_t &e) {
        qDebug() << "  Exception: " << e.what();
        m_socket.reset();
        return false;
    }
    qDebug() << "  Socket number: " << fd;

    if (m_notifier) {
        m_notifier->disconnect();
        m_notifier->setEnabled(false);
        m_notifier->deleteLater();
    }
    m_notifier = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this,
            [this](QSocketDescriptor socket, QSocketNotifier::Type) {
                handleNotifierActivated(int(qintptr(socket)));
            });
    m_notifier->setEnabled(true);

    // Arm the edge-triggered descriptor by letting the socket process its
    // pending commands. Reading ZMQ_EVENTS does that without taking a frame
    // off the socket (a blind receive could swallow half of a message).
    if (hasInput("bool zmqIPC_Connection::start()"))
        scheduleRead();

    emit started();
    return true;
}

void zmqIPC_Connection::stop()
{
    if (m_notifier) {
        m_notifier->disconnect();
        m_notifier->setEnabled(false);
        m_notifier->deleteLater();
        m_notifier = nullptr;
    }
    if (m_socket) {
        if (m_closeLinger >= 0) {
            try {
                m_socket->set(zmq::sockopt::linger, m_closeLinger);
            } catch (const zmq::error_t &e) {
                qDebug() << "  Exception: " << e.what();
            }
        }
        m_socket->close();
        m_socket.reset();
        emit stopped();
    }
}

void zmqIPC_Connection::handleNotifierActivated(int socket)
{
    Q_UNUSED(socket)
    runPass();
}

void zmqIPC_Connection::runPass()
{
    if (m_inPass)
        return;
    m_inPass = true;
    if (m_notifier)
        m_notifier->setEnabled(false);
    readAll();
    m_inPass = false;
    if (m_notifier)
        m_notifier->setEnabled(true);
}

bool zmqIPC_Connection::hasInput(const char *where)
{
    if (!m_socket)
        return false;
    try {
        return m_socket->get(zmq::sockopt::events) & ZMQ_POLLIN;
    } catch (const zmq::error_t &e) {
        qDebug() << where;
        qDebug() << "  Exception: " << e.what();
        return false;
    }
}

void zmqIPC_Connection::afterSend()
{
    // Inside a pass the loop itself drains until the socket would block.
    if (!m_inPass && hasInput("void zmqIPC_Connection::afterSend()"))
        scheduleRead();
}

void zmqIPC_Connection::scheduleRead()
{
    if (m_readScheduled)
        return;
    m_readScheduled = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_readScheduled = false;
            runPass();
        },
        Qt::QueuedConnection);
}
