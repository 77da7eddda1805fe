// Metadata records from arbitrary bytes, read for an entry of a workflow folder. Only
// EQxException may come out; a side file, when one is written, lies inside the junction.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/metadata.h"
#include "core/shellutils.h"
#include "core/vask_folder.h"
#include "fuzz/fuzz_home.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::UsePrivateHome();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static std::shared_ptr<qx::TVaskFolder> const folder = []
    {
        auto made = qx::TVaskFolder::Create("");
        made->ChangeSettings(
            [](qx::FolderSettings& settings)
            {
                settings.Name = "Fuzz";
                settings.JunctionDir = qx::GetJunctionPath() + "Fuzz/";
                settings.WorkflowFolder = true;
            });
        return made;
    }();
    static std::shared_ptr<qx::TVaskFile> const entry = []
    {
        qx::TSearchRec rec;
        rec.Name = "a.doc";
        return qx::TVaskFile::Create(folder, rec, "\\Sub\\");
    }();
    qx::MemoryStream stream(std::vector<std::uint8_t>(data, data + size));
    qx::ValueReader reader(stream);
    try
    {
        entry->Metadata().ReadFromReader(reader);
    }
    catch (qx::EQxException const&)
    {
    }
    return 0;
}
