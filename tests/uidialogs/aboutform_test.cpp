// SPDX-License-Identifier: GPL-3.0-or-later
// The About box: its links' rectangles, the hand cursor over them, and a
// click that opens them.
#include "ui/aboutform.h"

#include <memory>

#include <QDesktopServices>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include "uifixture.h"

namespace {

// Takes the URLs the desktop would open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // The URLs in the order they were opened.
    QStringList urls;
public Q_SLOTS:
    void open(const QUrl& url) { urls << url.toString(); }
};

struct About : DlgFixture {
    std::unique_ptr<AboutForm> form;
    UrlCatcher catcher;

    void SetUp() override {
        DlgFixture::SetUp();
        // The slot is invoked by name, which is why open is declared under Q_SLOTS. While these
        // handlers are set, no desktop program is started.
        QDesktopServices::setUrlHandler("https", &catcher, "open");
        QDesktopServices::setUrlHandler("mailto", &catcher, "open");
        form = std::make_unique<AboutForm>(nullptr);
        activate(form.get());
    }
    void TearDown() override {
        QDesktopServices::unsetUrlHandler("https");
        QDesktopServices::unsetUrlHandler("mailto");
        form.reset();
        DlgFixture::TearDown();
    }
    QWidget* text() { return form->textFld(); }
};

}   // namespace

TEST_F(About, TitleAndLinkRectangles) {
    EXPECT_EQ(form->windowTitle(), "About Conveyo");
    const Link* web = form->webLink();
    const Link* mail = form->mailLink();
    QFontMetrics fm(text()->font());
    DlgUnits u = DlgUnits_fromFont(form->font());
    // Both in the link column, one line apart, as wide as their text.
    EXPECT_EQ(web->rect.left(), 8 * u.bx);
    EXPECT_EQ(mail->rect.left(), 8 * u.bx);
    EXPECT_EQ(web->rect.height(), fm.height());
    EXPECT_EQ(mail->rect.top(), web->rect.top() + fm.height());
    // A tolerance of 1 allows for rounding between the link's integer width and the text's
    // advance.
    EXPECT_NEAR(web->rect.width(), fm.horizontalAdvance(kMakerWebText), 1);
    EXPECT_NEAR(mail->rect.width(), fm.horizontalAdvance(kMakerMail), 1);
    EXPECT_LE(mail->rect.bottom(), text()->height());   // inside the text area
    EXPECT_EQ(web->target, kMakerWebUrl);
    EXPECT_EQ(mail->target, QString("mailto:") + kMakerMail + "?subject=Conveyo");

    // The addresses are drawn in blue, underlined, where the rectangles say.
    QImage img = text()->grab().toImage();
    // Counts the strongly blue pixels (blue above 150, red and green below 120) inside r, with
    // bottom and right inclusive.
    auto blue = [&](const QRect& r) {
        int n = 0;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x) {
                QColor c = img.pixelColor(x, y);
                if (c.blue() > 150 && c.red() < 120 && c.green() < 120) ++n;
            }
        return n;
    };
    // More than half the width, which the underline alone supplies.
    EXPECT_GT(blue(web->rect), web->rect.width() / 2);   // at least the underline
    EXPECT_GT(blue(mail->rect), mail->rect.width() / 2);
    // The rows above the web link, 0 to top − 1, have no blue at all, so the blue belongs to the
    // links only.
    EXPECT_EQ(blue(QRect(0, 0, text()->width(), web->rect.top())), 0);
}

TEST_F(About, HandCursorOverTheLinks) {
    const QRect web = form->webLink()->rect;
    QTest::mouseMove(text(), web.center());
    EXPECT_TRUE(form->overLink());
    EXPECT_EQ(text()->cursor().shape(), Qt::PointingHandCursor);
    // A point near the corner lies outside both link rectangles.
    QTest::mouseMove(text(), QPoint(2, 2));
    EXPECT_FALSE(form->overLink());
    EXPECT_NE(text()->cursor().shape(), Qt::PointingHandCursor);
    QTest::mouseMove(text(), form->mailLink()->rect.center());
    EXPECT_TRUE(form->overLink());
}

TEST_F(About, ClickOpensTheLinkUnderIt) {
    const QRect web = form->webLink()->rect;
    const QRect mail = form->mailLink()->rect;
    QTest::mouseClick(text(), Qt::LeftButton, {}, web.center());
    QTest::mouseClick(text(), Qt::LeftButton, {}, mail.center());
    EXPECT_EQ(catcher.urls,
              (QStringList{kMakerWebUrl, QString("mailto:") + kMakerMail + "?subject=Conveyo"}));
    // Pressed on one link, released elsewhere: nothing opens.
    catcher.urls.clear();
    // The press on one link and the release on the other open neither.
    QTest::mousePress(text(), Qt::LeftButton, {}, web.center());
    QTest::mouseRelease(text(), Qt::LeftButton, {}, mail.center());
    QTest::mouseClick(text(), Qt::LeftButton, {}, QPoint(2, 2));
    // Three pixels right of the web link's top-right corner, just outside its rectangle.
    QTest::mouseClick(text(), Qt::LeftButton, {}, web.topRight() + QPoint(3, 0));
    EXPECT_TRUE(catcher.urls.isEmpty());
}

// Where no program takes a link, an alert names the file or address so the
// user can open it by hand.
TEST_F(About, LinkNobodyOpensIsNamedInAnAlert) {
    // With the handlers gone, opening a link falls back to the desktop's own launchers.
    QDesktopServices::unsetUrlHandler("https");
    QDesktopServices::unsetUrlHandler("mailto");
    // No launcher to be found either.
    struct PathBack {
        QByteArray saved = qgetenv("PATH");
        ~PathBack() { qputenv("PATH", saved); }
    } pathBack;
    // Only the fixture's folder is searched, so no launcher is found there.
    qputenv("PATH", QByteArray::fromStdString(dir.path));
    qunsetenv("BROWSER");
    qunsetenv("DEFAULT_BROWSER");
    // Begins with '|', the separator before the alert's second text in the recorded string.
    const std::string byHand = "|No program on this desktop is set up to open it. Open it by hand: ";
    QTest::mouseClick(text(), Qt::LeftButton, {}, form->mailLink()->rect.center());
    ASSERT_EQ(rec.alerts.size(), 1u);
    EXPECT_EQ(rec.alerts[0], std::string("Caution|-1|\"") + kMakerMail + "\" could not be opened." + byHand +
                                 "write to the address with your mail program.");
    struct Case {
        const char* target;
        std::string alert;
    };
    const Case cases[] = {
        {kMakerWebUrl, std::string("Caution|-1|\"") + kMakerWebUrl + "\" could not be opened." + byHand +
                           "enter the address in a web browser."},
        {"file:///opt/conveyo/share/Conveyo.html",
         "Caution|-1|\"/opt/conveyo/share/Conveyo.html\" could not be opened." + byHand +
             "open the file in a web browser."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        rec.alerts.clear();
        Link link;
        link.target = QString::fromLatin1(c.target);
        // OpenLink gives 0 when nothing opened the link; in this test, it gives 1 when a handler
        // took it.
        EXPECT_EQ(OpenLink(&link), 0);
        ASSERT_EQ(rec.alerts.size(), 1u);
        EXPECT_EQ(rec.alerts[0], c.alert);
    }
    // One that opens gives no alert.
    rec.alerts.clear();
    // Only https is handled again, which is enough for the web link.
    QDesktopServices::setUrlHandler("https", &catcher, "open");
    Link web;
    web.target = QString::fromLatin1(kMakerWebUrl);
    EXPECT_EQ(OpenLink(&web), 1);
    EXPECT_TRUE(rec.alerts.empty());
}

TEST_F(About, OkCloses) {
    QTest::mouseClick(GetDlgItemAs<QPushButton>(form.get(), 1), Qt::LeftButton);
    EXPECT_FALSE(form->isVisible());
}

TEST(AboutWrap, WrapWords) {
    QFont f;
    QFontMetrics fm(f);
    int w = fm.horizontalAdvance("aaaa bbbb");
    // The width fits "aaaa bbbb" exactly, so the third word wraps onto its own line.
    EXPECT_EQ(WrapWords("aaaa bbbb cccc", fm, w), (QStringList{"aaaa bbbb", "cccc"}));
    // A word wider than the limit is not broken; it gets a line to itself.
    EXPECT_EQ(WrapWords("averyveryverylongword x", fm, fm.horizontalAdvance("x")),
              (QStringList{"averyveryverylongword", "x"}));
    // A string of spaces only gives no lines at all.
    EXPECT_TRUE(WrapWords("   ", fm, w).isEmpty());
}

#include "aboutform_test.moc"
