// QxExplorer: the shared folders and their merged files in a tree and a list.
#include "explorer/explorer_program.h"

int main(int argc, char** argv)
{
    return qx::explorer::RunQxExplorer(argc, argv);
}
