// Loads the same image through the run image reader (as the Testing page loads a
// file) in its text form, ".img" (two hex digits and a blank a byte), and in its
// binary form, ".bin", which is the yardstick: a read of the file and the parse
// of its records, nothing else. Prints the median time of one load of each.
//
//   image_load_bench [image file] [--loads N]
//                    (default: data/images/kv2208-sample.img, 200 loads each)

#include "engine/device/run_image_reader.h"
#include "image/image_file.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace zelpro;

namespace {

// The sample KV2208 image's firmware: 2.3, id 0x2208.
const std::vector<FwVersionEntry> kSupported = {{0x2208, 2, 3}};

struct Timing {
    double medianMs = 0;
    RunImageStatus status = RunImageStatus::ReadFailed;
};

Timing TimeLoads(const QString& path, int loads)
{
    std::vector<double> ms;
    Timing timing;
    for (int i = 0; i < loads; ++i) {
        RunImageReader reader;
        const auto began = std::chrono::steady_clock::now();
        timing.status = reader.LoadFile(path, kSupported).status;
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
    }
    std::sort(ms.begin(), ms.end());
    timing.medianMs = ms[ms.size() / 2];
    return timing;
}

const char* StatusText(RunImageStatus status)
{
    return status == RunImageStatus::Loaded ? "loaded" : "refused";
}

} // namespace

int main(int argc, char** argv)
{
    QString image = QStringLiteral(ZELPRO_SOURCE_DIR "/data/images/kv2208-sample.img");
    int loads = 200;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--loads") == 0 && i + 1 < argc)
            loads = std::max(1, std::atoi(argv[++i]));
        else
            image = QString::fromLocal8Bit(argv[i]);
    }
    QString error;
    const std::optional<std::vector<uint8_t>> stream = ReadImageFile(image, &error);
    if (!stream) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    QTemporaryDir dir(QDir::temp().filePath(QStringLiteral("zelpro-image-bench-XXXXXX")));
    const QString text = dir.filePath(QStringLiteral("image.img"));
    const QString binary = dir.filePath(QStringLiteral("image.bin"));
    if (!WriteImageFile(text, *stream, &error) || !WriteImageFile(binary, *stream, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }

    const Timing fromText = TimeLoads(text, loads);
    const Timing fromBinary = TimeLoads(binary, loads);
    std::printf("loading %s (%lld bytes as text, %zu as binary), median of %d loads\n",
                qPrintable(QFileInfo(image).fileName()), QFileInfo(text).size(), stream->size(), loads);
    std::printf("  .img  %8.3f ms  %s\n", fromText.medianMs, StatusText(fromText.status));
    std::printf("  .bin  %8.3f ms  %s\n", fromBinary.medianMs, StatusText(fromBinary.status));
    std::printf("  .img / .bin  %.1fx\n", fromText.medianMs / fromBinary.medianMs);
    return fromText.status == fromBinary.status ? 0 : 2;
}
