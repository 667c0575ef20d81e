// SPDX-License-Identifier: GPL-3.0-or-later
// A temporary folder for one test, removed with its contents afterwards.
#pragma once

#include <string>

struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return path + "/" + name; }
};

// Whole file as bytes ("" when missing); writes a file whole.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
