/*
 * Implements the null prompts: no progress dialog is ever opened and errors are dropped.
 */
#include "core/transfer_prompts.h"

namespace qx
{

std::unique_ptr<TransferProgressDialog> NullTransferPrompts::OpenProgressDialog(ProgressDialogSettings const&)
{
    return nullptr;
}

void NullTransferPrompts::ShowError(std::string const&, std::string const&)
{
}

} // namespace qx
