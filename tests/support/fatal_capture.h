// Death tests of the fatal stop: the statement runs in a child process whose
// standard output goes to a file, so the test can compare the exact bytes
// the program wrote before it stopped.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "tree_fixture.h"

// Runs statement in a death-test child with stdout redirected to out_path and
// expects exit status 1; out_path then holds everything the child printed.
#define EXPECT_FATAL_STOP(statement, out_path)                                     \
    EXPECT_EXIT(                                                                   \
        {                                                                          \
            if (!freopen((out_path).c_str(), "wb", stdout)) abort();               \
            statement;                                                             \
        },                                                                         \
        ::testing::ExitedWithCode(1), "")
