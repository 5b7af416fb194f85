// zelpro-sample-config --out FILE --data DIR: writes the sample settings into FILE
// (config.xml beside the program) unless it exists. DIR is the repository's data
// folder with the sample images and flash lists.

#include "tools/sample_config.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5 || args[1] != QLatin1String("--out") || args[3] != QLatin1String("--data")) {
        std::fprintf(stderr, "usage: zelpro-sample-config --out FILE --data DIR\n");
        return 2;
    }
    QString error;
    if (!zelpro::sample_config::WriteSampleConfig(args[2], args[4], &error)) {
        std::fprintf(stderr, "zelpro-sample-config: %s\n", qUtf8Printable(error));
        return 1;
    }
    std::printf("zelpro-sample-config: wrote %s\n", qUtf8Printable(args[2]));
    return 0;
}
