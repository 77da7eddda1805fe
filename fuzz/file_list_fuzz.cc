// File lists from arbitrary bytes, merged into a folder as a listing merges them, and the
// single-entry stream form. Nothing may come out of the reader; every merged entry must have
// a safe name, a relative path that converts and the MachineID the list speaks for. A trap (or
// a sanitizer report) is a finding.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "core/file_list_stream.h"
#include "core/shellutils.h"
#include "core/vask_folder.h"
#include "fuzz/fuzz_home.h"
#include "platform/wire_path.h"

namespace
{

std::shared_ptr<qx::TVaskFolder> MakeFolder(std::string const& name)
{
    auto made = qx::TVaskFolder::Create("");
    made->ChangeSettings(
        [&](qx::FolderSettings& settings)
        {
            settings.Name = name;
            settings.JunctionDir = qx::GetJunctionPath() + name + "/";
        });
    return made;
}

std::shared_ptr<qx::TVaskFolder> Folder()
{
    static std::shared_ptr<qx::TVaskFolder> folder = MakeFolder("Fuzz");
    return folder;
}

std::shared_ptr<qx::TVaskFolder> Copy()
{
    static std::shared_ptr<qx::TVaskFolder> folder = MakeFolder("Copy");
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
    // The gateway stores a list only from the machine it speaks for: every entry merged from it
    // must be that machine's.
    std::string const speaks_for = qx::ListMachineID(stream).value_or("");
    for (auto const& entry : folder->Files().Items())
    {
        auto const lock = entry->Guard();
        if (!qx::platform::SafeName(entry->GetName()) || !qx::platform::WireToLocal("/", entry->RelativePath) ||
            entry->MachineID != speaks_for)
        {
            __builtin_trap();
        }
    }
    {
        // However many lists came before, the folder knows a bounded number of machines.
        auto const lock = folder->Guard();
        if (folder->Machines.size() > qx::MaxMachines || folder->Overlays->Count() > qx::MaxMachines)
        {
            __builtin_trap();
        }
    }

    // What was merged is written again and read back whole: the writer writes nothing its
    // reader refuses.
    auto const copy = Copy();
    copy->Files().Clear();
    qx::MemoryStream written;
    qx::SaveToStream(folder->Files(), written);
    written.Seek(0);
    try
    {
        if (!qx::LoadFromStream(copy->Files(), written, 0) || copy->Files().Count() != folder->Files().Count())
        {
            __builtin_trap();
        }
    }
    catch (...)
    {
        __builtin_trap();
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
