// SPDX-License-Identifier: MIT

// main() for GoogleTest programs that drive emulated USB boards: the program runs under umockdev's
// preload from its exec on, as the testbed it owns and the drivers it starts need.
#include "tests/support/emulatedusb.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    testsupport::reexecUnderUmockdev(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
