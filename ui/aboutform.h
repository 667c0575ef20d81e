// SPDX-License-Identifier: GPL-3.0-or-later
// The About box: name and version, the maker's credits, the licence and
// no-warranty notice and the maker's contact lines, two of which are links
// (the web page in the browser, a new message in the mail program).
#pragma once

#include <QDialog>
#include <QStringList>

#include "ui/winutil.h"

class HelpList;
class QPainter;

// The maker's contact details as the About box shows them.
inline constexpr const char* kMakerWebText = "www.harwick.example";
inline constexpr const char* kMakerWebUrl = "https://www.harwick.example/conveyo/";
inline constexpr const char* kMakerMail = "conveyo@harwick.example";

// Splits text into lines no wider than width in the given metrics, at
// spaces; a word wider than the line stands alone on its line.
QStringList WrapWords(const QString& text, const QFontMetrics& fm, int width);

class AboutForm : public QDialog {
    Q_OBJECT
public:
    enum : int { IdText = 2101 };

    explicit AboutForm(QWidget* owner);
    ~AboutForm() override;

    QWidget* textFld() const { return text_; }
    const Link* webLink() const { return webLink_; }
    const Link* mailLink() const { return mailLink_; }
    bool overLink() const { return overLink_; }
    HelpList* helpList() const { return help_; }

    void Form_Open();
    void HelpInit();
    // Lays the text out, storing the links' rectangles, and draws it when a
    // painter is given.
    void textFld_Paint(QPainter* p);
    void textFld_MouseMove(const QPoint& p);
    void textFld_MouseDown(const QPoint& p);
    void textFld_MouseUp(const QPoint& p);

protected:
    bool eventFilter(QObject* obj, QEvent* ev) override;

private:
    QWidget* text_ = nullptr;
    HelpList* help_ = nullptr;
    Link* webLink_ = nullptr;
    Link* mailLink_ = nullptr;
    bool overLink_ = false;
    DlgUnits u_;
};
