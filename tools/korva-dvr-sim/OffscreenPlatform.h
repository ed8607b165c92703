#pragma once

// The pictures are drawn with QPainter, whose text needs a QGuiApplication
// and so a platform plugin; "offscreen" needs no display.
namespace OffscreenPlatform {

// Selects the offscreen platform unless QT_QPA_PLATFORM says otherwise.
// Call before constructing the QGuiApplication.
void selectIfUnset();

// Qt 5.15's offscreen platform never frees the screen it creates. Holding a
// pointer to it in a global keeps that memory reachable, so LeakSanitizer
// does not report Qt's leak as ours. Call after constructing the application.
void retainScreen();

} // namespace OffscreenPlatform
