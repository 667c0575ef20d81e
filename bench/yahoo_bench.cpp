// SPDX-License-Identifier: GPL-3.0-or-later
// The Yahoo SOAP rebuilding: an attachment of 20 MB (or the size given)
// read in 4 KB steps and written as Base64 lines, as the module relays it
// (each step's lines handed on, then dropped), with the peak memory of the
// process before and after; then part list walks whose size doubles from
// row to row (linear walking shows as a constant rate).
//
//   yahoo_bench [megabytes]   # the attachment; default 20
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>

#include "accounts/yahoo.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

long peakKb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

std::string partList(int parts) {
    std::string a =
        "<part partId=\"TEXT\" type=\"multipart\" subtype=\"mixed\" typeParams=\"boundary=&quot;b&quot;\">";
    for (int i = 1; i <= parts; ++i) {
        std::string id = std::to_string(i);
        if (i % 2)
            a += "<part partId=\"" + id +
                 "\" type=\"text\" subtype=\"plain\" typeParams=\"charset=utf-8\" "
                 "encoding=\"quoted-printable\"><text>Line one of part " +
                 id + " &amp; more&#xA;line two</text></part>";
        else
            a += "<part partId=\"" + id +
                 "\" type=\"application\" subtype=\"pdf\" disposition=\"attachment\" "
                 "dispParams=\"filename=&quot;f" +
                 id + ".pdf&quot;\"></part>";
    }
    return a;
}

}   // namespace

int main(int argc, char** argv) {
    const size_t mb = argc > 1 ? strtoul(argv[1], nullptr, 10) : 20;
    const size_t total = mb * 1024 * 1024;
    char step[4096];
    for (size_t i = 0; i < sizeof step; ++i) step[i] = static_cast<char>(i * 131 + 7);

    long before = peakKb();
    auto t = Clock::now();
    YahooB64 b;
    std::string piece;
    size_t lines = 0, relayed = 0;
    for (size_t done = 0; done < total; done += sizeof step) {
        piece.clear();
        yahooB64_feed(&b, step, sizeof step, &piece);
        relayed += piece.size();
        lines += piece.size() / 78;
    }
    piece.clear();
    yahooB64_end(&b, &piece);
    relayed += piece.size();
    double ms = msSince(t);
    long after = peakKb();
    printf(
        "attachment %zu MB: %zu Base64 bytes (%zu lines) in %.1f ms, %.0f MB/s; peak memory %ld KB before, "
        "%ld KB after (+%ld KB)\n",
        mb, relayed, lines, ms, mb / (ms / 1000.0), before, after, after - before);

    printf("%10s %12s %10s %12s\n", "parts", "answer KB", "ms", "parts/ms");
    for (int parts = 1000; parts <= 32000; parts *= 2) {
        std::string answer = partList(parts);
        auto t0 = Clock::now();
        YahooWalk w;
        yahooWalk_start(&w, answer, "");
        std::string out, id;
        const char* why = nullptr;
        int steps = 0;
        for (;;) {
            YahooStep s = yahooWalk_next(&w, &out, &id, &why);
            if (s == YahooStep::Done || s == YahooStep::Error) break;
            ++steps;
        }
        double wms = msSince(t0);
        printf("%10d %12zu %10.1f %12.0f\n", parts, answer.size() / 1024, wms, steps / wms);
    }
    return 0;
}
