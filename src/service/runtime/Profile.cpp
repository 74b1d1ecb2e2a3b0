/*
 * Serves the profile in force: a test override once one is set, otherwise the built-in profile,
 * built once on first use. InstallPath joins a name onto its installDir.
 */
#include "service/Profile.h"

#include <memory>

namespace velm::profile {
namespace {
std::unique_ptr<Profile>& Override() {
    static std::unique_ptr<Profile> p;
    return p;
}
}  // namespace

const Profile& Get() {
    if (Override()) return *Override();
    static const Profile builtIn = BuiltIn();
    return builtIn;
}

std::string InstallPath(const std::string& name) { return Get().installDir + "/" + name; }

void OverrideForTesting(const Profile& profile) { Override() = std::make_unique<Profile>(profile); }

}  // namespace velm::profile
