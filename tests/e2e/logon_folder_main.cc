// Machine A logging on to another machine's folder through QxLib (LogonToFolder for browse
// access), run in A's home so that the gateway sees A's MachineID. Prints the result code.
//
//   logon_folder <gateway-port> <folder-id> <password>
#include <cstdio>
#include <string>

#include "automation/qxlib_interfaces.h"
#include "platform/com_init.h"
#include "tests/e2e/qxlib_helper.h"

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
    ComPtr<automation::IQxFolders> folders;
    if (!test::MakeQxFolders(folders))
    {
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
