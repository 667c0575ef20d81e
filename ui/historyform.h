// SPDX-License-Identifier: GPL-3.0-or-later
// The History window: what the runs forwarded (and which accounts failed),
// read from the history file both programs write. A table sorted by any
// column (newest first at the start), a filter box over all columns, and
// "Copy" for the selected rows (all shown rows when none is selected).
#pragma once

#include <QAbstractTableModel>
#include <QDialog>
#include <QString>

#include "engine/history.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QSortFilterProxyModel;
class QTableView;

// The entries as table rows: Time, Account, Sender, Subject, Size, Result.
// Sorting uses Qt::UserRole (the size as a number).
class HistoryModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { Time, Account, Sender, Subject, Size, Result, ColumnCount };
    using QAbstractTableModel::QAbstractTableModel;
    void setEntries(std::vector<HistoryEntry> entries);
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation o, int role = Qt::DisplayRole) const override;

private:
    std::vector<HistoryEntry> entries_;
};

class HistoryForm : public QDialog {
    Q_OBJECT
public:
    HistoryForm();
    ~HistoryForm() override;
    // Reads the file again.
    void reload();
    HistoryModel* model() const { return model_; }
    QSortFilterProxyModel* shown() const { return proxy_; }
    QTableView* table() const { return table_; }
    QLineEdit* filterField() const { return filter_; }
    QLabel* note() const { return note_; }
    // What "Copy" puts on the clipboard: a heading line, then the rows, TAB
    // between the columns.
    QString copyText() const;
    // Columns as wide as their contents; when together they are wider than
    // width pixels, the widest of the text columns are cut to one width alike
    // (time, size and the narrower keep theirs), so every column stays in
    // sight.
    void fitColumns(int width);

private:
    // The footer: how many entries there are and, under a filter, how
    // many of them are shown; what went wrong reading the file.
    void showNote();

    QString readError_;
    int damaged_ = 0;
    HistoryModel* model_;
    QSortFilterProxyModel* proxy_;
    QTableView* table_;
    QLineEdit* filter_;
    QLabel* note_;
};

// The History window; null while none is open.
extern HistoryForm* historyWnd;
// Opens it (or brings it up, read again).
void HistoryForm_show();
// Reads the file again when the window is open (a run has ended).
void HistoryForm_refresh();
// The history file of this user.
std::string HistoryForm_path();
