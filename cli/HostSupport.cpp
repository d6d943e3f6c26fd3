/*
 * Holds what the commands share around an export: loading key and boxes, guarding the output path,
 * opening the log, reacting to stop requests and showing progress. The sink takes log lines under
 * a mutex, keeps the first failure and first system error for the final message, and passes lines
 * on to an observer. The stop flags are process-wide atomics, set by the watcher and read by the
 * command afterwards. The loading functions print their own error and return an exit status, so a
 * caller just passes on anything but kExitOk.
 */
#include "cli/HostSupport.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "cli/Commands.h"
#include "host/ZDPlayerSettings.h"
#include "platform/Console.h"

namespace cli {

namespace {

// A key as 32 hex digits; a key file may end with a line break.
bool ParseKey(std::string hex, std::vector<uint8_t>& key)
{
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r' || hex.back() == ' ')) hex.pop_back();
    return ParseHex(hex, 16, key);
}

bool ParseBox(const std::string& spec, Box& box, std::string& error)
{
    const size_t equals = spec.find('=');
    // The first '=' has to sit at index 4, which rejects a missing one, a shorter type and a
    // longer type in one test. A later '=' belongs to the file name.
    if (equals != 4) {
        error = "--box wants TYPE=FILE with a four-character TYPE: '" + spec + "'";
        return false;
    }
    // Packs the type with its first character in the highest byte: 'uuid' becomes 0x75756964. The
    // cast keeps characters above 127 from being sign-extended over the others.
    for (size_t i = 0; i < 4; ++i) box.type = box.type << 8 | static_cast<uint8_t>(spec[i]);
    const std::string file = spec.substr(5);
    if (!ReadFileBytes(file, box.data)) {
        error = "cannot read the box file '" + file + "'";
        return false;
    }
    return true;
}

}  // namespace

bool ReadFileBytes(const std::string& path, std::vector<uint8_t>& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), {});
    return !in.bad();
}

// The key file wins over the hex option, and the SUTURA_KEY variable is read only when neither is
// given. No key at all is a success that leaves key empty, and the export is then clear.
int LoadKey(const char* command, const std::string& key_hex, const std::string& key_file, std::vector<uint8_t>& key)
{
    key.clear();
    std::string hex = key_hex;
    if (!key_file.empty()) {
        std::vector<uint8_t> bytes;
        if (!ReadFileBytes(key_file, bytes)) {
            std::fprintf(stderr, "sutura %s: cannot read the key file '%s'\n", command, key_file.c_str());
            return kExitFailure;
        }
        hex.assign(bytes.begin(), bytes.end());
    } else if (hex.empty() && std::getenv("SUTURA_KEY") != nullptr) {
        hex = std::getenv("SUTURA_KEY");
    }
    if (!hex.empty() && !ParseKey(hex, key)) {
        std::fprintf(stderr, "sutura %s: the key must be 32 hex digits (16 bytes)\n", command);
        return kExitUsage;
    }
    return kExitOk;
}

int LoadBoxes(const char* command, const std::vector<std::string>& specs, std::vector<Box>& boxes)
{
    for (const std::string& spec : specs) {
        Box box;
        std::string error;
        if (!ParseBox(spec, box, error)) {
            std::fprintf(stderr, "sutura %s: %s\n", command, error.c_str());
            return kExitUsage;
        }
        boxes.push_back(std::move(box));
    }
    return kExitOk;
}

namespace {

// The same file, or (for a name not made yet) the same place.
bool SamePath(const std::string& a, const std::string& b)
{
    std::error_code failed;
    // equivalent sees through links but is no help when a file is missing; then the resolved names
    // are compared, so '/tmp/x/../a.mp4' can match '/tmp/a.mp4' before the file is made. A name
    // that cannot be resolved counts as different.
    if (std::filesystem::equivalent(a, b, failed)) return true;
    const std::filesystem::path first = std::filesystem::weakly_canonical(a, failed);
    if (failed) return false;
    const std::filesystem::path second = std::filesystem::weakly_canonical(b, failed);
    return !failed && first == second;
}

}  // namespace

// orOutput decides whether the final name is refused too. For the output film.mp4, film.mp4.tmp is
// always refused, film.mp4 only with orOutput: a log would be appended to it, whereas an input may
// be replaced by its own result.
int CheckNotOutput(const char* command, const char* what, const std::string& path, const std::string& output,
                   bool orOutput)
{
    if (orOutput && SamePath(path, output)) {
        std::fprintf(stderr, "sutura %s: the %s '%s' is the output\n", command, what, path.c_str());
        return kExitFailure;
    }
    if (SamePath(path, output + ".tmp")) {
        std::fprintf(stderr, "sutura %s: the %s '%s' is where the output is written until it is complete\n", command,
                     what, path.c_str());
        return kExitFailure;
    }
    return kExitOk;
}

// A log file wins over verbose, which logs to stderr; with neither, log stays null and the sink
// writes no lines. The path is checked first because fopen in append mode would already create the
// file.
int OpenLog(const char* command, const std::string& log_file, bool verbose, const std::string& output,
            std::FILE*& log)
{
    log = nullptr;
    if (!log_file.empty()) {
        const int status = CheckNotOutput(command, "log file", log_file, output, true);
        if (status != kExitOk) return status;
        log = std::fopen(log_file.c_str(), "a");
        if (log == nullptr) {
            std::fprintf(stderr, "sutura %s: cannot open the log file '%s'\n", command, log_file.c_str());
            return kExitFailure;
        }
    } else if (verbose) {
        log = stderr;
    }
    return kExitOk;
}

void CloseLog(std::FILE* log)
{
    if (log != nullptr && log != stderr) std::fclose(log);
}

// ---------------------------------------------------------------- stopping

namespace {

std::atomic<int> g_stopStatus{0};
std::atomic<bool> g_endLiveOnInterrupt{false};
std::atomic<bool> g_liveEnded{false};
// The exit status of an interrupt.
constexpr int kInterruptStatus = 130;

}  // namespace

void CancelOnStopRequest()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The first interrupt of a live recording just asks the engine to finish and returns. A
        // second one finds g_liveEnded set and cancels, and so does the first when the engine does
        // not answer S_OK.
        platform::WatchStopRequests([](int status) {
            // An interrupt ends a live recording with what it has.
            if (status == kInterruptStatus && g_endLiveOnInterrupt && !g_liveEnded &&
                ZDPlayer_EndLiveRecordings() == S_OK) {
                g_liveEnded = true;
                return;
            }
            // Stored before the cancelling, so that a command whose export then fails already
            // finds the status and reports a cancel.
            g_stopStatus = status;
            ZDCommon_CancelAll();
        });
    });
}

void EndLiveRecordingOnInterrupt()
{
    g_endLiveOnInterrupt = true;
}

bool LiveRecordingEnded()
{
    return g_liveEnded.load();
}

int StopStatus()
{
    return g_stopStatus.load();
}

// ---------------------------------------------------------------- system errors

std::string SystemErrorWords(int code)
{
    std::string words = std::generic_category().message(code);
    if (!words.empty()) words[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(words[0])));
    return words;
}

std::string CreateFailure(const std::string& path, int code)
{
    if (code == ENOENT) {
        std::string folder = std::filesystem::path(path).parent_path().string();
        if (folder.empty()) folder = ".";
        return "the folder " + folder + " does not exist";
    }
    return "cannot create the output file " + path + ": " + SystemErrorWords(code);
}

int SystemErrorIn(const std::string& line)
{
    // Marks are tried in this order, each at its first place in the line: 'write failed, sys
    // error[28]' gives 28. Text without digits, or a number outside 1 to 4095, moves on to the
    // next mark; 0 means none was found.
    for (const char* mark : {"sys error[", "sys error:", "sys err["}) {
        const size_t at = line.find(mark);
        if (at == std::string::npos) continue;
        const char* digits = line.c_str() + at + std::strlen(mark);
        char* end = nullptr;
        const long code = std::strtol(digits, &end, 10);
        if (end != digits && code > 0 && code < 4096) return static_cast<int>(code);
    }
    return 0;
}

// ---------------------------------------------------------------- the output's ".tmp" file

int PartialOutput::Lock(const char* command)
{
    const int result = m_file.Open(m_path);
    if (result == 0) return kExitOk;
    if (result == platform::ExclusiveFile::kLockedElsewhere) {
        std::fprintf(stderr, "sutura %s: another export is writing %s\n", command, m_output.c_str());
    } else {
        std::fprintf(stderr, "sutura %s: %s\n", command, CreateFailure(m_path, result).c_str());
    }
    return kExitFailure;
}

// Needed on success too, with keep true, as it closes the file and so ends the lock. Removal comes
// before Close and only if StillAt confirms the name, so a file that has since taken that name is
// not deleted.
void PartialOutput::Discard(bool keep)
{
    if (!keep && m_file.StillAt(m_path)) {
        std::error_code ignored;
        std::filesystem::remove(m_path, ignored);
    }
    m_file.Close();
}

// ---------------------------------------------------------------- the log sink

HRESULT CliLogSink::QueryInterface(REFIID iid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == ZDCommon::IID_ILogSink) {
        *ppv = static_cast<ZDCommon::ILogSink*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG CliLogSink::Release()
{
    const ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
}

// Failures are recorded whatever the log level, even with no log file. The two records are
// independent: if the first failure line holds no system code and a later one does, both the first
// line and the later code are kept.
HRESULT CliLogSink::WriteLine(int level, const char* line)
{
    Observer observer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_file != nullptr && level >= m_lowestLevel) {
            std::fputs(line, m_file);
            std::fputc('\n', m_file);
            std::fflush(m_file);
        }
        if (level >= ZDCommon::kLogFailure && m_firstFailure.empty()) m_firstFailure = line;
        if (level >= ZDCommon::kLogFailure && m_firstSystemError == 0) m_firstSystemError = SystemErrorIn(line);
        observer = m_observer;
    }
    // Called on a copy and without the lock, so a slow observer does not hold up other writers and
    // one that calls back into the sink does not deadlock.
    if (observer) observer(level, Message(line));
    return S_OK;
}

std::string CliLogSink::Message(const std::string& line)
{
    std::string text = line;
    // Cuts through the first ': ' that follows ' L': 'a.cpp L42: cannot open' becomes 'cannot
    // open'. Without ' L' the inner find gives npos, the outer one then finds nothing, and the
    // text stays whole.
    const size_t colon = text.find(": ", text.find(" L"));
    if (colon != std::string::npos) text = text.substr(colon + 2);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

std::string CliLogSink::FirstFailure()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_firstFailure.empty() ? std::string() : Message(m_firstFailure);
}

int CliLogSink::FirstSystemError()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_firstSystemError;
}

void CliLogSink::SetObserver(Observer observer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_observer = std::move(observer);
}

// ---------------------------------------------------------------- the host context

HRESULT CliHost::QueryInterface(REFIID iid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    return iid == IID_IUnknown ? (*ppv = this, S_OK) : E_NOINTERFACE;
}

HRESULT CliHost::QueryService(REFGUID service, REFIID iid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (service != ZDCommon::SID_LogService) return E_NOINTERFACE;
    return m_sink->QueryInterface(iid, ppv);
}

// ---------------------------------------------------------------- progress

std::string Megabytes(uint64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

std::string Clock(double seconds)
{
    if (seconds < 0) seconds = 0;
    // Rounds to whole seconds, so 89.6 gives '1:30'. Minutes are not folded into hours: 3725 s
    // reads '62:05'.
    const long total = static_cast<long>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof(text), "%ld:%02ld", total / 60, total % 60);
    return text;
}

std::string CodeSuffix(int32_t result)
{
    char code[32];
    std::snprintf(code, sizeof(code), " (code %d)", result);
    return code;
}

void ProgressLine::Draw(double fraction, const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (fraction < 0) fraction = 0;
    if (fraction > 1) fraction = 1;
    const int percent = static_cast<int>(fraction * 100 + 0.5);
    if (m_terminal) {
        const int width = 24;
        // A fraction of 0.25 fills 6 of the 24 places and shows 25%. The carriage return redraws
        // over the old bar, and the escape code clears what a longer earlier line left behind.
        const int filled = static_cast<int>(fraction * width + 0.5);
        std::string bar(static_cast<size_t>(filled), '#');
        bar.resize(width, '.');
        std::fprintf(stderr, "\r[%s] %3d%%  %s\033[K", bar.c_str(), percent, text.c_str());
        m_drawn = true;
    } else {
        std::fprintf(stderr, "%3d%%  %s\n", percent, text.c_str());
    }
    std::fflush(stderr);
}

void ProgressLine::Note(const std::string& line)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_terminal && m_drawn) std::fputc('\n', stderr);
    // The bar above is finished with, so Finish adds no second line break; the next Draw starts a
    // new bar below.
    m_drawn = false;
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

void ProgressLine::Finish()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_terminal && m_drawn) std::fputc('\n', stderr);
    m_drawn = false;
}

}  // namespace cli
