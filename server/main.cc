// QxServer: the gateway, the servers of the local shared folders and the monitor.
#include "server/server_program.h"

int main(int argc, char** argv)
{
    return qx::RunQxServer(argc, argv);
}
