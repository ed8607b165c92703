#pragma once

#include <QObject>

// The Central link's dispatcher. Created and started by App; its worker
// thread runs the ZeroMQ receive loop and hands payloads to the main thread.
class CommandManager : public QObject
{
    Q_OBJECT
public:
    explicit CommandManager(QObject *parent = nullptr);
    ~CommandManager() override;

    void start();
    void stop();

public slots:
    void registerService();

signals:
    void configUpdated();
    void pingError();
};
