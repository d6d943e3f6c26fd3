/*
 * Finds the user's data folder and the temporary folder from the environment, creates chains of
 * folders and creates files with unique names. Paths are handled as UTF-8 inside and are wide in
 * the public calls. SHGetFolderPathW and CreateFolders both rely on MakeFolders, whose errno
 * result they pass on through SetLastError.
 */
#include "platform/Folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/CodePage.h"
#include "platform/File.h"
#include "platform/Utf8.h"

namespace {

// The size test preserves the root: "/tmp//" becomes "/tmp", but "//" stops at "/".
void StripTrailingSeparators(std::string& path)
{
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
}

// The user's home folder: $HOME, else the password database.
bool HomeFolder(std::string& home)
{
    const char* variable = std::getenv("HOME");
    // A relative or empty value is passed over in favour of the password database.
    if (variable != nullptr && variable[0] == '/') {
        home = variable;
        return true;
    }
    // sysconf() gives -1 when the system names no limit; 16384 is then just a first size, as the
    // loop below can enlarge it.
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    for (;;) {
        int error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit. The buffer doubles until it has reached 1 MiB;
        // another ERANGE at that size makes the lookup fail.
        if (error == ERANGE && buffer.size() < (size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // A user without an entry shows as a null found with error 0, so both have to be tested.
        if (error != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
            return false;
        }
        // pw_dir points into buffer, so the text must be copied before the buffer goes away.
        home = found->pw_dir;
        return true;
    }
}

bool IsFolder(const std::string& path)
{
    struct stat status;
    // stat() follows symbolic links, so a link to a folder counts as one.
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Creates path and its missing parents; 0 or an errno value.
int MakeFolders(const std::string& path)
{
    // Walks the path one separator at a time and creates each longer prefix. For "/a//b" the empty
    // prefix before the root is skipped, "/a" is created, the doubled separator is skipped, and
    // "/a//b" is created last.
    size_t position = 0;
    for (;;) {
        size_t separator = path.find('/', position);
        size_t end = separator == std::string::npos ? path.size() : separator;
        if (end > 0 && end > position) {  // skip the root and doubled separators
            std::string prefix = path.substr(0, end);
            // Creating first and looking afterwards tolerates a folder that already exists or that
            // another process makes at the same moment. If something other than a folder has the
            // name, EEXIST is reported as ENOTDIR.
            if (::mkdir(prefix.c_str(), 0777) != 0) {
                int error = errno;
                if (!IsFolder(prefix)) {
                    return error == EEXIST ? ENOTDIR : error;
                }
            }
        }
        if (separator == std::string::npos) {
            return 0;
        }
        position = separator + 1;
    }
}

}  // namespace

HRESULT SHGetFolderPathW(void* window, int csidl, HANDLE token, DWORD flags, LPWSTR path)
{
    (void)window;
    (void)token;
    (void)flags;
    if (path == nullptr) {
        return E_INVALIDARG;
    }
    // Emptied before the other checks, so that a failing call leaves an empty string.
    path[0] = L'\0';
    // The low byte selects the folder; higher bits carry flags such as CSIDL_FLAG_CREATE, tested
    // further down.
    if ((csidl & 0xFF) != CSIDL_APPDATA) {
        return E_INVALIDARG;
    }
    std::string folder;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome != nullptr && dataHome[0] == '/') {
        folder = dataHome;
        StripTrailingSeparators(folder);
    } else {
        if (!HomeFolder(folder)) {
            return E_FAIL;
        }
        StripTrailingSeparators(folder);
        folder += folder == "/" ? ".local/share" : "/.local/share";
    }
    std::wstring wide;
    // Checked before anything is created, so a path that cannot be returned leaves no folders
    // behind. A length equal to MAX_PATH is refused because the terminator needs a place too.
    if (!platform::detail::Utf8ToWideStrict(folder.data(), folder.size(), wide) || wide.size() >= MAX_PATH) {
        return E_FAIL;
    }
    if ((csidl & CSIDL_FLAG_CREATE) != 0) {
        int error = MakeFolders(folder);
        if (error != 0) {
            SetLastError(static_cast<DWORD>(error));
            return E_FAIL;
        }
    }
    wmemcpy(path, wide.c_str(), wide.size() + 1);
    return S_OK;
}

namespace platform {

// Only reads the setting: the folder is neither created nor checked, and a relative TMPDIR is
// returned as it is.
std::wstring GetTempFolder()
{
    const char* variable = std::getenv("TMPDIR");
    std::string folder = variable != nullptr && variable[0] != '\0' ? variable : "/tmp";
    StripTrailingSeparators(folder);
    return Utf8ToWide(folder);
}

bool CreateFolders(const std::wstring& path, bool parentsOnly)
{
    std::string folder;
    if (!detail::WideToUtf8Strict(path.data(), path.size(), folder) || folder.find('\0') != std::string::npos) {
        SetLastError(EINVAL);
        return false;
    }
    if (parentsOnly) {
        size_t separator = folder.find_last_of('/');
        if (separator == std::string::npos) {
            return true;  // a bare name has no parent to create
        }
        // "/a/b.txt" is cut to "/a", while "/b.txt" keeps its one separator and so stays the root
        // instead of becoming empty.
        folder.resize(separator == 0 ? 1 : separator);
    } else if (folder.empty()) {
        SetLastError(ENOENT);
        return false;
    }
    StripTrailingSeparators(folder);
    int error = MakeFolders(folder);
    if (error != 0) {
        SetLastError(static_cast<DWORD>(error));
        return false;
    }
    return true;
}

bool CreateUniqueFile(const std::wstring& folder, const std::wstring& prefix, const std::wstring& suffix,
                      std::wstring& path)
{
    path.clear();
    std::string folderUtf8;
    std::string prefixUtf8;
    std::string suffixUtf8;
    // A separator in the prefix or suffix would place the file in another folder, and an embedded
    // null would end the name early in the system call.
    const auto isPart = [](const std::string& text) {
        return text.find('/') == std::string::npos && text.find('\0') == std::string::npos;
    };
    if (!detail::WideToUtf8Strict(folder.data(), folder.size(), folderUtf8) ||
        !detail::WideToUtf8Strict(prefix.data(), prefix.size(), prefixUtf8) ||
        !detail::WideToUtf8Strict(suffix.data(), suffix.size(), suffixUtf8) || folderUtf8.empty() ||
        folderUtf8.find('\0') != std::string::npos || !isPart(prefixUtf8) || !isPart(suffixUtf8) ||
        suffixUtf8.size() > 255) {
        SetLastError(EINVAL);
        return false;
    }
    StripTrailingSeparators(folderUtf8);
    std::string name = folderUtf8 + (folderUtf8 == "/" ? "" : "/") + prefixUtf8 + "XXXXXX" + suffixUtf8;
    // mkstemps fills the six X in place and creates the file with O_EXCL,
    // trying other names while one exists.
    const int descriptor = ::mkstemps(&name[0], static_cast<int>(suffixUtf8.size()));
    if (descriptor < 0) {
        SetLastError(static_cast<DWORD>(errno));
        return false;
    }
    ::close(descriptor);
    // The empty file stays in place to keep the name taken. The caller opens it again by path and
    // has to delete it when done.
    path = Utf8ToWide(name);
    SetLastError(0);
    return true;
}

}  // namespace platform
