// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/historyform.h"

#include <algorithm>
#include <climits>
#include <vector>

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QScrollBar>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QVBoxLayout>

#include "engine/worker.h"
#include "foundation/trace.h"
#include "ui/appicon.h"
// A circle with the main window, which opens the History: it is placed
// over the window.
#include "ui/mainform.h"
#include "ui/winutil.h"

// Set by the HistoryForm constructor and cleared by its destructor. Because the window deletes
// itself on close (WA_DeleteOnClose), a non-null value always points to a live, open window.
HistoryForm* historyWnd = nullptr;

namespace {

// The initial size only. On its first showing, HistoryForm_show widens the window to fit the
// columns.
constexpr int kClientWidth = 640;   // reference pixels
constexpr int kClientHeight = 260;
// The order must match HistoryModel::Column. The same texts serve the table header and the first
// line that copyText writes.
const char* const kHeadings[HistoryModel::ColumnCount] = {"Time",    "Account", "Sender",
                                                          "Subject", "Size",    "Result"};

// Maps a column to its entry field. The default branch covers Result and any out-of-range column,
// so a reference into the entry is always returned; it stays valid while the entry does.
const std::string& field(const HistoryEntry& e, int column) {
    switch (column) {
        case HistoryModel::Time:
            return e.time;
        case HistoryModel::Account:
            return e.account;
        case HistoryModel::Sender:
            return e.sender;
        case HistoryModel::Subject:
            return e.subject;
        case HistoryModel::Size:
            return e.size;
        default:
            return e.result;
    }
}

}   // namespace

// beginResetModel and endResetModel bracket the swap, so the proxy and view drop every old index.
// Any selection is lost, and the proxy sorts and filters the new rows again.
void HistoryModel::setEntries(std::vector<HistoryEntry> entries) {
    beginResetModel();
    entries_ = std::move(entries);
    endResetModel();
}

// A flat table: a valid parent has no children, so only the root reports rows.
int HistoryModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

int HistoryModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant HistoryModel::data(const QModelIndex& index, int role) const {
    // Rejects an index past the end, such as a stale one kept from before a reset.
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const HistoryEntry& e = entries_[static_cast<size_t>(index.row())];
    QString text = QString::fromUtf8(field(e, index.column()));
    bool isSize = index.column() == Size;
    // The sort key. Size becomes a number, so 900 sorts before 1200, where as text "1200" would
    // come first; text that is not a number becomes 0. Every other column, Time included, sorts by
    // its text.
    if (role == Qt::UserRole) return isSize ? QVariant(text.toLongLong()) : QVariant(text);
    if (role == Qt::TextAlignmentRole && isSize) return int(Qt::AlignRight | Qt::AlignVCenter);
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
        // An empty size shows empty. Otherwise the byte count is formatted with no decimals in
        // traditional units, for example 2048 shows as "2 KB". The tooltip gets the same text.
        if (isSize && !text.isEmpty())
            return QLocale().formattedDataSize(text.toLongLong(), 0, QLocale::DataSizeTraditionalFormat);
        return text;
    }
    return {};
}

QVariant HistoryModel::headerData(int section, Qt::Orientation o, int role) const {
    // Only the horizontal header has titles; the vertical header is hidden in the form.
    if (o != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= ColumnCount) return {};
    return QString::fromUtf8(kHeadings[section]);
}

// A parentless Qt::Window makes the history a top-level window of its own, and setModal(false)
// lets the other windows stay usable beside it.
HistoryForm::HistoryForm() : QDialog(nullptr, Qt::Window) {
    traceLabel = "HistoryForm.Open";
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(false);
    setObjectName(QStringLiteral("HistoryForm"));
    setWindowTitle(QString::fromUtf8(productName) + QStringLiteral(" History"));
    setWindowIcon(appIcon());
    setFont(normalFont());

    model_ = new HistoryModel(this);
    proxy_ = new QSortFilterProxyModel(this);
    proxy_->setSourceModel(model_);
    proxy_->setSortRole(Qt::UserRole);
    // A filter column of -1 matches the text against every column. The proxy filters on its
    // default DisplayRole, so a size matches as formatted, "KB" for instance, and not as its raw
    // byte count.
    proxy_->setFilterKeyColumn(-1);
    proxy_->setFilterCaseSensitivity(Qt::CaseInsensitive);

    filter_ = new QLineEdit(this);
    filter_->setClearButtonEnabled(true);
    filter_->setPlaceholderText(QStringLiteral("Account, sender, subject..."));
    auto* filterLabel = new QLabel(QStringLiteral("&Filter:"), this);
    filterLabel->setBuddy(filter_);
    // Every change of the filter text recounts the shown rows for the footer.
    connect(filter_, &QLineEdit::textChanged, this, [this](const QString& text) {
        proxy_->setFilterFixedString(text);
        showNote();
    });

    table_ = new QTableView(this);
    table_->setModel(proxy_);
    table_->setSortingEnabled(true);
    // Starts sorted by Time descending; a click on any header sorts by that column through the
    // UserRole key.
    table_->sortByColumn(HistoryModel::Time, Qt::DescendingOrder);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setWordWrap(false);
    table_->verticalHeader()->hide();
    table_->horizontalHeader()->setStretchLastSection(true);

    note_ = new QLabel(this);
    note_->setTextFormat(Qt::PlainText);
    note_->setWordWrap(true);
    auto* copy = new QPushButton(QStringLiteral("&Copy"), this);
    auto* close = new QPushButton(QStringLiteral("C&lose"), this);
    connect(copy, &QPushButton::clicked, this, [this] { QApplication::clipboard()->setText(copyText()); });
    connect(close, &QPushButton::clicked, this, &QDialog::close);

    auto* top = new QHBoxLayout;
    top->addWidget(filterLabel);
    top->addWidget(filter_);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(note_, 1);
    bottom->addWidget(copy);
    bottom->addWidget(close);
    auto* lay = new QVBoxLayout(this);
    lay->addLayout(top);
    lay->addWidget(table_, 1);
    lay->addLayout(bottom);

    DlgUnits u = DlgUnits_fromFont(font());
    resize(u.px(kClientWidth), u.py(kClientHeight));
    // Registers the window globally, which HistoryForm_show and HistoryForm_refresh rely on.
    historyWnd = this;
}

HistoryForm::~HistoryForm() {
    // Clears the global only when it still names this window.
    if (historyWnd == this) historyWnd = nullptr;
}

// Reads the whole file again and replaces every row. Reading failures and damaged lines end up in
// the footer, not in an alert.
void HistoryForm::reload() {
    traceLabel = "HistoryForm.reload";
    std::string path = HistoryForm_path();
    HistoryRead r = history_read(path);
    trace("History %s: %i entries, %i damaged", path.c_str(), static_cast<int>(r.entries.size()), r.damaged);
    model_->setEntries(std::move(r.entries));
    // When the window is hidden, INT_MAX leaves every column at its content width.
    // HistoryForm_show relies on this to measure the widths it needs.
    fitColumns(isVisible() ? table_->viewport()->width() : INT_MAX);
    readError_ =
        r.error.empty()
            ? QString()
            : QStringLiteral("The history file %1 could not be read: %2. Check that it belongs to you.")
                  .arg(QString::fromStdString(path), QString::fromStdString(r.error));
    damaged_ = r.damaged;
    showNote();
}

// Worked example: width 600, Time 120 and Size 60 leave rest 420, and the other columns, sorted,
// are 50, 80, 200 and 300. Share 420/4 = 105 keeps 50 (rest 370), then 370/3 = 123 keeps 80 (rest
// 290), then 290/2 = 145 is below 200, so the level is 145. Both 200 and 300 are cut to 145, and
// the total is exactly 600.
void HistoryForm::fitColumns(int width) {
    table_->resizeColumnsToContents();
    // Time and size are short and read whole; of the others the narrow
    // keep their width and the wide share the rest alike.
    std::vector<int> w, sorted;
    int rest = width, level = INT_MAX;
    for (int c = 0; c < HistoryModel::ColumnCount; ++c) {
        w.push_back(table_->columnWidth(c));
        if (c == HistoryModel::Time || c == HistoryModel::Size)
            rest -= w.back();
        else
            sorted.push_back(w.back());
    }
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < sorted.size(); ++i) {
        // The divisor sorted.size() - i is at least 1 inside the loop. When every column fits,
        // level stays INT_MAX and no column is cut.
        int share = rest / static_cast<int>(sorted.size() - i);
        if (sorted[i] > share) {
            level = share;
            break;
        }
        rest -= sorted[i];
    }
    for (int c = 0; c < HistoryModel::ColumnCount; ++c)
        if (c != HistoryModel::Time && c != HistoryModel::Size && w[c] > level)
            table_->setColumnWidth(c, level);
}

void HistoryForm::showNote() {
    int count = model_->rowCount();
    int shown = proxy_->rowCount();
    QString entries = count == 1 ? QStringLiteral("entry") : QStringLiteral("entries");
    QString note;
    // A read error replaces the counts entirely. Otherwise the note reads, for example, "1 entry",
    // "10 entries" or, under a filter, "3 of 10 entries shown"; the plural follows the total, not
    // the shown rows.
    if (!readError_.isEmpty())
        note = readError_;
    else if (count == 0)
        note = QStringLiteral("Nothing forwarded yet.");
    else if (shown < count)
        note = QStringLiteral("%1 of %2 %3 shown").arg(shown).arg(count).arg(entries);
    else
        note = QStringLiteral("%1 %2").arg(count).arg(entries);
    // The damaged-line count is appended in every case, after a read error as well.
    if (damaged_ > 0)
        note += QStringLiteral("; %1 damaged line%2 of the file left out")
                    .arg(damaged_)
                    .arg(damaged_ == 1 ? "" : "s");
    note_->setText(note);
}

QString HistoryForm::copyText() const {
    std::vector<int> rows;
    // Row numbers are proxy rows, in the current sort and filter. Sorting them copies the rows in
    // screen order, whatever order they were selected in.
    for (const QModelIndex& i : table_->selectionModel()->selectedRows()) rows.push_back(i.row());
    if (rows.empty())
        for (int r = 0; r < proxy_->rowCount(); ++r) rows.push_back(r);
    std::sort(rows.begin(), rows.end());
    QStringList lines;
    QStringList heading;
    for (const char* h : kHeadings) heading << QString::fromUtf8(h);
    lines << heading.join(QLatin1Char('\t'));
    for (int r : rows) {
        QStringList cells;
        for (int c = 0; c < HistoryModel::ColumnCount; ++c)
            cells << proxy_->index(r, c).data(Qt::DisplayRole).toString();
        lines << cells.join(QLatin1Char('\t'));
    }
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

std::string HistoryForm_path() { return worker_dataFile("Conveyo History"); }

// Creates the window when none is open, reads the file, and on first creation sizes the window to
// its columns before showing it.
void HistoryForm_show() {
    traceLabel = "HistoryForm.Show";
    bool fresh = !historyWnd;
    if (fresh) new HistoryForm();
    // On a fresh window this runs while it is still hidden, so the columns come out at their full
    // content widths for the measurement below.
    historyWnd->reload();
    if (fresh) {
        // Wide enough for every column whole when the screen has the room;
        // where it has not, every column still in sight, the wide ones cut.
        QTableView* t = historyWnd->table();
        QMargins m = historyWnd->layout()->contentsMargins();
        int chrome = t->verticalScrollBar()->sizeHint().width() + 2 * t->frameWidth() + m.left() + m.right();
        int need = chrome;
        for (int c = 0; c < HistoryModel::ColumnCount; ++c) need += t->columnWidth(c);
        QRect work = Screen_workArea(historyWnd->geometry().center());
        int width =
            std::clamp(need, std::min(historyWnd->width(), work.width() * 9 / 10), work.width() * 9 / 10);
        historyWnd->resize(width, historyWnd->height());
        historyWnd->fitColumns(width - chrome);
    }
    // A minimized window has to be restored with showNormal; show alone would leave it minimized.
    if (historyWnd->isMinimized())
        historyWnd->showNormal();
    else
        historyWnd->show();
    historyWnd->raise();
    historyWnd->activateWindow();
}

void HistoryForm_refresh() {
    // Does nothing while no History window is open.
    if (historyWnd) historyWnd->reload();
}
