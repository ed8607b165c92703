#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM and SIGINT into a quit of the event loop (self-pipe), so the
// program can end its children before it exits.
class SignalQuit : public QObject
{
    Q_OBJECT
public:
    explicit SignalQuit(QObject *parent = nullptr);
    ~SignalQuit() override;

    bool install();

signals:
    void signalled(int signo);

private:
    QSocketNotifier *m_notifier = nullptr;
};
