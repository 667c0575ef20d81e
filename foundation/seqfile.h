// SPDX-License-Identifier: GPL-3.0-or-later
// Line-record files: one CR LF line per record; reading also accepts LF alone
// and a last line without a line end. Results are 0 or -1.
#pragma once

#include <cstdio>

struct SeqFile {
    FILE* stream;
    char* path;          // owned copy of the path last opened
    int eof;             // 1 once a read found the end (or failed)
    char* rec;           // current record, without its line end; owned
    int recSize;         // capacity of rec
    char* openErrText;   // system message of the last failed open; owned
};

SeqFile* seqFile_new();
int seqFile_openInput(SeqFile* f, const char* path);
// Creates or truncates; new files get mode 0600.
int seqFile_openOutput(SeqFile* f, const char* path);
int seqFile_readRec(SeqFile* f);
int seqFile_writeRec(SeqFile* f);                                // writes rec + CR LF, then empties rec
int seqFile_writeText(SeqFile* f, const char* text, size_t n);   // writes n bytes + CR LF
int seqFile_close(SeqFile* f);
void seqFile_delete(SeqFile* f);   // does not close; callers close first
