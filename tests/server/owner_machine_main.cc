// Another machine for the end-to-end tests: this program's real folder servers own one shared
// folder and serve it through a gateway. It runs as a child process in a home of its own, because
// a MachineID belongs to a whole process (the registry of its HOME); the tests' own process is
// the requesting machine.
//
//   owner_machine <gateway port> <MachineID> <FolderID> <shared directory>
//
// Writes the MachineID and the folder's share key into its registry (as the tests of the folder
// servers write them), starts the folder servers with test timings (no pause between blocks) and
// runs until SIGTERM (also sent when the test process dies); then stops them and ends with 0. Its
// log goes to standard error.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include <pthread.h>
#include <sys/prctl.h>

#include "core/shellutils.h"
#include "server/folder_servers.h"
#include "tests/server/shared_folder_setup.h"
#include "tests/support/fake_gateway.h"

int main(int argc, char** argv)
{
    if (argc != 5)
    {
        std::fprintf(stderr, "usage: owner_machine <gateway port> <MachineID> <FolderID> <shared directory>\n");
        return 2;
    }
    // Blocked before any thread starts, so that only sigwait below takes it.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // A test process that dies stops this one too.
    prctl(PR_SET_PDEATHSIG, SIGTERM);

    try
    {
        std::int32_t const port = std::stoi(argv[1]);
        qx::test::SetMachineID(argv[2]);
        qx::test::WriteShare(
            argv[3],
            qx::test::ShareSettings{ .Name = "Owner's music", .Home = argv[4], .Host = "127.0.0.1", .Port = port });
        if (qx::GetGlobalId() != argv[2])
        {
            std::fprintf(stderr, "owner_machine: the registry does not keep the MachineID\n");
            return 1;
        }
        using namespace std::chrono_literals;
        qx::FolderServersSettings settings;
        settings.GatewayPort = port;
        settings.Timings.FirstConnectWait = 20ms;
        settings.Timings.ConnectInterval = 200ms;
        settings.Timings.Endpoint = qx::test::FastEndpointTimings();
        settings.Timings.Publication.QuietTime = 200ms;
        settings.Timings.Publication.CycleWait = 20ms;
        settings.Timings.Publication.ReplyWait = 2000ms;
        settings.Timings.Publication.Endpoint = qx::test::FastEndpointTimings();
        settings.Timings.FileSending.Endpoint = qx::test::FastEndpointTimings();
        settings.Timings.FileSending.BlockWait = 0ms; // a 10 MB file would take 25 s at the real pace
        qx::TQxServers servers{ [](int level, std::string_view text) {
                                   std::fprintf(stderr, "%d %.*s\n", level, static_cast<int>(text.size()), text.data());
                               },
                                settings };
        servers.SetActive(true);
        int signal_number = 0;
        sigwait(&stop_signals, &signal_number);
        servers.SetActive(false);
        return 0;
    }
    catch (std::exception const& e)
    {
        std::fprintf(stderr, "owner_machine: %s\n", e.what());
        return 1;
    }
}
