// Helpers shared by the common library's tests.
#ifndef SUTURA_TESTS_HOSTLIB_COMMON_TEST_SUPPORT_H
#define SUTURA_TESTS_HOSTLIB_COMMON_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host/ZDCommon.h"

namespace common_test {

// A fresh, empty folder for the running test under the build folder.
inline std::filesystem::path TestFolder()
{
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    const std::filesystem::path folder = std::filesystem::path(SUTURA_TEST_BINARY_DIR) / "common_tmp" / name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

inline std::string ReadAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (start < text.size()) lines.push_back(text.substr(start));  // an unterminated last line
    return lines;
}

// A log sink living on the stack: Release never frees it, so a test can
// check that every reference it handed out came back.
class RecordingSink final : public ZDCommon::ILogSink {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (object == nullptr) return E_POINTER;
        if (iid == IID_IUnknown || iid == ZDCommon::IID_ILogSink) {
            AddRef();
            *object = static_cast<ZDCommon::ILogSink*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override { return --refs_; }

    HRESULT WriteLine(int level, const char* line) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(level, line);
        return result_;
    }

    ULONG References() const { return refs_; }
    void FailWith(HRESULT result) { result_ = result; }
    std::vector<std::pair<int, std::string>> Lines()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    std::atomic<ULONG> refs_{1};
    std::mutex mutex_;
    std::vector<std::pair<int, std::string>> lines_;
    HRESULT result_ = S_OK;
};

// Releases an interface pointer when it goes out of scope.
template <typename T>
class Ref {
public:
    Ref() = default;
    ~Ref() { Reset(); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;

    T** Out()
    {
        Reset();
        return &object_;
    }
    T* Get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    void Reset()
    {
        if (object_ != nullptr) object_->Release();
        object_ = nullptr;
    }

private:
    T* object_ = nullptr;
};

// A non-null pointer that is no object, to see that an out parameter is
// cleared on failure.
template <typename T>
T* NotNull()
{
    static int placeholder;
    return reinterpret_cast<T*>(&placeholder);
}

// The part of a log line after its time stamp ("2026-12-22 15:40:24.123 ").
inline std::string AfterTimestamp(const std::string& line) { return line.size() > 24 ? line.substr(24) : line; }

}  // namespace common_test

#endif
