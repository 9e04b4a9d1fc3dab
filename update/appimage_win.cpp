/*
 * Supplies the AppImage update entry points for a Windows build, where they cannot work. Both
 * update calls report failure with one explanatory message, and no original AppImage is ever
 * found.
 */
#include "update/appimage.h"
#include "update/internal/install_file_ops.h"

namespace kov::update {

// A Windows launcher cannot replace its running program; it updates through the helper.
bool ApplyAppImageUpdate(const std::filesystem::path&, const std::filesystem::path&,
                         const std::vector<std::string>&, std::string& error) {
  error = "Automatic updates are only available in the Linux AppImage build.";
  return false;
}

// Matches the signature of the variant that takes file operations, but ignores them and returns
// the plain function's failure and message.
bool ApplyAppImageUpdateWith(const std::filesystem::path& new_appimage,
                             const std::filesystem::path& current_appimage,
                             const std::vector<std::string>& arguments, std::string& error,
                             const InstallFileOps&) {
  return ApplyAppImageUpdate(new_appimage, current_appimage, arguments, error);
}

// Leaves its path argument untouched and always answers false.
bool HasOriginalAppImage(std::filesystem::path&) { return false; }

}  // namespace kov::update
