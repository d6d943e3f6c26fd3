// `sutura merge PIECE... -o OUT.mp4 ...`: the merge export through the
// library's entry points, as any host runs it: each piece is added as a
// byte stream over its file, then the merged movie is written to OUT.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "cli/Commands.h"
#include "cli/FileWeftStream.h"
#include "cli/HostSupport.h"
#include "host/ZDCommon.h"
#include "platform/CodePage.h"
#include "platform/Console.h"
#include "sutura/Sutura.h"
#include "sutura/SuturaResults.h"

namespace cli {

namespace {

namespace fs = std::filesystem;

// Joins media files into one MP4 by driving the library's exporter object. RunMerge checks
// everything that can be checked first (arguments, key, boxes, pieces, log), then locks the ".tmp"
// output, adds the pieces in order and exports. While the library works, its log lines pass
// through CliLogSink to LibraryReport, and its progress calls go to Progress. When a call fails,
// ExplainPiece or ExplainExport combines the result code with what LibraryReport picked out of the
// log into one message. Teardown has a fixed order: the exporter goes before the log, the partial
// output and the streams it reads.
const char kMergeUsage[] =
    "usage: sutura merge PIECE... -o OUT.mp4 [options]\n"
    "\n"
    "Joins the pieces of one programme (MP4 or MPEG-TS files, in play order)\n"
    "into one MP4 file. Every piece must have the tracks of the first one: the\n"
    "same count, order, codecs, timescales and picture size. The media are\n"
    "copied, never re-encoded. With a key the video is encrypted (AES-128-CTR,\n"
    "OMA DCF 'encv' entries); audio stays clear. The file is written as\n"
    "OUT.mp4.tmp and renamed when it is complete.\n"
    "\n";

// A piece the exporter could not open as a stream at all.
constexpr int32_t kOpenFailed = sutura::ZDE_SPLIT_OPEN_STREAM - sutura::kMediaResultOffset;
// A piece whose movie describes more media than it holds.
constexpr int32_t kCutShort = -22 - sutura::kMediaResultOffset;

// Deriving from ExportOptions lets AddExportOptions bind the shared options to members of this
// type; the pieces are the positional arguments.
struct Options : ExportOptions {
    std::vector<std::string> pieces;
};

const OptionTable<Options>& Table()
{
    // The lambda runs once, on first use, because the shared options have to be pushed into the
    // table before it becomes const.
    static const OptionTable<Options> table = [] {
        OptionTable<Options> table;
        AddExportOptions(table);
        table.push_back(HelpOption<Options>());
        return table;
    }();
    return table;
}

// The positional arguments go straight into pieces in the order given, which is the order they are
// joined in. Returns false with the reason in `error` when no piece or no output is named; whether
// the files exist is not looked at here.
bool ParseOptions(const std::vector<std::string>& args, Options& options, std::string& error)
{
    if (!ParseArguments(args, Table(), options, options.pieces, error)) return false;
    if (options.pieces.empty()) {
        error = "no pieces given";
        return false;
    }
    if (options.output.empty()) {
        error = "no output file given (-o OUT.mp4)";
        return false;
    }
    return true;
}

// What the library logs while a piece is added or the export runs: the
// line naming how a piece differs from the first, whether the output
// could not be created, and the first failure.
class LibraryReport {
public:
    // Must be called before each library call whose failure is to be explained. Otherwise a line
    // kept from an earlier piece would be given as the cause for a later one.
    void Reset()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_mismatch.clear();
        m_failure.clear();
        m_createFailed = false;
        m_systemError = 0;
        m_tempFolder.clear();
        m_tempFolderError = 0;
    }
    // Sorts one log message by its text. The first branch that matches takes it, and only a line
    // that matches none can become the general failure. The first failure is kept, since later
    // ones tend to follow from it, while a later mismatch replaces an earlier one. The wording
    // tested here has to stay equal to what the library logs.
    void Observe(int level, const std::string& message)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        static const std::string kNoTempFile = "-->no temporary file in ";
        if (message.rfind("-->", 0) == 0 && message.size() > 12 &&
            message.compare(message.size() - 9, 9, " is wrong") == 0) {
            // The 12 is the 3 characters of "-->" plus the 9 of " is wrong". From "-->track 1:
            // codec is wrong", 26 characters long, the 14 after the arrow remain: "track 1:
            // codec". The size test above makes sure that something is left.
            m_mismatch = message.substr(3, message.size() - 12);
        } else if (message == "-->create output file failed") {
            m_createFailed = true;
        } else if (message.rfind(kNoTempFile, 0) == 0) {
            // "-->no temporary file in FOLDER, sys error[N]: ..."
            const size_t comma = message.rfind(", sys error[");
            // Cuts out the folder between the fixed start and the error marker: "-->no temporary
            // file in /tmp, sys error[28]: ..." gives "/tmp" and 28. Searching from the end allows
            // a folder name that contains the marker's text itself.
            if (comma != std::string::npos) {
                m_tempFolder = message.substr(kNoTempFile.size(), comma - kNoTempFile.size());
                m_tempFolderError = SystemErrorIn(message);
            }
        } else if (level >= ZDCommon::kLogFailure && m_failure.empty() && message != "MP4  AddStream") {
            // The excluded message names no cause; keeping it would block the slot for a more
            // useful line that comes later.
            m_failure = message;
        }
        // Stands outside the chain above, so a line that was already sorted, such as one about the
        // temporary folder, can supply the system error as well.
        if (level >= ZDCommon::kLogFailure && m_systemError == 0) m_systemError = SystemErrorIn(message);
    }
    // The system error the first failure names, or 0.
    int SystemError()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_systemError;
    }
    // Why no temporary file could be made for a transport-stream piece;
    // empty when one could.
    std::string TempFolderProblem()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_tempFolder.empty()) return std::string();
        // A missing folder gets its own wording, because the system's words for ENOENT would not
        // tell that the folder, and not the piece, is absent.
        if (m_tempFolderError == ENOENT) return "the temporary folder " + m_tempFolder + " does not exist (TMPDIR)";
        return "no temporary file can be made in " + m_tempFolder + " (TMPDIR): " + SystemErrorWords(m_tempFolderError);
    }
    bool CreateFailed()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_createFailed;
    }
    // "track count", "timescale" or "track N: what"; empty when none.
    std::string Mismatch()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_mismatch;
    }
    std::string Failure()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_failure;
    }

private:
    std::mutex m_mutex;
    std::string m_mismatch;
    std::string m_failure;
    bool m_createFailed = false;
    int m_systemError = 0;
    std::string m_tempFolder;
    int m_tempFolderError = 0;
};

// "track 1's codec differs" for "track 1: codec".
std::string DescribeMismatch(const std::string& what)
{
    // The two names without a track number are handled first. "track 1: codec" is then split at
    // the colon into "track 1" and "codec"; text of another shape is passed on unchanged, so an
    // unfamiliar line still gives a readable message.
    if (what == "track count") return "the track count differs";
    if (what == "timescale") return "the movie timescale differs";
    const size_t colon = what.find(": ");
    if (what.rfind("track ", 0) == 0 && colon != std::string::npos)
        return what.substr(0, colon) + "'s " + what.substr(colon + 2) + " differs";
    return what + " differs";
}

// Turns a failed AddStream into a message, from the most specific cause to the least. The order
// matters where causes overlap: several of them share one result code, and the log decides between
// them. Only the general messages at the end carry the code, as the others already say what to do.
std::string ExplainPiece(const std::string& piece, int32_t result, LibraryReport& report)
{
    if (result == sutura::kPieceNotSupported || result == kOpenFailed)
        return piece + " is not an MP4 or MPEG-TS file";
    // Asked before the system error, since one log line can set both, and this answer also names
    // the folder and TMPDIR.
    const std::string tempFolder = report.TempFolderProblem();
    if (!tempFolder.empty()) return "cannot remux " + piece + ": " + tempFolder;
    if (result == kCutShort) return piece + " is cut short: its movie describes media past its end";
    const int system = report.SystemError();
    if (system != 0) return "cannot remux " + piece + ": " + SystemErrorWords(system);
    const std::string mismatch = report.Mismatch();
    // An invalid-argument result alone does not say what was wrong. With a logged mismatch the
    // piece differs from the first one; without it the message below says that the piece holds no
    // movie.
    if (result == sutura::kErrorInvalidArgument && !mismatch.empty())
        return piece + " does not match the first piece: " + DescribeMismatch(mismatch);
    std::string message = result == sutura::kErrorInvalidArgument ? piece + " holds no movie to merge"
                                                                  : "cannot read " + piece;
    const std::string cause = report.Failure();
    if (!cause.empty()) message += ": " + cause;
    return message + CodeSuffix(result);
}

// Does for Export what ExplainPiece does for AddStream. Failure to create the file comes first,
// then a system error such as a full disk, and only then the phase named by the result code. The
// messages speak of the ".tmp" name, because that is the file being written.
std::string ExplainExport(const std::string& output, int32_t result, LibraryReport& report)
{
    if (report.CreateFailed()) return "cannot create the output file " + output + ".tmp" + CodeSuffix(result);
    const int system = report.SystemError();
    if (system != 0) return SystemErrorWords(system) + " while writing " + output + ".tmp";
    const char* phase = result == sutura::kErrorWriteMergedStream  ? "writing the merged movie failed"
                        : result == sutura::kErrorWriteExtraBoxes ? "writing the extra boxes failed"
                        : result == sutura::kErrorRenameOutput
                            ? "the file is complete but could not be renamed from its .tmp name"
                            : "the merge failed";
    std::string message = phase;
    const std::string cause = report.Failure();
    if (!cause.empty()) message += ": " + cause;
    return message + CodeSuffix(result);
}

// The exporter's progress as a bar: bytes written when copying, the
// encrypting processor's steps when encrypting.
class Progress final : public IExportProgressListener {
public:
    Progress(bool terminal, bool encrypting)
        : m_line(terminal), m_encrypting(encrypting), m_start(std::chrono::steady_clock::now())
    {
    }

    // Called by the exporter with the amount done so far. Most calls return early, so the text is
    // built only when the displayed step changes.
    int32_t OnExportProgress(uint64_t done, uint64_t total) override
    {
        // Without a total there is no fraction to show, and the division below would have a zero
        // divisor.
        if (total == 0) return 0;
        const double fraction = std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
        // Redraw a bar at each new percent, print a line at each tenth.
        const int step = static_cast<int>(fraction * (m_line.Terminal() ? 100 : 10));
        if (step == m_lastStep) return 0;
        m_lastStep = step;
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
        // Assumes that the rest goes at the average pace so far: 10 seconds spent at a fraction of
        // 0.25 give 10 * 0.75 / 0.25 = 30 seconds left.
        const double left = fraction > 0 ? elapsed * (1 - fraction) / fraction : 0;
        std::string text;
        if (m_encrypting) {
            // When encrypting, done and total count steps and not bytes, so no sizes or speed are
            // shown.
            text = "encrypting  " + Clock(left) + " left";
        } else {
            const double speed = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
            text = Megabytes(done) + " of " + Megabytes(total) + "  " + Megabytes(static_cast<uint64_t>(speed)) +
                   "/s  " + Clock(left) + " left";
        }
        m_line.Draw(fraction, text);
        return 0;
    }
    void Finish() { m_line.Finish(); }

private:
    ProgressLine m_line;
    bool m_encrypting;
    int m_lastStep = -1;
    std::chrono::steady_clock::time_point m_start;
};

// Runs the whole merge and returns the exit status. Up to the lock a failure simply returns; after
// it, failures are collected in result and explanation, so that the teardown below runs on each
// path.
int RunMerge(const std::vector<std::string>& args)
{
    const char* name = "merge";
    if (AsksForHelp(args)) {
        std::fputs(kMergeUsage, stdout);
        std::fputs(OptionHelp(Describe(Table())).c_str(), stdout);
        return kExitOk;
    }
    Options options;
    std::string error;
    if (!ParseOptions(args, options, error)) {
        std::fprintf(stderr, "sutura merge: %s\n", error.c_str());
        return kExitUsage;
    }
    std::vector<uint8_t> key;
    int status = LoadKey(name, options.key_hex, options.key_file, key);
    if (status != kExitOk) return status;
    std::vector<Box> boxes;
    status = LoadBoxes(name, options.box_specs, boxes);
    if (status != kExitOk) return status;

    std::error_code failed;
    // Checked before the pieces are opened and the export starts, so a forgotten --overwrite costs
    // no time.
    if (fs::exists(options.output, failed) && !options.overwrite) {
        std::fprintf(stderr, "sutura merge: '%s' exists (--overwrite replaces it)\n", options.output.c_str());
        return kExitFailure;
    }
    // The pieces are read until the end of the export; they stay open
    // until the exporter is gone.
    std::vector<std::unique_ptr<FileWeftStream>> pieces;
    for (const std::string& piece : options.pieces) {
        std::unique_ptr<FileWeftStream> stream = FileWeftStream::Open(piece, error);
        if (!stream) {
            std::fprintf(stderr, "sutura merge: '%s': %s\n", piece.c_str(), error.c_str());
            return kExitFailure;
        }
        // Passing true also refuses the output itself as an input. Even --overwrite does not allow
        // that, as the piece is still being read while the output is made.
        status = CheckNotOutput(name, "input", piece, options.output, true);
        if (status != kExitOk) return status;
        pieces.push_back(std::move(stream));
    }

    std::FILE* log = nullptr;
    status = OpenLog(name, options.log_file, options.verbose, options.output, log);
    if (status != kExitOk) return status;
    // From here on the output's ".tmp" file is this export's, and a stop
    // request cancels the merge.
    CancelOnStopRequest();
    PartialOutput partial(options.output);
    status = partial.Lock(name);
    if (status != kExitOk) {
        // The log is already open here, so this early return has to close it; the returns before
        // it have no log to close.
        CloseLog(log);
        return status;
    }
    // The sink starts with one reference, which belongs to this function and is given back by
    // Release below. Its destructor is private, so it cannot be a local variable. Without -v the
    // lowest level is the warning level.
    CliLogSink* sink = new CliLogSink(log, options.verbose ? ZDCommon::kLogTrace : ZDCommon::kLogWarning);
    LibraryReport report;
    sink->SetObserver([&report](int level, const std::string& message) { report.Observe(level, message); });
    CliHost host(sink);
    // Asks whether stderr, not stdout, is a terminal, because the progress line is written there.
    Progress progress(_isatty(_fileno(stderr)) != 0, !key.empty());

    const auto start = std::chrono::steady_clock::now();
    IExportEncryptedVideo* exporter = nullptr;
    std::string explanation;
    int32_t result = WFT_CreateObject_EncryptedVideo(&exporter, &host);
    if (result != 0 || exporter == nullptr) {
        explanation = "cannot create the exporter" + CodeSuffix(result);
        // A null exporter with a result of 0 must still count as a failure; otherwise the code
        // below would report a finished file.
        if (result == 0) result = sutura::kErrorFailure;
    } else {
        // With no key SetKey is not called at all, and the video stays clear. The steps that
        // follow run only while result is 0, so the first failure skips the rest and keeps its
        // code.
        if (!key.empty()) result = exporter->SetKey(key.data(), static_cast<uint32_t>(key.size()));
        for (size_t i = 0; result == 0 && i < boxes.size(); ++i) {
            result = exporter->AddBox(boxes[i].type, boxes[i].data.data(), static_cast<uint32_t>(boxes[i].data.size()));
        }
        if (result != 0) explanation = "the exporter refused the key or a box" + CodeSuffix(result);
        if (result == 0 && !options.quiet) result = exporter->SetProgressListener(&progress);
        for (size_t i = 0; result == 0 && i < pieces.size(); ++i) {
            // Clears the report for each piece, so ExplainPiece sees only the lines logged while
            // this one was added.
            report.Reset();
            result = exporter->AddStream(pieces[i].get());
            if (result != 0) explanation = ExplainPiece(options.pieces[i], result, report);
        }
        if (result == 0) {
            report.Reset();
            // The converted name is a temporary that lives to the end of this statement, and so
            // for the whole export.
            result = exporter->Export(platform::Utf8ToWide(options.output).c_str());
            if (result != 0) explanation = ExplainExport(options.output, result, report);
        }
    }
    // Overwrites the bytes but keeps the vector's length, since the summary below still asks
    // key.empty() to tell clear from encrypted.
    std::fill(key.begin(), key.end(), 0);
    // Ends the bar before any message is printed, so that the message starts on a line of its own.
    progress.Finish();
    if (exporter != nullptr) WFT_DestroyObject_EncryptedVideo(exporter);
    // The observer refers to the local report. It is taken off before the sink is released, so a
    // sink that lived on could not call into it.
    sink->SetObserver(nullptr);
    sink->Release();
    CloseLog(log);

    if (result != 0) {
        // The exporter is gone, and with it the temporary pieces; what is
        // left of the output goes too (the complete file kept when only
        // its rename failed).
        partial.Discard(result == sutura::kErrorRenameOutput);
        // A cancelled export fails with some result code, whose explanation would mislead, so a
        // stop request is asked about first. It is asked only after a failure: a merge that
        // finished in spite of a late request is reported as done.
        if (StopStatus() != 0) {
            std::fprintf(stderr, "sutura merge: cancelled\n");
            return StopStatus();
        }
        std::fprintf(stderr, "sutura merge: %s\n", explanation.c_str());
        return kExitFailure;
    }
    // Keeping is requested here because the merge succeeded, so nothing may be removed.
    partial.Discard(true);
    if (!options.quiet) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::error_code size_failed;
        // If the size cannot be read, the summary shows 0 instead of failing, as the file itself
        // has been written.
        const uintmax_t size = fs::file_size(options.output, size_failed);
        std::fprintf(stderr, "wrote %s (%s, %zu pieces, video %s) in %.1f s\n", options.output.c_str(),
                     Megabytes(size_failed ? 0 : size).c_str(), pieces.size(), key.empty() ? "clear" : "encrypted",
                     seconds);
    }
    return kExitOk;
}

}  // namespace

// The command table's entry for this command; it is built on the first call, and callers share the
// same object.
const Command& MergeCommand()
{
    static const Command command = {"merge", "join MP4 or MPEG-TS pieces of one programme into one MP4", RunMerge,
                                    [] { return Describe(Table()); }};
    return command;
}

}  // namespace cli
