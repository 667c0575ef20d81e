// SPDX-License-Identifier: GPL-3.0-or-later
#include "foundation/seqfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/str.h"
#include "foundation/trace.h"

namespace {

constexpr int kChunk = 1024;

// Stores a copy of the new path and clears the record and the end flag, so a reopened file starts
// with no leftover record.
void keepPath(SeqFile* f, const char* path) {
    if (f->path) mem_free(f->path);
    f->path = str_concat(path);
    f->rec[0] = 0;
    f->eof = 0;
}

// Remembers the system's text for errno (at most 256 bytes) and traces it.
void openFailed(SeqFile* f, const char* op, const char* path) {
    // Saved before anything else, since the later library calls may change errno.
    int err = errno;
    char buf[257];
    // This strerror_r form returns a pointer that may or may not be buf, so msg is what gets
    // copied.
    const char* msg = strerror_r(err, buf, sizeof buf);
    if (f->openErrText) mem_free(f->openErrText);
    f->openErrText = static_cast<char*>(mem_alloc(257));
    if (f->openErrText) {
        strncpy(f->openErrText, msg, 256);
        f->openErrText[256] = 0;
        str_rtrim(f->openErrText);
    }
    trace("%s.fopen  error: %i-%s  path: %s", op, err, f->openErrText ? f->openErrText : "", path);
}

// Makes room for at least need bytes in rec. Doubling keeps a very long
// line from costing one reallocation per kilobyte.
bool reserve(SeqFile* f, size_t need) {
    if (need <= static_cast<size_t>(f->recSize)) return true;
    size_t size = static_cast<size_t>(f->recSize);
    while (size < need) size = size < kChunk ? kChunk : size * 2;
    char* p = static_cast<char*>(mem_realloc(f->rec, size));
    if (!p) return false;
    f->rec = p;
    f->recSize = static_cast<int>(size);
    return true;
}

}   // namespace

// Returns a zeroed SeqFile with an empty 1024-byte record, or null with nothing left allocated
// when either allocation fails.
SeqFile* seqFile_new() {
    traceLabel = "SeqFile.new";
    auto* f = static_cast<SeqFile*>(mem_alloc(sizeof(SeqFile)));
    if (!f) return nullptr;
    memset(f, 0, sizeof *f);
    f->rec = static_cast<char*>(mem_alloc(kChunk));
    if (!f->rec) {
        mem_free(f);
        return nullptr;
    }
    f->rec[0] = 0;
    f->recSize = kChunk;
    return f;
}

int seqFile_openInput(SeqFile* f, const char* path) {
    traceLabel = "SeqFile.openInput";
    keepPath(f, path);
    // The "e" flag sets close-on-exec, as O_CLOEXEC does for output files.
    f->stream = fopen(path, "rbe");
    if (!f->stream) {
        openFailed(f, "seqFile_openInput", path);
        return -1;
    }
    return 0;
}

int seqFile_openOutput(SeqFile* f, const char* path) {
    traceLabel = "SeqFile.openOutput";
    keepPath(f, path);
    // open rather than fopen, so the file mode and close-on-exec can be given.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        openFailed(f, "seqFile_openOutput", path);
        return -1;
    }
    f->stream = fdopen(fd, "wb");
    if (!f->stream) {
        openFailed(f, "seqFile_openOutput", path);
        // fdopen failed, so the descriptor is still open and is closed here.
        close(fd);
        return -1;
    }
    return 0;
}

int seqFile_readRec(SeqFile* f) {
    traceLabel = "SeqFile.readRec";
    // Emptied first, so every failure below leaves an empty record.
    f->rec[0] = 0;
    if (!f->stream) {
        f->eof = 1;
        return -1;
    }
    if (feof(f->stream)) {
        trace("SeqFile EOF");
        f->eof = 1;
        return -1;
    }
    size_t len = 0;
    bool sawNul = false;
    for (;;) {
        int c = getc_unlocked(f->stream);
        if (c == EOF) break;
        if (c == '\n') {
            // A LF ends the record and a CR just before it is dropped, so "ab\r\n" and "ab\n" both
            // give "ab".
            if (len > 0 && f->rec[len - 1] == '\r') --len;
            f->rec[len] = 0;
            if (sawNul) trace("buffer null character replaced");
            trace("SeqFile Data Read: '%s'", f->rec);
            return 0;
        }
        // len + 2 leaves room for this byte and the closing NUL.
        if (len + 2 > static_cast<size_t>(f->recSize) && !reserve(f, len + 2)) {
            trace("SeqFile Error");
            f->rec[len] = 0;
            f->eof = 1;
            return -1;
        }
        // A NUL would cut the record short unseen; make it visible instead.
        if (c == 0) {
            c = 0x7f;
            sawNul = true;
        }
        f->rec[len++] = static_cast<char>(c);
    }
    f->rec[len] = 0;
    // A read error drops the partial record rather than return it.
    if (ferror(f->stream)) {
        trace("SeqFile Error");
        f->rec[0] = 0;
        f->eof = 1;
        return -1;
    }
    if (len > 0) {
        // The last line, without a line end.
        if (f->rec[len - 1] == '\r') f->rec[--len] = 0;
        if (sawNul) trace("buffer null character replaced");
        trace("SeqFile Data Read: '%s'", f->rec);
        return 0;
    }
    // Nothing after the last line end: "x\n" gives one record, and the second read ends here with
    // -1.
    trace("SeqFile EOF Data Read: '%s'", f->rec);
    f->eof = 1;
    return -1;
}

int seqFile_writeRec(SeqFile* f) {
    traceLabel = "SeqFile.writeRec";
    if (seqFile_writeText(f, f->rec, strlen(f->rec)) != 0) return -1;
    f->rec[0] = 0;
    return 0;
}

int seqFile_writeText(SeqFile* f, const char* text, size_t n) {
    if (!f->stream) return -1;
    // A short write of the text or of the CR LF is a failure; part of the line may already be in
    // the file.
    if (fwrite(text, 1, n, f->stream) != n || fwrite("\r\n", 1, 2, f->stream) != 2) {
        trace("SeqFile write error: %s", f->path ? f->path : "");
        return -1;
    }
    return 0;
}

int seqFile_close(SeqFile* f) {
    traceLabel = "SeqFile.close";
    if (!f->stream) return -1;
    int rc = fclose(f->stream);
    // Cleared even when fclose fails, since the stream may not be used after fclose in either
    // case.
    f->stream = nullptr;
    return rc == 0 ? 0 : -1;
}

void seqFile_delete(SeqFile* f) {
    if (!f) return;
    traceLabel = "SeqFile.delete";
    if (f->path) mem_free(f->path);
    mem_free(f->rec);
    if (f->openErrText) mem_free(f->openErrText);
    mem_free(f);
}
