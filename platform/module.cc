/*
 * Names the file code was loaded from: the program via the /proc/self/exe link, or a shared
 * library via the loader's entry for an address, falling back to the program's path when the
 * loader gives no usable name.
 */
#include "platform/module.h"

#include <system_error>

#include <dlfcn.h>
#include <link.h>

namespace qx::platform
{

std::filesystem::path ProgramFilePath()
{
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path{} : path;
}

std::filesystem::path ModuleFilePath(void const* address_in_module)
{
    Dl_info info{};
    link_map* map = nullptr;
    if (::dladdr1(address_in_module, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr)
    {
        return ProgramFilePath();
    }
    // The program heads the loader's list and carries no name of its own there.
    if (map->l_prev == nullptr || map->l_name == nullptr || map->l_name[0] == '\0')
    {
        return ProgramFilePath();
    }
    std::filesystem::path const name{ map->l_name };
    std::error_code ec;
    auto canonical = std::filesystem::canonical(name, ec);
    // A name that cannot be resolved is returned as the loader spelled it.
    return ec ? name : canonical;
}

} // namespace qx::platform
