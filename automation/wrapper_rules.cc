/*
 * Backs RunMember's failure path: it stores a failure's description, with the owner's ProgID and
 * interface, as the thread's error information, and turns the exception in flight into such a
 * report without letting anything escape.
 */
#include "automation/wrapper_rules.h"

#include <exception>
#include <new>
#include <string>

#include "platform/error_info.h"

namespace qx::automation
{

EObjectGone::EObjectGone()
    : std::runtime_error(std::string(ObjectGoneText))
{
}

void ReportFailure(MemberOwner const& owner, std::string_view description)
{
    platform::SetErrorInfo(platform::ErrorInfo{
        .Description = std::string(description),
        .Source = std::string(owner.ProgId),
        .Interface = owner.Interface,
    });
}

void ReportException(MemberOwner const& owner) noexcept
{
    try
    {
        try
        {
            // Rethrows the exception being handled, so this must only be called inside a catch
            // block, as RunMember does.
            throw;
        }
        catch (std::exception const& error)
        {
            ReportFailure(owner, error.what());
        }
        catch (...)
        {
            ReportFailure(owner, "Unexpected failure");
        }
    }
    catch (...)
    {
        // Not even the description could be stored (memory): the result code still tells.
    }
}

} // namespace qx::automation
