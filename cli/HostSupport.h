// What the export commands share as hosts of the library: the key and box
// options, the log sink and host context handed to the exporter, and the
// progress line on stderr.
#ifndef SUTURA_CLI_HOST_SUPPORT_H
#define SUTURA_CLI_HOST_SUPPORT_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cli/Options.h"
#include "host/ZDCommon.h"
#include "platform/File.h"
#include "sutura/Sutura.h"

namespace cli {

// An extra box of --box TYPE=FILE.
struct Box {
    uint32_t type = 0;
    std::vector<uint8_t> data;
};

bool ReadFileBytes(const std::string& path, std::vector<uint8_t>& bytes);

// The options every export command takes: -o, --key, --key-file, --box,
// --log, -v, -q and --overwrite.
struct ExportOptions {
    std::string output;
    std::string key_hex;
    std::string key_file;
    std::vector<std::string> box_specs;
    std::string log_file;
    bool verbose = false;
    bool quiet = false;
    bool overwrite = false;
};

// Adds the options of ExportOptions to the table of a command whose
// options (T) derive from it.
template <typename T>
void AddExportOptions(OptionTable<T>& table)
{
    table.push_back(Valued<T>({"-o", "--output"}, "OUT.mp4", "the file to write (required)", &T::output));
    table.push_back(Valued<T>({"--key"}, "HEX32",
                              "the AES-128 key, 32 hex digits. Other users of this\n"
                              "machine can see a command line: prefer --key-file or\n"
                              "the SUTURA_KEY environment variable",
                              &T::key_hex));
    table.push_back(Valued<T>({"--key-file"}, "FILE", "read the key (32 hex digits) from FILE", &T::key_file));
    table.push_back(Repeated<T>({"--box"}, "TYPE=FILE",
                                "append a box of four-character TYPE holding FILE's\n"
                                "bytes at the end of the file (repeatable)",
                                &T::box_specs));
    table.push_back(Valued<T>({"--log"}, "FILE", "write the log to FILE", &T::log_file));
    table.push_back(Flag<T>({"-v", "--verbose"}, "verbose log (every trace line; to stderr without --log)", &T::verbose));
    table.push_back(Flag<T>({"-q", "--quiet"}, "no progress and no summary", &T::quiet));
    table.push_back(Flag<T>({"--overwrite"}, "replace OUT.mp4 if it exists", &T::overwrite));
}

// The key of --key HEX32, else of --key-file FILE, else of $SUTURA_KEY;
// empty when none is given. kExitOk, or the exit status after the message
// ("sutura COMMAND: ...") is printed.
int LoadKey(const char* command, const std::string& key_hex, const std::string& key_file,
            std::vector<uint8_t>& key);

// The boxes of the --box specifications; kExitOk or the exit status after
// the message.
int LoadBoxes(const char* command, const std::vector<std::string>& specs, std::vector<Box>& boxes);

// Whether a file the command reads or writes besides its output (`what`:
// "input", "log file") is the file the output is written under until it is
// complete (OUT.tmp), which the export would empty and, when it fails,
// delete; with orOutput, also whether it is the output itself. kExitOk, or
// the exit status after the message.
int CheckNotOutput(const char* command, const char* what, const std::string& path, const std::string& output,
                   bool orOutput);

// The log's destination: --log FILE (appended to; neither the output nor
// its ".tmp"), else stderr with -v, else none. kExitOk or the exit status
// after the message; a file opened here is the caller's to close (CloseLog).
int OpenLog(const char* command, const std::string& log_file, bool verbose, const std::string& output,
            std::FILE*& log);
// Closes a log OpenLog opened (stderr and none stay as they are).
void CloseLog(std::FILE* log);

// ---------------------------------------------------------------- stopping

// From this call on, an interrupt (Ctrl-C), a termination request or a
// hang-up no longer ends the process: it cancels the export through the
// common library (ZDCommon_CancelAll), which then fails as cancelled. A
// second one ends the process at once.
void CancelOnStopRequest();
// 0 while no stop was requested; else the exit status to end with: 130
// for an interrupt, 143 for a termination request, 129 for a hang-up.
int StopStatus();
// From this call on, an interrupt while the engine records a live playlist
// ends the recording instead (ZDPlayer_EndLiveRecordings): the export
// finishes its file with what it has. Other stop requests cancel as ever.
void EndLiveRecordingOnInterrupt();
// Whether an interrupt ended a live recording.
bool LiveRecordingEnded();

// ---------------------------------------------------------------- system errors

// The system's words for an error code, in lower case ("no space left on
// device" for ENOSPC).
std::string SystemErrorWords(int code);
// Why `path` could not be created or opened for writing: "the folder F
// does not exist" when the system says no such file, else "cannot create
// the output file PATH: WORDS".
std::string CreateFailure(const std::string& path, int code);
// The system error a library log line names ("... sys error[28] ..."), or 0.
int SystemErrorIn(const std::string& line);

// ---------------------------------------------------------------- the output's ".tmp" file

// The name an export writes its output under until it is complete
// (OUT.tmp), held under an exclusive lock from before the library empties
// it to the end of the export, so that a second export to the same output
// fails at once instead of writing into the first one's file.
class PartialOutput {
public:
    explicit PartialOutput(const std::string& output) : m_output(output), m_path(output + ".tmp") {}
    PartialOutput(const PartialOutput&) = delete;
    PartialOutput& operator=(const PartialOutput&) = delete;

    // Takes the lock, making an empty OUT.tmp when there is none. kExitOk,
    // or kExitFailure after the message ("sutura COMMAND: another export is
    // writing OUT", or why the file cannot be made).
    int Lock(const char* command);
    const std::string& Path() const { return m_path; }
    // After a failure: removes OUT.tmp, when it is still the file locked
    // here (not one another export made since), unless `keep`.
    void Discard(bool keep);

private:
    std::string m_output;
    std::string m_path;
    platform::ExclusiveFile m_file;
};

// The host's log: every line to the log file (or, with -v, to stderr), the
// first failure line kept for the error message, and every line shown to
// an observer if one is set.
class CliLogSink final : public ZDCommon::ILogSink {
public:
    // Called with each line's level and the message part of its text.
    typedef std::function<void(int level, const std::string& message)> Observer;

    CliLogSink(std::FILE* file, int lowest_level) : m_file(file), m_lowestLevel(lowest_level) {}

    HRESULT QueryInterface(REFIID iid, void** ppv) override;
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override;
    HRESULT WriteLine(int level, const char* line) override;

    // The message part of the first failure line ("... function: message").
    std::string FirstFailure();
    // The system error the first failure line naming one gives, or 0.
    int FirstSystemError();
    void SetObserver(Observer observer);

    // The text of a log line after its time, level, tags, place and
    // function, without the line break.
    static std::string Message(const std::string& line);

private:
    ~CliLogSink() = default;
    std::atomic<ULONG> m_refs{1};
    std::mutex m_mutex;
    std::FILE* m_file;
    int m_lowestLevel;
    std::string m_firstFailure;
    int m_firstSystemError = 0;
    Observer m_observer;
};

// The host context: offers the log sink, nothing else.
class CliHost final : public IHostContext {
public:
    explicit CliHost(CliLogSink* sink) : m_sink(sink) {}
    HRESULT QueryInterface(REFIID iid, void** ppv) override;
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    HRESULT Reserved8() override { return E_NOTIMPL; }
    HRESULT Reserved9() override { return E_NOTIMPL; }
    HRESULT Reserved10() override { return E_NOTIMPL; }
    HRESULT Reserved11() override { return E_NOTIMPL; }
    HRESULT Reserved12() override { return E_NOTIMPL; }
    HRESULT Reserved13() override { return E_NOTIMPL; }
    HRESULT Reserved14() override { return E_NOTIMPL; }
    HRESULT QueryService(REFGUID service, REFIID iid, void** ppv) override;

private:
    CliLogSink* m_sink;
};

std::string Megabytes(uint64_t bytes);
// Minutes and seconds, "m:ss".
std::string Clock(double seconds);
// " (code N)".
std::string CodeSuffix(int32_t result);

// A progress line on stderr: a bar redrawn in place on a terminal, plain
// lines otherwise. Safe to call from any thread.
class ProgressLine {
public:
    explicit ProgressLine(bool terminal) : m_terminal(terminal) {}
    // fraction in [0, 1]; text follows the bar (or, off a terminal, the
    // percentage).
    void Draw(double fraction, const std::string& text);
    // Ends a bar drawn in place with a line break.
    void Finish();
    // A line of its own (a warning), below a bar drawn in place.
    void Note(const std::string& line);
    bool Terminal() const { return m_terminal; }

private:
    std::mutex m_mutex;
    bool m_terminal;
    bool m_drawn = false;
};

}  // namespace cli

#endif
