// Helpers for tests that work on the real file system: a fresh temporary
// directory per test, small file writers, and a sorted listing of a tree so
// that a failed comparison reads as a diff.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed at the
// end of the test unless VMR_KEEP_TMP is set.
//
// On Windows a death test's child process runs the whole test again from its
// start (there is no fork): there each TempDir takes the directory that the
// parent made, which the parent names in the environment that the child
// inherits, so both look at the same files. The child never removes it.
struct TempDir {
    fs::path path;
    bool in_death_test_child = !GTEST_FLAG_GET(internal_run_death_test).empty();

    // The environment variable that names this test's index-th TempDir.
    static std::string shared_name() {
        static const ::testing::TestInfo* test = nullptr;
        static int index = 0;
        const ::testing::TestInfo* current = ::testing::UnitTest::GetInstance()->current_test_info();
        if (current != test) {
            test = current;
            index = 0;
        }
        return "VMR_TEST_DIR_" + std::to_string(index++);
    }

    TempDir() {
        std::string shared = shared_name();
        if (in_death_test_child) {
            if (const char* parent_dir = getenv(shared.c_str())) {
                path = parent_dir;
                return;
            }
        }
        make_fresh();
        // putenv is in both C libraries; POSIX keeps the text itself, so it
        // must live on: in a list that is never destroyed, so that it stays
        // reachable (no leak) and is never freed under the environment.
        static std::list<std::string>* settings = new std::list<std::string>;
        settings->push_back(shared + "=" + path.string());
        putenv(const_cast<char*>(settings->back().c_str()));
    }

    void make_fresh() {
        static int counter = 0;
        fs::path base = fs::temp_directory_path();
        for (;;) {
            auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
            fs::path candidate =
                base / ("vmr-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
            std::error_code ec;
            if (fs::create_directory(candidate, ec)) {
                path = fs::canonical(candidate);
                return;
            }
        }
    }
    ~TempDir() {
        if (getenv("VMR_KEEP_TMP") || in_death_test_child) return;
        std::error_code ec;
        // Read-only files and directories must not survive the test.
        for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::end(it); it.increment(ec)) {
            if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
        fs::remove_all(path, ec);
    }
    std::string str() const { return path.string(); }
    std::string operator/(const std::string& child) const { return (path / child).string(); }
};

// Makes link point at target (a directory link when directory is set).
// Returns false where the system makes no links: a Windows program under Wine
// cannot (CreateSymbolicLinkA reports success and makes nothing, "mklink"
// fails, and mingw's std::filesystem has no links at all); the end-to-end
// suite covers links there with links made from the Linux side, which Wine
// shows as reparse points.
inline bool make_link(const fs::path& target, const fs::path& link, bool directory) {
    std::error_code ec;
    if (directory) {
        fs::create_directory_symlink(target, link, ec);
    } else {
        fs::create_symlink(target, link, ec);
    }
    return !ec;
}

// The reason a test gives when make_link failed.
#define VMR_NO_LINKS_REASON "this system cannot make links from a test program (Wine)"

inline void write_file(const fs::path& path, const std::string& content) {
    if (!path.parent_path().empty()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << content;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every entry below root as "relative/path" (files, with "=content" when
// with_content), "dir/" (directories) or "name -> target" (links, not
// followed), sorted.
inline std::vector<std::string> listing(const fs::path& root, bool with_content = true) {
    std::set<std::string> names;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(root, ec))) return {};
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it); it.increment(ec)) {
        std::string rel = it->path().lexically_relative(root).generic_string();
        if (it->is_symlink()) {
            names.insert(rel + " -> " + fs::read_symlink(it->path()).generic_string());
        } else if (it->is_directory()) {
            names.insert(rel + "/");
        } else {
            names.insert(with_content ? rel + "=" + read_file(it->path()) : rel);
        }
    }
    return std::vector<std::string>(names.begin(), names.end());
}
