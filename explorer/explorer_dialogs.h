// The windows the explorer opens from its File menu and tool bar: the publish-and-join wizard
// ("New Vaskfolder") and the preferences ("Options"). Until those are built, a placeholder stands
// in for each, behind this interface (tests answer it themselves).
#pragma once

class QWidget;

namespace qx::explorer
{

class ExplorerDialogs
{
public:
    virtual ~ExplorerDialogs() = default;
    // Modal; true when the wizard ended with OK.
    virtual bool RunNewVaskfolder(QWidget* parent) = 0;
    // Modal; true when the preferences report a change.
    virtual bool RunOptions(QWidget* parent) = 0;
};

// A simple dialog in place of each: it says the window is not available yet and reports nothing.
class PlaceholderDialogs : public ExplorerDialogs
{
public:
    bool RunNewVaskfolder(QWidget* parent) override;
    bool RunOptions(QWidget* parent) override;
};

} // namespace qx::explorer
