// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/appicon.h"

#include <QCoreApplication>
#include <QIcon>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

// An envelope on a blue tile with an orange arrow passing it on. Drawn on a
// 256-unit grid and scaled.
QImage AppIcon_render(int size) {
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 256.0, size / 256.0);

    QLinearGradient tile(0, 0, 0, 256);
    tile.setColorAt(0, QColor(0x3a, 0x7b, 0xd5));
    tile.setColorAt(1, QColor(0x1d, 0x4e, 0x9a));
    p.setPen(Qt::NoPen);
    p.setBrush(tile);
    p.drawRoundedRect(QRectF(8, 8, 240, 240), 44, 44);

    // Envelope
    QRectF env(34, 62, 162, 112);
    p.setBrush(QColor(0xfb, 0xfb, 0xf8));
    p.drawRoundedRect(env, 10, 10);
    QPen fold(QColor(0x9d, 0xb4, 0xd3), 9, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(fold);
    p.setBrush(Qt::NoBrush);
    QPainterPath flap;
    flap.moveTo(env.left() + 10, env.top() + 12);
    flap.lineTo(env.center().x(), env.top() + 66);
    flap.lineTo(env.right() - 10, env.top() + 12);
    p.drawPath(flap);

    // Arrow: forward, out of the envelope's corner
    QPainterPath arrow;
    arrow.moveTo(112, 168);
    arrow.lineTo(176, 168);
    arrow.lineTo(176, 140);
    arrow.lineTo(230, 186);
    arrow.lineTo(176, 232);
    arrow.lineTo(176, 204);
    arrow.lineTo(112, 204);
    arrow.closeSubpath();
    p.setPen(QPen(QColor(0x1d, 0x4e, 0x9a), 8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(QColor(0xf5, 0x9e, 0x0b));
    p.drawPath(arrow);
    p.end();
    return img;
}

namespace {
QIcon* cached = nullptr;
// Pixmaps must go before the application object does.
void dropIcon() {
    delete cached;
    cached = nullptr;
}
}   // namespace

QIcon appIcon() {
    if (!cached) {
        cached = new QIcon();
        for (int s : {16, 22, 24, 32, 48, 64, 128, 256})
            cached->addPixmap(QPixmap::fromImage(AppIcon_render(s)));
        qAddPostRoutine(dropIcon);
    }
    return *cached;
}
