// SPDX-License-Identifier: MIT

#include "platform/os/deviceregistry.h"

#include "platform/os/registrylayout.h"

#include <algorithm>
#include <dirent.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

// Lists the devices of one interface class by reading its directory once, in openSet, and keeping
// the sorted names of the entries that pass instancePresent. Later calls index into that fixed
// list, so an index keeps its meaning while drivers come and go. Enumerating probes the entry
// again through the directory descriptor the set holds, whereas the path is built from the stored
// strings alone. The caller owns each set until closeSet deletes it.
class RegistrySet : public DeviceRegistry::InterfaceSet
{
public:
    RegistrySet(UniqueFd classFd, std::string classPath)
        : m_classFd(std::move(classFd)), m_classPath(std::move(classPath))
    {
        if (!m_classFd)
            return;
        // fdopendir takes over the descriptor it is given, so it gets a duplicate and m_classFd
        // stays open for the later probes.
        UniqueFd listFd(dup(m_classFd.get()));
        DIR* dir = listFd ? fdopendir(listFd.get()) : nullptr;
        if (!dir)
            return;
        // The stream owns the duplicate from here and closedir closes it; without the release it
        // would be closed twice.
        listFd.release();
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name.front() != '.' && instancePresent(m_classFd.get(), name))
                m_names.push_back(std::move(name));
        }
        closedir(dir);
        std::sort(m_names.begin(), m_names.end()); // char_traits<char> compares bytes as unsigned
    }

    DeviceRegistry::Enumeration enumerate(std::uint32_t index) const
    {
        // With two names, index 2 ends the enumeration, while a vanished driver at index 0 gives
        // Failed and leaves index 1 reachable.
        if (index >= m_names.size())
            return DeviceRegistry::Enumeration::NoMoreItems;
        // The driver may have gone since the set was taken.
        return instancePresent(m_classFd.get(), m_names[index]) ? DeviceRegistry::Enumeration::Found
                                                                : DeviceRegistry::Enumeration::Failed;
    }
    std::optional<std::string> path(std::uint32_t index) const
    {
        if (index >= m_names.size())
            return std::nullopt;
        return m_classPath + "/" + m_names[index];
    }

private:
    UniqueFd m_classFd;
    std::string m_classPath;
    std::vector<std::string> m_names;
};

class SystemRegistry : public DeviceRegistry
{
public:
    InterfaceSet* openSet(const protocol::Guid& interfaceClass) override
    {
        const std::string classPath = interfaceClassDirectory(interfaceClass);
        if (classPath.empty())
            return nullptr;
        // A class nobody has published yet is an empty set, not an error.
        return new RegistrySet(openClassDirectory(interfaceClass, false), classPath);
    }
    Enumeration enumerate(InterfaceSet* set, std::uint32_t index) override
    {
        // The cast is unchecked: set must come from this registry's openSet and not be null.
        return static_cast<RegistrySet*>(set)->enumerate(index);
    }
    std::optional<std::string> devicePath(InterfaceSet* set, std::uint32_t index) override
    {
        return static_cast<RegistrySet*>(set)->path(index);
    }
    void closeSet(InterfaceSet* set) override { delete set; }
};

} // namespace

DeviceRegistry& systemDeviceRegistry()
{
    static SystemRegistry registry;
    return registry;
}

} // namespace platform
