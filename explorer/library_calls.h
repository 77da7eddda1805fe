// Calls into QxLib from the explorer: a failing member becomes an exception carrying the
// library's own description, which the window's standard error box shows; small getters keep the
// call sites short.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "automation/qxlib_interfaces.h"

namespace qx::explorer
{

using automation::IQxFile;
using automation::IQxFiles;
using automation::IQxFolder;
using automation::IQxFolders;
using platform::ComPtr;
using platform::HResult;

// A library call that failed; what() is the library's description or, without one, the code.
class ELibraryError : public std::runtime_error
{
public:
    ELibraryError(HResult code, std::string const& text);

    HResult Code() const
    {
        return code_;
    }

private:
    HResult code_;
};

// Throws ELibraryError for a failure result, with the thread's error information.
void Check(HResult result);

// The description of the thread's error information: what a member that succeeded with a code
// of its own (QX_S_OWNFILESONLY) says; empty when there is none.
std::string LibraryErrorText();

// One out value of a member: Get(file, &IQxFile::get_name).
template<typename Object, typename Value>
Value Get(Object& object, HResult (Object::*member)(Value*))
{
    Value value{};
    Check((object.*member)(&value));
    return value;
}

// An interface out value, null when the member found nothing.
template<typename Object, typename Interface>
ComPtr<Interface> GetObject(Object& object, HResult (Object::*member)(Interface**))
{
    ComPtr<Interface> value;
    Check((object.*member)(value.Put()));
    return value;
}

// The index of the first entry of a list whose name equals Name, both without surrounding
// blanks and ignoring case (as the library's folder list compares names); -1 for none.
std::int32_t IndexOfName(IQxFiles& list, std::string_view name);

} // namespace qx::explorer
