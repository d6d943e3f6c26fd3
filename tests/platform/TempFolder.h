// A fresh folder under the test build folder, removed with its contents.
#ifndef SUTURA_TESTS_PLATFORM_TEMP_FOLDER_H
#define SUTURA_TESTS_PLATFORM_TEMP_FOLDER_H

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "platform/CodePage.h"

namespace sutura_test {

class TempFolder {
public:
    TempFolder()
    {
        std::random_device random;
        const std::filesystem::path base = std::filesystem::path(SUTURA_TEST_BINARY_DIR) / "tmp";
        std::filesystem::create_directories(base);
        // create_directory returns false when the name is already taken, so the loop draws new
        // numbers until this object has made the folder itself; other errors throw.
        for (;;) {
            path_ = base / ("platform-" + std::to_string(random()) + "-" + std::to_string(random()));
            if (std::filesystem::create_directory(path_)) {
                break;
            }
        }
    }
    ~TempFolder()
    {
        std::error_code ignored;
        // Owner rights are put back first, since a test may have taken them away and remove_all
        // needs them to empty the folder. Errors go into a variable because a destructor must not
        // throw.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would delete the same folder a second time, possibly while the first object is still
    // in use.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    std::string Utf8(const std::string& name) const { return (path_ / name).string(); }
    std::wstring Wide(const std::string& name) const { return platform::Utf8ToWide(Utf8(name)); }

private:
    std::filesystem::path path_;
};

}  // namespace sutura_test

#endif
