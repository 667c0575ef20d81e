// SPDX-License-Identifier: GPL-3.0-or-later
#include "foundation/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

int traceOn = 0;
std::atomic<const char*> traceLabel{"Main"};

namespace {

constexpr size_t kTraceLimit = 8188;
constexpr size_t kErrorLogLimit = 12284;

struct BlockRecord {
    unsigned long long seq;   // allocation order, for the report
    const char* label;
    size_t size;
};

// The allocation list. Keyed by address so a free does not walk every block;
// the sequence number keeps the report in allocation order.
std::mutex blocksMutex;
std::unordered_map<void*, BlockRecord>& blocks() {
    static auto* m = new std::unordered_map<void*, BlockRecord>();   // outlives static destructors
    return *m;
}
unsigned long long nextSeq = 0;

void addRecord(void* p, size_t size) {
    std::lock_guard<std::mutex> lock(blocksMutex);
    blocks()[p] = BlockRecord{nextSeq++, traceLabel.load(std::memory_order_relaxed), size};
}

bool dropRecord(void* p, BlockRecord* was = nullptr) {
    std::lock_guard<std::mutex> lock(blocksMutex);
    auto it = blocks().find(p);
    if (it == blocks().end()) return false;
    if (was) *was = it->second;
    blocks().erase(it);
    return true;
}

// Puts a record back unchanged (a failed reallocation leaves the block as it was).
void restoreRecord(void* p, const BlockRecord& rec) {
    std::lock_guard<std::mutex> lock(blocksMutex);
    blocks()[p] = rec;
}

// Writes the whole buffer to a file opened with mode 0600 for new files.
void writeFile(const std::string& path, int flags, const char* data, size_t len) {
    int fd = open(path.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n <= 0) break;
        data += n;
        len -= static_cast<size_t>(n);
    }
    close(fd);
}

// Formats into a buffer of limit bytes (NUL included) and appends CR LF.
size_t formatLine(char* buf, size_t limit, const char* fmt, va_list ap) {
    int n = vsnprintf(buf, limit, fmt, ap);
    size_t len = n < 0 ? 0 : std::min(static_cast<size_t>(n), limit - 1);
    buf[len++] = '\r';
    buf[len++] = '\n';
    return len;
}

// The session values written as "****" (trace_mask).
std::mutex maskMutex;
std::vector<std::string>& masked() {
    static auto* v = new std::vector<std::string>();   // outlives static destructors
    return *v;
}

// Writes each masked value in buf[0..*len) as "****" (never longer: every
// value has at least kTraceMaskMin bytes).
void applyMasks(char* buf, size_t* len) {
    std::lock_guard<std::mutex> lock(maskMutex);
    for (const std::string& v : masked()) {
        size_t o = 0;
        for (size_t i = 0; i < *len;) {
            if (*len - i >= v.size() && memcmp(buf + i, v.data(), v.size()) == 0) {
                memcpy(buf + o, "****", 4);
                o += 4;
                i += v.size();
            } else {
                buf[o++] = buf[i++];
            }
        }
        *len = o;
    }
}

}   // namespace

namespace {
std::string desktopFolder, appDataFolder;
}   // namespace

void trace_mask(const char* value) {
    if (!value || strlen(value) < kTraceMaskMin) return;
    std::lock_guard<std::mutex> lock(maskMutex);
    auto& v = masked();
    if (std::find(v.begin(), v.end(), value) == v.end()) v.push_back(value);
}

void trace_unmaskAll() {
    std::lock_guard<std::mutex> lock(maskMutex);
    masked().clear();
}

void trace_setFolders(const std::string& desktop, const std::string& appData) {
    desktopFolder = desktop;
    appDataFolder = appData;
}

std::string trace_path() {
    return desktopFolder.empty() ? std::string() : desktopFolder + "/" + productName + " Log.txt";
}

std::string errorLog_path() {
    return appDataFolder.empty() ? std::string() : appDataFolder + "/" + productName + " Error Log.txt";
}

void trace(const char* fmt, ...) {
    if (traceOn != 1) return;
    std::vector<char> buf(kTraceLimit + 2);
    va_list ap;
    va_start(ap, fmt);
    size_t len = formatLine(buf.data(), kTraceLimit, fmt, ap);
    va_end(ap);
    applyMasks(buf.data(), &len);
    // Opened per line so that everything traced before a crash is on disk.
    writeFile(trace_path(), O_APPEND, buf.data(), len);
}

void errorLog(const char* fmt, ...) {
    std::vector<char> buf(kErrorLogLimit + 2);
    va_list ap;
    va_start(ap, fmt);
    size_t len = formatLine(buf.data(), kErrorLogLimit, fmt, ap);
    va_end(ap);
    applyMasks(buf.data(), &len);
    writeFile(errorLog_path(), O_TRUNC, buf.data(), len);
}

void* mem_alloc(size_t size) {
    void* p = malloc(size ? size : 1);
    if (!p) {
        trace("Memory allocation failed - %s", traceLabel.load());
        return nullptr;
    }
    if (traceOn) addRecord(p, size);
    return p;
}

void* mem_realloc(void* block, size_t size) {
    BlockRecord old{};
    bool hadRecord = traceOn && block && dropRecord(block, &old);
    void* p = realloc(block, size ? size : 1);
    if (!p) {
        trace("Memory reallocation failed - %s", traceLabel.load());
        // The old block is still valid and still the caller's, with its
        // original label and size.
        if (hadRecord) restoreRecord(block, old);
        return nullptr;
    }
    if (traceOn) addRecord(p, size);
    return p;
}

void mem_free(void* block) {
    if (!block) {
        trace("Freeing null pointer - %s", traceLabel.load());
        return;
    }
    if (traceOn && !dropRecord(block)) trace("Freeing unassigned pointer: %p - %s", block, traceLabel.load());
    free(block);
}

int mem_count() {
    std::lock_guard<std::mutex> lock(blocksMutex);
    return static_cast<int>(blocks().size());
}

void mem_report() {
    std::vector<std::pair<void*, BlockRecord>> held;
    {
        std::lock_guard<std::mutex> lock(blocksMutex);
        held.assign(blocks().begin(), blocks().end());
    }
    std::sort(held.begin(), held.end(),
              [](const auto& a, const auto& b) { return a.second.seq < b.second.seq; });
    trace("Memory allocation count: %i", static_cast<int>(held.size()));
    for (const auto& [p, rec] : held)
        trace("Memory block: %p  tag: %s  size: %i", p, rec.label, static_cast<int>(rec.size));
}
