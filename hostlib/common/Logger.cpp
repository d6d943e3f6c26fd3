/*
 * Turns each log call into one line of text and hands it to a file, the standard error stream or a
 * host's sink. The factory functions at the end build a destination, store it beside the level
 * threshold in a shared block, and return a logger referring to that block. Log and LogV both go
 * through Write, which tests the threshold, renders into a local string and then calls the
 * destination, which takes its own lock. Tagged loggers share the block, so a level set on one
 * applies to them all, and the destination lives until the last of them is gone.
 */
#include "hostlib/common/Logger.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "hostlib/common/WideFormat.h"
#include "platform/CodePage.h"
#include "platform/Folders.h"
#include "platform/Time.h"

namespace ZDCommon {
namespace internal {
namespace {

// Where finished lines go. `line` has no line break; a destination may
// append one in place.
class Destination {
public:
    virtual ~Destination() = default;
    virtual HRESULT WriteLine(int level, std::string& line) = 0;
};

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The line break joins the string first, so text and break leave in a single fwrite. Flushing
// after every line moves it out of the stdio buffer before the call returns, so a later crash of
// the process does not lose it. A short write or a failed flush gives E_FAIL.
HRESULT WriteWhole(std::FILE* file, std::string& line)
{
    line.push_back('\n');
    if (std::fwrite(line.data(), 1, line.size(), file) != line.size()) return E_FAIL;
    return std::fflush(file) == 0 ? S_OK : E_FAIL;
}

class FileDestination final : public Destination {
public:
    explicit FileDestination(FilePtr file) : file_(std::move(file)) {}

    HRESULT WriteLine(int, std::string& line) override
    {
        // Held over both the write and the flush, so lines from loggers that share this
        // destination cannot mix.
        std::lock_guard<std::mutex> lock(mutex_);
        return WriteWhole(file_.get(), line);
    }

private:
    std::mutex mutex_;
    FilePtr file_;
};

class StderrDestination final : public Destination {
public:
    HRESULT WriteLine(int, std::string& line) override
    {
        // Shared by every logger on the stream.
        static std::mutex mutex;
        std::lock_guard<std::mutex> lock(mutex);
        return WriteWhole(stderr, line);
    }
};

class SinkDestination final : public Destination {
public:
    // Takes over a reference to `sink`.
    explicit SinkDestination(ILogSink* sink) : sink_(sink) {}
    // Gives back the one reference the constructor took over. That is also why copying is deleted
    // below: a copy would release the same reference a second time.
    ~SinkDestination() override { sink_->Release(); }
    SinkDestination(const SinkDestination&) = delete;
    SinkDestination& operator=(const SinkDestination&) = delete;

    HRESULT WriteLine(int level, std::string& line) override
    {
        // Recursive, so a sink that logs through the same logger from its
        // WriteLine does not dead-lock.
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // The pointer leads into the caller's string, which Write destroys on return, so a sink
        // has to copy text it wants to keep.
        return sink_->WriteLine(level, line.c_str());
    }

private:
    std::recursive_mutex mutex_;
    ILogSink* sink_;
};

// What a logger shares with the tagged loggers made from it.
struct Shared {
    explicit Shared(std::unique_ptr<Destination> d) : destination(std::move(d)) {}
    // Atomic because any thread may change it through SetLevel while others test it, and neither
    // side takes a lock.
    std::atomic<int> lowestLevel{kLogTrace};
    std::unique_ptr<Destination> destination;
};

// Appends the local time and a trailing space. The fields are zero-padded, so 9:07:03 and 45
// milliseconds end up as "09:07:03.045 ".
void AppendTimestamp(std::string& line)
{
    SYSTEMTIME now{};
    GetLocalTime(&now);
    char text[64];  // room for any WORD values
    // At worst seven five-digit values and seven separators make 42 characters and a NUL, well
    // inside the buffer. The casts to unsigned match %u, since a WORD alone would be promoted to
    // int.
    const int length = std::snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u.%03u ", unsigned{now.wYear},
                                     unsigned{now.wMonth}, unsigned{now.wDay}, unsigned{now.wHour},
                                     unsigned{now.wMinute}, unsigned{now.wSecond}, unsigned{now.wMilliseconds});
    if (length > 0 && static_cast<size_t>(length) < sizeof(text)) line.append(text, static_cast<size_t>(length));
}

void AppendWideOrNull(std::string& line, const wchar_t* text) { AppendWide(line, text != nullptr ? text : L"(null)"); }

class Logger final : public ILogger {
public:
    Logger(std::shared_ptr<Shared> shared, std::string tags) : shared_(std::move(shared)), tags_(std::move(tags)) {}

    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (object == nullptr) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_ILogger) {
            // The caller receives a reference of its own and has to release it.
            AddRef();
            *object = static_cast<ILogger*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }

    // Relaxed order is enough here: the caller already holds a reference, so the object cannot go
    // away meanwhile.
    ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

    ULONG Release() override
    {
        // The acquire-release order makes what other threads did with the logger before their
        // Release visible to the thread that deletes it.
        const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        // Uses the local copy, because the object may be gone by now.
        return left;
    }

    BOOL IsEnabled(int level) override
    {
        return level >= shared_->lowestLevel.load(std::memory_order_relaxed) ? TRUE : FALSE;
    }

    // The threshold sits in the shared block, so this also changes the logger this one was made
    // from and every tagged logger related to it.
    HRESULT SetLevel(int lowestLevel) override
    {
        shared_->lowestLevel.store(lowestLevel, std::memory_order_relaxed);
        return S_OK;
    }

    HRESULT Log(int level, const wchar_t* file, int line, const wchar_t* function, const wchar_t* format,
                ...) override
    {
        va_list args;
        va_start(args, format);
        // Write is noexcept, so va_end below is reached whatever happens while rendering.
        const HRESULT hr = Write(level, file, line, function, format, args);
        va_end(args);
        return hr;
    }

    HRESULT LogV(int level, const wchar_t* file, int line, const wchar_t* function, const wchar_t* format,
                 va_list args) override
    {
        return Write(level, file, line, function, format, args);
    }

    // The new logger carries this one's tags followed by `tag`, and shares the threshold and
    // destination. An empty tag adds nothing, which makes a plain sibling.
    HRESULT CreateTaggedLogger(const wchar_t* tag, ILogger** logger) override
    {
        if (logger == nullptr) return E_POINTER;
        *logger = nullptr;
        if (tag == nullptr) return E_INVALIDARG;
        try {
            std::string tags = tags_;
            const size_t length = std::char_traits<wchar_t>::length(tag);
            // A tag that already has its brackets is not wrapped again: after "[Outer]", both
            // "Inner" and "[Inner]" give "[Outer][Inner]". The length test keeps a lone "[" from
            // matching as both ends.
            const bool bracketed = length >= 2 && tag[0] == L'[' && tag[length - 1] == L']';
            if (length > 0 && !bracketed) tags.push_back('[');
            AppendWide(tags, tag);
            if (length > 0 && !bracketed) tags.push_back(']');
            *logger = new Logger(shared_, std::move(tags));
            return S_OK;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        } catch (...) {
            return E_FAIL;
        }
    }

private:
    // Private, so a logger can be destroyed only through Release and never sits on the stack.
    ~Logger() = default;

    // Builds the line as time, "L" and level, tags, file:line, function and message. A level below
    // the threshold returns S_FALSE, which is still a success code, before any formatting work is
    // done.
    HRESULT Write(int level, const wchar_t* file, int lineNumber, const wchar_t* function, const wchar_t* format,
                  va_list args) noexcept
    {
        if (!IsEnabled(level)) return S_FALSE;
        try {
            std::string line;
            line.reserve(160);
            AppendTimestamp(line);
            line.push_back('L');
            line += std::to_string(level);
            line.push_back(' ');
            if (!tags_.empty()) {
                line += tags_;
                line.push_back(' ');
            }
            AppendWideOrNull(line, file);
            line.push_back(':');
            line += std::to_string(lineNumber);
            line.push_back(' ');
            AppendWideOrNull(line, function);
            line += ": ";
            AppendFormatV(line, format, args);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            // Trailing breaks are gone already; those inside the text become spaces so that one
            // call stays one line. "a\r\nb\n" is written as "a  b".
            for (char& c : line) {
                if (c == '\n' || c == '\r') c = ' ';
            }
            return shared_->destination->WriteLine(level, line);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        } catch (...) {
            return E_FAIL;
        }
    }

    // Starts at 1: that reference belongs to whoever asked for the logger.
    std::atomic<ULONG> refs_{1};
    std::shared_ptr<Shared> shared_;
    std::string tags_;  // UTF-8, e.g. "[Outer][Inner]"
};

HRESULT Create(std::unique_ptr<Destination> destination, ILogger** logger)
{
    *logger = new Logger(std::make_shared<Shared>(std::move(destination)), std::string());
    return S_OK;
}

}  // namespace

HRESULT CreateFileLogger(const wchar_t* path, ILogger** logger) noexcept
{
    if (logger == nullptr) return E_POINTER;
    *logger = nullptr;
    if (path == nullptr || *path == 0) return E_INVALIDARG;
    try {
        const std::wstring widePath(path);
        // A folder that cannot be made shows up as a failed open.
        platform::CreateFolders(widePath, true);
        // Append mode keeps the earlier content and puts each write at the end of the file.
        FilePtr file(std::fopen(platform::WideToUtf8(widePath).c_str(), "ab"));
        if (!file) return E_FAIL;
        // If an allocation fails on the way, the unique_ptr that owns the file at that moment
        // closes it.
        return Create(std::make_unique<FileDestination>(std::move(file)), logger);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT CreateStderrLogger(ILogger** logger) noexcept
{
    if (logger == nullptr) return E_POINTER;
    *logger = nullptr;
    try {
        return Create(std::make_unique<StderrDestination>(), logger);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT CreateSinkLogger(IUnknown* sink, ILogger** logger) noexcept
{
    if (logger == nullptr) return E_POINTER;
    *logger = nullptr;
    if (sink == nullptr) return E_INVALIDARG;
    void* object = nullptr;
    // A successful query hands over a reference, which from here on has to be released exactly
    // once on every path.
    if (FAILED(sink->QueryInterface(IID_ILogSink, &object)) || object == nullptr) return E_NOINTERFACE;
    ILogSink* logSink = static_cast<ILogSink*>(object);
    std::unique_ptr<Destination> destination;
    try {
        destination = std::make_unique<SinkDestination>(logSink);
    } catch (...) {
        // No SinkDestination exists if this is reached, so its destructor cannot release the
        // reference.
        logSink->Release();
        return E_OUTOFMEMORY;
    }
    try {
        // Ownership has moved on: if making the logger fails, destroying the destination releases
        // the sink, and a Release here would be one too many.
        return Create(std::move(destination), logger);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

}  // namespace internal
}  // namespace ZDCommon
