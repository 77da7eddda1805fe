// What QxExplorer's details view shows of one file, read in one call by a program that has the
// library loaded in its own process: the owner, the owner's home and relative paths, and the
// values of the first attributes of the file's shared folder from one read of its side file.
// Not one of the library's public interfaces: no dispatch table, no type library, no ProgID. The
// folders object answers QueryInterface for it; a caller that gets no answer uses the public
// members (FileByHandle, then the file's getters), which give the same values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/com_base.h"

namespace qx::automation
{

struct FileRowDetails
{
    std::string ComputerName;
    std::string UserId;
    std::string RemoteHomePath;
    std::string RelativePath;
    std::vector<std::string> Attributes; // IQxFile.Attribute(0) to (count - 1)
};

struct IQxRowDetails : platform::IUnknown
{
    static constexpr platform::Guid Iid = platform::MakeGuid("{575CBECF-9D8E-4CBD-B994-36B7A9BF49E9}");

    // The file with this handle, with AttributeCount attribute values; a handle that finds no
    // file fails as FileByHandle does, and so does a position outside the folder's attribute
    // definitions as IQxFile.Attribute does.
    virtual platform::HResult ReadRowDetails(
        std::int32_t handle,
        std::int32_t attribute_count,
        FileRowDetails* row) = 0;
};

} // namespace qx::automation
