#include "RecorderPlugin.h"

#include <QDebug>

void RecorderPlugin::start(Config *config)
{
    qDebug() << "recorder: start" << (config != nullptr);
}

void RecorderPlugin::stop()
{
    qDebug() << "recorder: stop";
}

void RecorderPlugin::restart()
{
    qDebug() << "recorder: restart";
}
