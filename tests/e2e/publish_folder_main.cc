// Machine A's side of the end-to-end road, run in A's home: writes the monitor's ports and
// publishes a folder through QxLib (NewVaskFolder, its values, SaveToRegistry). Prints the
// FolderID and A's MachineID, one per line.
//
// With attribute definitions ("|"-separated) the folder is a workflow folder that has them.
//
//   publish_folder <gateway-port> <mp3-port> <log-dir> <name> <home> <browse-password> [<attributes>]
#include <cstdio>
#include <string>

#include "automation/qxlib_interfaces.h"
#include "core/shellutils.h"
#include "platform/com_init.h"
#include "platform/registry.h"
#include "tests/e2e/qxlib_helper.h"

int main(int argc, char** argv)
{
    using namespace qx;
    using namespace qx::platform;
    if (argc != 7 && argc != 8)
    {
        std::fprintf(
            stderr,
            "usage: publish_folder gateway-port mp3-port log-dir name home browse-password [attributes]\n");
        return 2;
    }
    int const gateway_port = std::stoi(argv[1]);
    auto monitor = RegistryKey::Open(MonitorKeyPath, true);
    if (!monitor || !monitor->WriteInteger("Port", gateway_port) ||
        !monitor->WriteInteger("MP3Server Port", std::stoi(argv[2])) || !monitor->WriteInteger("Debug", 8) ||
        !monitor->WriteString("LogDir", argv[3]))
    {
        std::fprintf(stderr, "cannot write the monitor's settings\n");
        return 1;
    }

    ComInitialization initialization;
    ComPtr<automation::IQxFolders> folders;
    if (!test::MakeQxFolders(folders))
    {
        return 1;
    }
    ComPtr<automation::IQxFolder> folder;
    if (Failed(folders->NewVaskFolder(argv[4], folder.Put())) || !folder)
    {
        std::fprintf(stderr, "cannot make the folder\n");
        return 1;
    }
    std::string id;
    bool const saved = folder->put_Host("127.0.0.1") == S_OK && folder->put_Port(gateway_port) == S_OK &&
        folder->put_HomePath(argv[5]) == S_OK && folder->put_FolderOwner(true) == S_OK &&
        folder->put_PassiveLogonMethod(1) == S_OK && folder->put_PassivePassword(argv[6]) == S_OK &&
        folder->put_ActiveLogonMethod(1) == S_OK && folder->put_ActivePassword(argv[6]) == S_OK &&
        folder->put_PassivePolicyAccess(4) == S_OK && folder->put_ActivePolicyAccess(4) == S_OK &&
        (argc == 7 || (folder->put_WorkflowFolder(true) == S_OK && folder->put_Attributes(argv[7]) == S_OK)) &&
        folder->SaveToRegistry() == S_OK && folder->get_Id(&id) == S_OK;
    if (!saved)
    {
        std::fprintf(stderr, "cannot save the folder\n");
        return 1;
    }
    std::printf("%s\n%s\n", id.c_str(), GetGlobalId().c_str());
    return 0;
}
