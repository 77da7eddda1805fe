// Main of the window-code tests: one QApplication for all of them, on the offscreen platform
// unless the caller chose another (CTest sets it too; this covers running the binary by hand and
// the listing of the tests at build time).
//
// The tests share that application, so each leaves it as it found it: a test that ends with a
// window still shown, a modal or popup widget open or an override cursor set is named, and the
// run fails, rather than whichever test meets that state next. So is one that leaves the
// process's transport log switched on (a monitor reading its Debug value sets it): every later
// test would trace at its level, several times slower, into a home already removed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include "core/process_log.h"

namespace
{

class LeftBehindCheck : public ::testing::EmptyTestEventListener
{
public:
    bool Found() const
    {
        return found_;
    }

private:
    void OnTestStart(::testing::TestInfo const&) override
    {
        log_was_on_ = qx::gQxLog.Passes(1);
    }

    void OnTestEnd(::testing::TestInfo const& test) override
    {
        std::string left;
        if (qx::gQxLog.Passes(1) && !log_was_on_)
        {
            left += " the transport log switched on;";
        }
        for (QWidget const* widget : QApplication::topLevelWidgets())
        {
            if (widget->isVisible())
            {
                left += std::string(" a shown ") + widget->metaObject()->className() + " \"" +
                    widget->windowTitle().toStdString() + "\";";
            }
        }
        if (QApplication::activeModalWidget() != nullptr)
        {
            left += " a modal widget;";
        }
        if (QApplication::activePopupWidget() != nullptr)
        {
            left += " a popup;";
        }
        if (QGuiApplication::overrideCursor() != nullptr)
        {
            left += " an override cursor;";
        }
        if (!left.empty())
        {
            std::fprintf(stderr, "%s.%s left behind:%s\n", test.test_suite_name(), test.name(), left.c_str());
            found_ = true;
        }
    }

    bool found_ = false;
    bool log_was_on_ = false;
};

} // namespace

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    auto* check = new LeftBehindCheck;
    ::testing::UnitTest::GetInstance()->listeners().Append(check); // owned by the listeners
    int const result = RUN_ALL_TESTS();
    return result != 0 || check->Found() ? 1 : 0;
}
