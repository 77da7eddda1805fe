// File lists from arbitrary bytes, merged into a folder as a listing merges them, and the
// single-entry stream form. Nothing may come out of the reader; every merged entry must have
// a safe name and a relative path that converts. A trap (or a sanitizer report) is a finding.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "core/file_list_stream.h"
#include "core/shellutils.h"
#include "core/vask_folder.h"
#include "fuzz/fuzz_home.h"
#include "platform/wire_path.h"

namespace
{

std::shared_ptr<qx::TVaskFolder> Folder()
{
    static std::shared_ptr<qx::TVaskFolder> folder = []
    {
        auto made = qx::TVaskFolder::Create("");
        made->ChangeSettings(
            [](qx::FolderSettings& settings)
            {
                settings.Name = "Fuzz";
                settings.JunctionDir = qx::GetJunctionPath() + "Fuzz/";
            });
        return made;
    }();
    return folder;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::UsePrivateHome();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const folder = Folder();
    folder->Files().Clear();
    qx::MemoryStream stream(std::vector<std::uint8_t>(data, data + size));
    try
    {
        qx::LoadFromStream(folder->Files(), stream, 0);
    }
    catch (...)
    {
        __builtin_trap(); // the list reader lets nothing out
    }
    for (auto const& entry : folder->Files().Items())
    {
        auto const lock = entry->Guard();
        if (!qx::platform::SafeName(entry->GetName()) || !qx::platform::WireToLocal("/", entry->RelativePath))
        {
            __builtin_trap();
        }
    }

    stream.Seek(0);
    auto const entry = qx::TVaskFile::Create(folder);
    try
    {
        qx::LoadFromStream(*entry, stream);
    }
    catch (qx::EQxException const&)
    {
    }
    return 0;
}
