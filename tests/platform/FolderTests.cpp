/*
 * Checks the platform layer's folder functions: the application data path, the temp folder, folder
 * creation and unique file names. The fixture supplies a fresh temporary folder and lets a test
 * change environment variables, which go back to their old values when the test ends. A typical
 * test sets a variable or builds a path in UTF-8, calls the function with wide strings, and
 * compares the answer with what std::filesystem finds on disk. Where the reason for a failure
 * matters, the last error is compared with an errno value.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "platform/CodePage.h"
#include "platform/File.h"
#include "platform/Folders.h"

namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and puts the old values back.
class PlatformFolders : public ::testing::Test {
protected:
    // An empty optional marks a variable that did not exist before the test, so it is removed
    // again instead of being left as an empty string.
    ~PlatformFolders() override
    {
        for (const auto& saved : saved_) {
            if (saved.second) {
                setenv(saved.first.c_str(), saved.second->c_str(), 1);
            } else {
                unsetenv(saved.first.c_str());
            }
        }
    }

    // Saves the old value at the first change of a name and skips later ones, so a test may set a
    // variable repeatedly and still get back the value from before it ran. A null value removes
    // the variable.
    void Set(const char* name, const char* value)
    {
        bool known = false;
        for (const auto& saved : saved_) {
            known = known || saved.first == name;
        }
        if (!known) {
            const char* old = std::getenv(name);
            // The old value is copied into a std::string before the environment changes, because
            // the pointer from getenv may not outlive setenv or unsetenv.
            saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        }
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }

    static HRESULT AppData(int flags, std::wstring& path)
    {
        // Filled with '#' and without a NUL, so the path read back below depends on
        // SHGetFolderPathW writing its own terminator.
        std::vector<wchar_t> buffer(MAX_PATH, L'#');
        HRESULT result = SHGetFolderPathW(nullptr, CSIDL_APPDATA | flags, nullptr, 0, buffer.data());
        path = buffer.data();
        return result;
    }

    sutura_test::TempFolder temp_;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(PlatformFolders, AppDataIsXdgDataHomeCreatedOnlyOnRequest)
{
    // The two bytes C3 A4 are one character in UTF-8; widening byte by byte would give two and
    // fail the comparison. Neither level exists yet.
    const fs::path data = temp_.Path() / "d\xC3\xA4ta" / "home";
    Set("XDG_DATA_HOME", (data.string() + "/").c_str());
    std::wstring path;
    ASSERT_EQ(AppData(0, path), S_OK);
    EXPECT_EQ(path, platform::Utf8ToWide(data.string()));
    EXPECT_FALSE(fs::exists(data));
    ASSERT_EQ(AppData(CSIDL_FLAG_CREATE, path), S_OK);
    EXPECT_EQ(path, platform::Utf8ToWide(data.string()));
    EXPECT_TRUE(fs::is_directory(data));
    EXPECT_EQ(AppData(CSIDL_FLAG_CREATE, path), S_OK);  // already there
}

TEST_F(PlatformFolders, AppDataFallsBackToHome)
{
    Set("HOME", temp_.Path().c_str());
    const fs::path expected = temp_.Path() / ".local" / "share";
    // Unset, empty and relative values must give the same fallback. The cast lets the list deduce
    // one element type.
    for (const char* dataHome : {static_cast<const char*>(nullptr), "", "relative/data"}) {
        SCOPED_TRACE(dataHome != nullptr ? dataHome : "unset");
        Set("XDG_DATA_HOME", dataHome);
        std::wstring path;
        ASSERT_EQ(AppData(CSIDL_FLAG_CREATE, path), S_OK);
        EXPECT_EQ(path, platform::Utf8ToWide(expected.string()));
        EXPECT_TRUE(fs::is_directory(expected));
    }
}

TEST_F(PlatformFolders, AppDataMustFitMaxPath)
{
    // MAX_PATH counts the NUL: 259 characters fit, 260 do not.
    std::vector<wchar_t> buffer(MAX_PATH + 8, L'#');
    // One slash and 258 letters make 259 characters, which with the NUL fill MAX_PATH exactly; the
    // extra "y" below goes one over.
    const std::string fits = "/" + std::string(MAX_PATH - 2, 'x');
    Set("XDG_DATA_HOME", fits.c_str());
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, buffer.data()), S_OK);
    EXPECT_EQ(std::wstring(buffer.data()), platform::Utf8ToWide(fits));
    const std::string tooLong = fits + "y";
    Set("XDG_DATA_HOME", tooLong.c_str());
    std::fill(buffer.begin(), buffer.end(), L'#');
    EXPECT_TRUE(FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, buffer.data())));
    EXPECT_EQ(buffer[0], L'\0');
    // A failure may write the terminator at the front and nothing else: the other 267 characters,
    // past MAX_PATH too, still hold the filler.
    EXPECT_EQ(std::wstring(buffer.begin() + 1, buffer.end()), std::wstring(MAX_PATH + 7, L'#'));
}

TEST_F(PlatformFolders, OnlyAppDataIsKnown)
{
    // A usable data folder is set, so the refusals below come from the folder id or the null
    // buffer.
    Set("XDG_DATA_HOME", temp_.Path().c_str());
    wchar_t path[MAX_PATH];
    for (int csidl : {0x0005, 0x001C, 0x0023, 0x001B}) {
        EXPECT_TRUE(FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, 0, path))) << csidl;
    }
    EXPECT_TRUE(FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, nullptr)));
}

TEST_F(PlatformFolders, TempFolderComesFromTmpdir)
{
    Set("TMPDIR", "/some/where/");
    EXPECT_EQ(platform::GetTempFolder(), L"/some/where");
    Set("TMPDIR", "");
    EXPECT_EQ(platform::GetTempFolder(), L"/tmp");
    Set("TMPDIR", nullptr);
    EXPECT_EQ(platform::GetTempFolder(), L"/tmp");
}

TEST_F(PlatformFolders, CreateFoldersMakesEveryMissingLevel)
{
    const fs::path nested = temp_.Path() / "a" / "b\xC3\xA9" / "c";
    EXPECT_TRUE(platform::CreateFolders(platform::Utf8ToWide(nested.string()), false));
    EXPECT_TRUE(fs::is_directory(nested));
    // Repeating the call on an existing folder succeeds, and trailing slashes do not count as
    // further levels.
    EXPECT_TRUE(platform::CreateFolders(platform::Utf8ToWide(nested.string() + "//"), false));

    const fs::path file = temp_.Path() / "x" / "y" / "file.txt";
    // With true, the last component is taken as a file name and just its parents are made.
    EXPECT_TRUE(platform::CreateFolders(platform::Utf8ToWide(file.string()), true));
    EXPECT_TRUE(fs::is_directory(file.parent_path()));
    EXPECT_FALSE(fs::exists(file));

    std::ofstream(temp_.Path() / "plain") << "x";
    SetLastError(0);
    EXPECT_FALSE(platform::CreateFolders(platform::Utf8ToWide((temp_.Path() / "plain" / "sub").string()), false));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOTDIR));
    // The path exists but is a plain file, which is reported as ENOTDIR and not taken for an
    // existing folder.
    EXPECT_FALSE(platform::CreateFolders(platform::Utf8ToWide((temp_.Path() / "plain").string()), false));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOTDIR));
}

TEST_F(PlatformFolders, UniqueFilesAreNewEmptyAndDistinct)
{
    const std::wstring folder = platform::Utf8ToWide(temp_.Path().string() + "/");
    std::vector<std::wstring> made;
    for (int i = 0; i < 20; ++i) {
        std::wstring path;
        ASSERT_TRUE(platform::CreateUniqueFile(folder, L"piece-", L".mp4", path)) << GetLastError();
        const fs::path file(platform::WideToUtf8(path));
        EXPECT_EQ(file.parent_path(), temp_.Path());
        const std::string name = file.filename().string();
        EXPECT_EQ(name.rfind("piece-", 0), 0u) << name;
        // Six generated characters sit between prefix and suffix: 6 + 6 + 4 = 16.
        EXPECT_EQ(name.size(), std::string("piece-XXXXXX.mp4").size()) << name;
        EXPECT_EQ(file.extension(), ".mp4");
        EXPECT_TRUE(fs::is_regular_file(file));
        EXPECT_EQ(fs::file_size(file), 0u);
        for (const std::wstring& earlier : made) EXPECT_NE(earlier, path);
        made.push_back(path);
        // A file already there with content is left alone by later calls.
        std::ofstream(file, std::ios::binary) << "kept";
    }
    // Four bytes is the length of "kept"; a call that reused and truncated an earlier file would
    // leave 0.
    for (const std::wstring& path : made) EXPECT_EQ(fs::file_size(platform::WideToUtf8(path)), 4u);
}

TEST_F(PlatformFolders, UniqueFileFailuresSayWhy)
{
    // Starts non-empty to show that a failed call clears the output path.
    std::wstring path = L"stale";
    SetLastError(0);
    EXPECT_FALSE(platform::CreateUniqueFile(platform::Utf8ToWide((temp_.Path() / "missing").string()), L"t", L"", path));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOENT));
    EXPECT_TRUE(path.empty());
    const std::wstring folder = platform::Utf8ToWide(temp_.Path().string());
    // A slash in the prefix or suffix is refused with EINVAL, so the new file cannot land outside
    // the given folder.
    EXPECT_FALSE(platform::CreateUniqueFile(folder, L"../t", L"", path));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
    EXPECT_FALSE(platform::CreateUniqueFile(folder, L"t", L"/x", path));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
    EXPECT_FALSE(platform::CreateUniqueFile(L"", L"t", L"", path));
    EXPECT_TRUE(fs::is_empty(temp_.Path()));
}

}  // namespace
