// Prints the primary screen's size as the start-up measures it and the resource
// module variant chosen for it: "<width>x<height> <variant>" (variant 0: the
// screen is refused). The screen comes from the platform the environment names.

#include "ui/app/module_startup.h"

#include <QGuiApplication>
#include <QScreen>

#include <cstdio>

int main(int argc, char** argv)
{
    QGuiApplication application(argc, argv);
    const QSize size = zelpro::ScreenSizeForModules(*QGuiApplication::primaryScreen());
    const auto choice = zelpro::ChooseResourceModule(size);
    std::printf("%dx%d %d\n", size.width(), size.height(), choice ? choice->variant : 0);
    return 0;
}
