// The fixture of the tree operations' tests: each test runs inside its own
// temporary directory, so that relative paths work, and a fatal stop never
// waits for Enter.
#pragma once

#include <gtest/gtest.h>

#include "driver/driver.h"
#include "support/tree_fixture.h"

struct TreeTest : ::testing::Test {
    TempDir tmp;
    fs::path old_cwd;
    void SetUp() override {
        old_cwd = fs::current_path();
        fs::current_path(tmp.path);
        setup_options.no_pause = true;
    }
    void TearDown() override { fs::current_path(old_cwd); }
};
