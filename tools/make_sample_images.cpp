// zelpro-sample-images --out DIR: writes the sample firmware images (one per chip
// family) into DIR, the way data/images was made.

#include "tools/sample_images.h"

#include <QCoreApplication>
#include <QDir>
#include <QStringList>

#include <cstdio>

// Exit code 2 means wrong arguments; 1 means the folder or an image could not be written.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3 || args[1] != QLatin1String("--out")) {
        std::fprintf(stderr, "usage: zelpro-sample-images --out DIR\n");
        return 2;
    }
    const QString folder = args[2];
    // mkpath also makes missing parent folders and succeeds if the folder already exists.
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "zelpro-sample-images: cannot create the folder %s\n", qUtf8Printable(folder));
        return 1;
    }
    QString error;
    if (!zelpro::sample_images::WriteSampleImages(folder, &error)) {
        std::fprintf(stderr, "zelpro-sample-images: %s\n", qUtf8Printable(error));
        return 1;
    }
    // Paths are printed only after every image was written. SampleImages() composes the same list
    // again.
    for (const zelpro::sample_images::SampleImage& sample : zelpro::sample_images::SampleImages())
        std::printf("%s\n", qUtf8Printable(QDir(folder).filePath(sample.fileName)));
    return 0;
}
