// qxreg: reads and changes the current user's VaskFolders registry from the command line.
#include <iostream>

#include "tools/qxreg.h"

int main(int argc, char** argv)
{
    return qx::RunQxreg(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
