// SPDX-License-Identifier: GPL-3.0-or-later
// The log window "Conveyo Log": what timer-started runs met and decided,
// as dated entries; the last 21 are kept. Created by the first entry, on the
// user-interface thread; its position is remembered.
#pragma once

#include <deque>

#include <QString>
#include <QWidget>

class HelpList;
class QDateTime;
class QLocale;
class QPlainTextEdit;

enum : int { IdLogText = 1550 };
inline constexpr int kLogEntriesKept = 21;

class LogForm : public QWidget {
    Q_OBJECT
public:
    LogForm();
    ~LogForm() override;
    QPlainTextEdit* textField() const { return text_; }
    // Appends an entry, first dropping the oldest when 21 are held.
    void addEntry(const QString& entry);
    int entryCount() const { return static_cast<int>(lengths_.size()); }

protected:
    void closeEvent(QCloseEvent* ev) override;
    void moveEvent(QMoveEvent* ev) override;
    void resizeEvent(QResizeEvent* ev) override;

private:
    void Form_Open();

    QPlainTextEdit* text_;
    HelpList* help_;
    bool opening_ = false;
    std::deque<int> lengths_;   // characters of each entry held, oldest first
};

// The log window; null while none exists.
extern LogForm* logWnd;

void CreateLogWindow();
// One entry: "Date: " date " " time "\n" message "\n" "-----\n" (the
// message's CR LF line ends become line breaks).
QString LogEntry_format(const QDateTime& at, const QLocale& locale, const QString& message);
// Appends an entry stamped now; user-interface thread only (the bridge
// carries the worker's entries over).
void LogForm_logMsg(const char* text);
