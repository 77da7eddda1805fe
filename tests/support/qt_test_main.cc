// Main of the window-code tests: one QApplication for all of them, on the offscreen platform
// unless the caller chose another (CTest sets it too; this covers running the binary by hand and
// the listing of the tests at build time).
#include <cstdlib>

#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
