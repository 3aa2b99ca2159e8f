/*
 * Takes the directory two levels above the running executable as root, else the working directory.
 */
#include "model/bundle.h"

namespace recorder {

Bundle Bundle::current() {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {std::filesystem::current_path()};
    return {executable.parent_path().parent_path()};
}

}  // namespace recorder
