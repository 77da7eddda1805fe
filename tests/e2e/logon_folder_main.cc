// Machine A logging on to another machine's folder through QxLib (LogonToFolder for browse
// access), run in A's home so that the gateway sees A's MachineID. Prints the result code.
//
//   logon_folder <gateway-port> <folder-id> <password>
#include <cstdio>
#include <string>

#include "automation/qxlib_interfaces.h"
#include "platform/class_store.h"
#include "platform/com_init.h"

int main(int argc, char** argv)
{
    using namespace qx;
    using namespace qx::platform;
    if (argc != 4)
    {
        std::fprintf(stderr, "usage: logon_folder gateway-port folder-id password\n");
        return 2;
    }
    ComInitialization initialization;
    if (Failed(CallLibraryEntry(QXLIB_PATH, LibraryEntry::RegisterServer)))
    {
        std::fprintf(stderr, "cannot register QxLib\n");
        return 1;
    }
    ComPtr<automation::IQxFolders> folders;
    if (Failed(CreateInstance(automation::CLSID_QxFolders, folders)))
    {
        std::fprintf(stderr, "cannot make QxFolders\n");
        return 1;
    }
    std::string msg;
    std::int32_t code = -1;
    if (Failed(folders->LogonToFolder("127.0.0.1", std::stoi(argv[1]), argv[2], false, argv[3], "", &msg, &code)))
    {
        std::fprintf(stderr, "LogonToFolder failed\n");
        return 1;
    }
    std::printf("%d\n", code);
    return 0;
}
