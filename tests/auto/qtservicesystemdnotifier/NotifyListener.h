#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>

class QSocketNotifier;

// Plays systemd's side of the notification protocol: a datagram socket bound
// at a path, collecting every state line sent to it with its arrival time.
class NotifyListener : public QObject
{
    Q_OBJECT
public:
    struct Message
    {
        qint64 atMs;  // since the listener was created
        QByteArray state;
    };

    // Binds a socket named "notify" in the given folder (keep the path short:
    // a socket address holds about 100 bytes).
    explicit NotifyListener(const QString &folder);
    ~NotifyListener() override;

    bool isValid() const { return m_fd >= 0; }
    QString path() const { return m_path; }

    QList<Message> messages() const { return m_messages; }
    QList<QByteArray> states() const;
    int count(const QByteArray &state) const;
    QList<qint64> times(const QByteArray &state) const;

    // Reads what is waiting on the socket; the event loop does it too.
    void drain();

private:

    QString m_path;
    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
    QElapsedTimer m_clock;
    QList<Message> m_messages;
};
