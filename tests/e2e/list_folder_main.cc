// A machine listing one of its folders through QxLib, run in its home: logs on with the stored
// browse password, then lists the folder's top level and each named directory below it, Rounds
// times over, each listing asked anew. Prints the number of entries of each listing, one a line.
//
//   list_folder <folder-id> <rounds> [<directory>...]
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "automation/qxlib_interfaces.h"
#include "platform/com_init.h"
#include "platform/md5.h"
#include "tests/e2e/qxlib_helper.h"

int main(int argc, char** argv)
{
    using namespace qx;
    using namespace qx::platform;
    if (argc < 3)
    {
        std::fprintf(stderr, "usage: list_folder folder-id rounds [directory...]\n");
        return 2;
    }
    std::string const folder_id = argv[1];
    int const rounds = std::stoi(argv[2]);
    // libcrypto loads its configuration for the first thread that takes a digest, and keeps an
    // error state for it. Here that would be a gateway session's receive thread (the entries of
    // its lists), which ends after libcrypto's own clean-up at exit: its state would be reported
    // as leaked.
    Md5Hex(std::string_view{});
    ComInitialization initialization;
    ComPtr<automation::IQxFolders> folders;
    if (!test::MakeQxFolders(folders))
    {
        return 1;
    }
    ComPtr<automation::IQxFiles> shared;
    ComPtr<automation::IQxFile> root;
    ComPtr<automation::IQxFolder> folder;
    HResult logon = -1;
    std::string name;
    std::string junction;
    if (folders->Populate("", shared.Put()) != S_OK || folders->FileById(folder_id, root.Put()) != S_OK || !root ||
        root->get_VaskFolder(folder.Put()) != S_OK || folder->Logon("", &logon) != S_OK || logon != 0 ||
        root->get_name(&name) != S_OK || folders->get_JunctionPath(&junction) != S_OK)
    {
        std::fprintf(stderr, "cannot log on to the folder\n");
        return 1;
    }
    // The top level first (an empty name), then the directories.
    std::vector<std::string> const directories = [&]
    {
        std::vector<std::string> names{ "" };
        names.insert(names.end(), argv + 3, argv + argc);
        return names;
    }();
    for (int round = 0; round < rounds; ++round)
    {
        for (auto const& directory : directories)
        {
            ComPtr<automation::IQxFile> entry;
            if (directory.empty())
            {
                entry = root;
            }
            else if (folders->FileByPath(junction + name + "/" + directory, entry.Put()) != S_OK || !entry)
            {
                std::fprintf(stderr, "no \"%s\" in the folder\n", directory.c_str());
                return 1;
            }
            std::string id;
            ComPtr<automation::IQxFiles> files;
            std::int32_t count = -1;
            if (entry->ClearCache() != S_OK || entry->get_Id(&id) != S_OK ||
                folders->Populate(id, files.Put()) != S_OK || files->get_Count(&count) != S_OK)
            {
                std::fprintf(stderr, "cannot list \"%s\"\n", directory.c_str());
                return 1;
            }
            std::printf("%d\n", count);
        }
    }
    return 0;
}
