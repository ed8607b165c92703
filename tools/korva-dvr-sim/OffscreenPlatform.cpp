#include "OffscreenPlatform.h"

#include <QGuiApplication>
#include <QScreen>

namespace {
// volatile: the store must not be optimised away although nothing reads it.
QScreen *volatile g_screen = nullptr;
}

namespace OffscreenPlatform {

void selectIfUnset()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

void retainScreen()
{
    g_screen = QGuiApplication::primaryScreen();
}

} // namespace OffscreenPlatform
