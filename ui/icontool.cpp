// SPDX-License-Identifier: GPL-3.0-or-later
// Build tool: writes the program's icon as a PNG of the given size.
#include <cstdio>
#include <cstdlib>

#include <QGuiApplication>
#include <QImage>

#include "ui/appicon.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s OUT.png SIZE\n", argv[0]);
        return 2;
    }
    QGuiApplication app(argc, argv);
    int size = std::atoi(argv[2]);
    if (size < 16 || size > 256) return 2;
    return AppIcon_render(size).save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 1;
}
