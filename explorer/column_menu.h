// The details view's header menu: one check entry per column, for the first columns only, that
// shows or hides the column.
#pragma once

class QHeaderView;
class QMenu;

namespace qx::explorer
{

// Fills Menu with the entries of Header's columns (titles from the model).
void FillColumnMenu(QMenu& menu, QHeaderView& header);

// Opens that menu on a right click on the header.
void InstallColumnMenu(QHeaderView& header);

} // namespace qx::explorer
