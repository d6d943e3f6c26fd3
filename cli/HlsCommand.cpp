// `sutura hls URL -o OUT.mp4 ...` and `sutura remux IN.ts -o OUT.mp4 ...`:
// the HLS export through the library's entry points, as any host runs it,
// with the player engine's settings and progress.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "cli/Commands.h"
#include "cli/HostSupport.h"
#include "host/ZDCommon.h"
#include "host/ZDPlayerSettings.h"
#include "platform/Console.h"
#include "platform/CodePage.h"
#include "sutura/Sutura.h"
#include "sutura/SuturaResults.h"

namespace cli {

namespace {

// Carries out the hls and remux commands with one shared Run, steered by a flag through the few
// steps that differ. Options are parsed into strings, key and boxes are loaded and paths checked;
// only then are engine settings applied, the log opened and the .tmp file locked. The exporter
// object takes key and boxes before the one call that runs the export. Progress and log lines come
// back during that call through callbacks that point at locals of Run, so they are detached before
// Run returns.
const char kHlsUsage[] =
    "usage: sutura hls URL -o OUT.mp4 [options]\n"
    "\n"
    "Reads the HLS stream at URL (http://, https://, file:// or a path to a\n"
    "playlist) segment by segment and writes one MP4 file. With a key the video\n"
    "is encrypted (AES-128-CTR, OMA DCF 'encv' entries); audio stays clear.\n"
    "The file is written as OUT.mp4.tmp and renamed when it is complete.\n"
    "\n";

const char kRemuxUsage[] =
    "usage: sutura remux IN.ts -o OUT.mp4 [options]\n"
    "\n"
    "Turns a recorded MPEG transport stream into one MP4 file, streaming it in\n"
    "segments of about 1 MiB, cut at key frames (bounded memory). With a key\n"
    "the video is encrypted. The file is written as OUT.mp4.tmp and renamed\n"
    "when complete.\n"
    "\n";

// Values stay as the text that was typed, and an empty string means the option was not given. Run
// passes the non-empty ones to the engine, which judges them, so a number such as that of --jobs
// is not checked here. The remux table offers only --keep-partial of these fields, so the others
// keep their defaults there.
struct Options : ExportOptions {
    std::string variant;
    std::string audio_lang;
    std::string audio_name;
    std::string live_duration;
    bool video_only = false;
    bool live_edge = false;
    std::string jobs;
    std::string retries;
    std::string timeout;
    std::vector<std::string> headers;
    bool keep_partial = false;
};

// Parsing, the help text and the command's registration all read this one table, so an option
// added here reaches all three. The static array is built on the first call and lives on, which
// lets callers hold the returned reference.
const OptionTable<Options>& Table(bool remux)
{
    static const OptionTable<Options> tables[2] = {
        [] {
            OptionTable<Options> table;
            AddExportOptions(table);
            table.push_back(Valued<Options>({"--variant"}, "V",
                                            "which variant of a master playlist: best (highest\n"
                                            "bandwidth, the default), worst (lowest), N (0-based\n"
                                            "index), WIDTHxHEIGHT; best and worst pass over variants\n"
                                            "that the playlist says hold audio alone",
                                            &Options::variant));
            table.push_back(Valued<Options>({"--audio-lang"}, "LANG",
                                            "the audio rendition of that LANGUAGE (e.g. fr) instead\n"
                                            "of the variant's default; it replaces audio that the\n"
                                            "variant's own segments carry",
                                            &Options::audio_lang));
            table.push_back(Valued<Options>({"--audio"}, "NAME", "the same, by the rendition's NAME",
                                            &Options::audio_name));
            table.push_back(Flag<Options>({"--video-only"},
                                          "the video alone: no audio is fetched or written (an\n"
                                          "export without audio fails when the playlist declares it)",
                                          &Options::video_only));
            table.push_back(Valued<Options>({"--live-duration"}, "S",
                                            "record a live playlist until S seconds of media (default:\n"
                                            "until it ends; Ctrl-C also ends it, keeping the file)",
                                            &Options::live_duration));
            table.push_back(Flag<Options>({"--live-edge"},
                                          "start a live recording at its live edge, not at the\n"
                                          "playlist's first segment",
                                          &Options::live_edge));
            table.push_back(Valued<Options>({"--jobs"}, "N", "segments fetched ahead at once (1 to 16, default 4)",
                                            &Options::jobs));
            table.push_back(Repeated<Options>({"--header"}, "'N: value'",
                                              "an extra HTTP header, e.g. a cookie (repeatable)", &Options::headers));
            table.push_back(Valued<Options>({"--retries"}, "N",
                                            "how often a failed request is tried again (0 to 20,\n"
                                            "default 5), waiting 0.5 s, 1 s, 2 s ... up to 10 s",
                                            &Options::retries));
            table.push_back(Valued<Options>({"--timeout"}, "SECONDS",
                                            "a transfer under 4096 bytes a second for this long has\n"
                                            "stalled and is tried again (1 to 3600, default 25)",
                                            &Options::timeout));
            table.push_back(
                Flag<Options>({"--keep-partial"}, "keep OUT.mp4.tmp when the export fails", &Options::keep_partial));
            table.push_back(HelpOption<Options>());
            return table;
        }(),
        [] {
            OptionTable<Options> table;
            AddExportOptions(table);
            table.push_back(
                Flag<Options>({"--keep-partial"}, "keep OUT.mp4.tmp when the export fails", &Options::keep_partial));
            table.push_back(HelpOption<Options>());
            return table;
        }(),
    };
    return tables[remux ? 1 : 0];
}

// Returns true, or sets error to a sentence that Run prints after the command's name. The input
// may already be set when a later check fails, so use it on true alone.
bool ParseOptions(const std::vector<std::string>& args, bool remux, Options& options, std::string& input,
                  std::string& error)
{
    std::vector<std::string> positional;
    if (!ParseArguments(args, Table(remux), options, positional, error)) return false;
    if (positional.size() > 1) {
        error = "more than one input given";
        return false;
    }
    if (positional.empty()) {
        error = remux ? "no input file given" : "no URL given";
        return false;
    }
    input = positional[0];
    if (options.output.empty()) {
        error = "no output file given (-o OUT.mp4)";
        return false;
    }
    if (options.video_only && (!options.audio_lang.empty() || !options.audio_name.empty())) {
        error = "--video-only takes no audio: --audio-lang and --audio do not go with it";
        return false;
    }
    if (!options.audio_lang.empty() && !options.audio_name.empty()) {
        error = "--audio-lang and --audio both choose the audio: give one";
        return false;
    }
    return true;
}

// Progress on stderr, from the engine's own count of what it delivered: a
// bar redrawn in place on a terminal, a line per segment otherwise.
class Progress {
public:
    explicit Progress(bool terminal) : m_line(terminal), m_start(std::chrono::steady_clock::now()) {}

    static void Callback(const ZDPlayer_Progress* progress, void* context)
    {
        if (progress != nullptr && context != nullptr) static_cast<Progress*>(context)->Show(*progress);
    }

    void Finish() { m_line.Finish(); }
    void Warn(const std::string& line) { m_line.Note(line); }

private:
    void Show(const ZDPlayer_Progress& p)
    {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
        const double speed = elapsed > 0 ? static_cast<double>(p.bytesDownloaded) / elapsed : 0;
        // Units decide the fraction when their total is known; otherwise segments do, and with
        // neither total it stays 0. The casts to double come before the divisions, so 3 of 12
        // segments gives 0.25 and not 0.
        const double fraction = p.totalUnits > 0 ? static_cast<double>(p.unitsDelivered) / p.totalUnits
                                : p.segmentCount > 0 ? static_cast<double>(p.segmentsDelivered) / p.segmentCount
                                                     : 0;
        // Assumes the rest goes at the average pace so far: 30 s for a fraction of 0.25 leaves 30
        // * 0.75 / 0.25 = 90 s, shown as 1:30. At fraction 0 there is nothing to reckon from, so 0
        // is shown. A fraction above 1 would make this negative, which Clock turns into 0.
        const double left = fraction > 0 ? elapsed * (1 - fraction) / fraction : 0;
        char line[160];
        std::snprintf(line, sizeof(line), "segment %u/%u  %s  %s/s  %s left", p.segmentsDelivered,
                      p.segmentCount, Megabytes(p.bytesDelivered).c_str(),
                      Megabytes(static_cast<uint64_t>(speed)).c_str(), Clock(left).c_str());
        m_line.Draw(fraction, line);
    }

    ProgressLine m_line;
    std::chrono::steady_clock::time_point m_start;
};

// A sentence for a failed export: what the system said of a file it could
// not write, else the engine's own account when it has one, else the first
// failure the library logged, with the code.
std::string Explain(int32_t result, CliLogSink& sink, const std::string& partial)
{
    // A system error outranks the rest, because a full disk, say, is the cause and the engine's
    // failure only its result. This way out adds no code suffix.
    const int system = sink.FirstSystemError();
    if (system != 0) return SystemErrorWords(system) + " while writing " + partial;
    char engine[512] = {};
    std::string cause;
    // The engine's message counts only when the call returns exactly S_OK and wrote something;
    // otherwise the sink's first failure stands in, as later ones may merely follow from it.
    if (ZDPlayer_GetLastErrorMessage(engine, sizeof(engine)) == S_OK && engine[0] != '\0') cause = engine;
    if (cause.empty()) cause = sink.FirstFailure();
    if (result == sutura::kErrorTrackMissing) {
        // What is missing, and what to do about it.
        const bool audio = cause.find("no audio") != std::string::npos;
        return "the stream lacks a track: " + cause + (audio ? "; --video-only exports the video alone" : "") +
               CodeSuffix(result);
    }
    const char* phase = result == -19701   ? "cannot create the output file"
                        : result == -19708 ? "reading the stream failed"
                        : result == -19709 ? "writing the movie box failed"
                        : result == -19710 ? "finishing the media data failed"
                        : result == sutura::kErrorRenameOutput
                            ? "the file is complete but could not be renamed from its .tmp name"
                        : result == E_ABORT ? "cancelled"
                                            : "the export failed";
    std::string message = phase;
    if (!cause.empty()) message += ": " + cause;
    return message + CodeSuffix(result);
}

// Whether a file begins with transport stream packets (a sync byte at the
// start of each of its first three, or of all when it has fewer).
bool StartsLikeTransportStream(const std::string& path)
{
    // Room for three packets of 188 bytes, 564 in all. A file of 200 bytes is checked at offsets 0
    // and 188, one of 564 or more at 0, 188 and 376.
    std::vector<uint8_t> start(3 * 188);
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    const size_t got = std::fread(start.data(), 1, start.size(), file);
    std::fclose(file);
    // An empty file has no packet to judge; without this test the loop would not run and the file
    // would pass.
    if (got == 0) return false;
    for (size_t at = 0; at < got; at += 188) {
        if (start[at] != 0x47) return false;
    }
    return true;
}

std::string Seconds(uint64_t milliseconds)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f s", static_cast<double>(milliseconds) / 1000.0);
    return text;
}

// What the export left out, a sentence per reason.
void PrintLeftOut(const SuturaExportSummary& summary)
{
    struct Reason {
        uint32_t video;
        uint32_t audio;
        const char* why;
    };
    // Each row yields at most one line, printed when either count is above zero. With 3 untimed
    // video packets and no audio ones it reads '3 video and 0 audio packets had no time stamps and
    // were left out'.
    const Reason reasons[] = {
        {summary.videoRepeated, summary.audioRepeated, "repeated earlier time stamps"},
        {summary.videoUntimed, summary.audioUntimed, "had no time stamps"},
        {summary.videoUnreadable, summary.audioUnreadable, "could not be read"},
    };
    for (const Reason& reason : reasons) {
        if (reason.video + reason.audio == 0) continue;
        std::fprintf(stderr, "%u video and %u audio packets %s and were left out\n", reason.video, reason.audio,
                     reason.why);
    }
}

// What the playlist did not give: gaps (said in the summary) and, for a
// live playlist, segments it lost before they were fetched (a warning).
void PrintMissing(const char* name, const SuturaExportSummary& summary, bool quiet)
{
    // Gaps are announced by the playlist itself, so -q silences them. Two 6 s segments and 6 s of
    // audio read '12.0 s of video missing (2 segments), 6.0 s of the audio rendition'; the comma
    // appears only when the video part was written before it.
    if (!quiet && (summary.gapSegments > 0 || summary.audioGapMs > 0)) {
        std::string line = "the playlist marks gaps: ";
        if (summary.gapSegments > 0) {
            line += Seconds(summary.gapMs) + " of video missing (" + std::to_string(summary.gapSegments) +
                    (summary.gapSegments == 1 ? " segment)" : " segments)");
        }
        if (summary.audioGapMs > 0) {
            if (summary.gapSegments > 0) line += ", ";
            line += Seconds(summary.audioGapMs) + " of the audio rendition";
        }
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    // Lost time is printed even with -q. Video and audio are tested apart, because either can lose
    // time alone.
    if (summary.lostSegments > 0 || summary.audioLostMs > 0) {
        std::string line = std::string("sutura ") + name + ": warning: the live playlist dropped segments before "
                           "they could be fetched: ";
        if (summary.lostSegments > 0) {
            line += Seconds(summary.lostMs) + " of video missing (" + std::to_string(summary.lostSegments) +
                    (summary.lostSegments == 1 ? " segment)" : " segments)");
        }
        if (summary.audioLostMs > 0) {
            if (summary.lostSegments > 0) line += ", ";
            line += Seconds(summary.audioLostMs) + " of the audio rendition";
        }
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

// A warning (the export still succeeds) when the video lasts longer or
// shorter than the playlist says by more than one target duration.
void WarnOfMissingTime(const char* name, const SuturaExportSummary& summary)
{
    const uint64_t exported = summary.exportedMs;
    const uint64_t listed = summary.playlistMs;
    // The larger value comes first, as an unsigned subtraction below zero would wrap to a huge
    // number.
    const uint64_t difference = exported > listed ? exported - listed : listed - exported;
    // Without a target duration there is no yardstick and no warning. With a target of 6000 ms and
    // 60000 ms listed, an export of 54000 ms passes in silence, while 53999 ms is reported.
    if (summary.targetDurationMs == 0 || difference <= summary.targetDurationMs) return;
    std::fprintf(stderr, "sutura %s: warning: the video lasts %s, the %s %s\n", name, Seconds(exported).c_str(),
                 std::strcmp(name, "remux") == 0 ? "recording" : "playlist", Seconds(listed).c_str());
}

// What can be refused from the arguments and paths is refused before the log or the .tmp file is
// opened, so a mistyped command leaves the output folder as it was. Once the log is open, a way
// out has to go through CloseLog, and once the lock is held, through Discard.
int Run(const std::vector<std::string>& args, bool remux)
{
    const char* name = remux ? "remux" : "hls";
    // Help is looked for before parsing, so it works without an input or output, which
    // ParseOptions would demand. It goes to stdout, while errors and summaries go to stderr.
    if (AsksForHelp(args)) {
        std::fputs(remux ? kRemuxUsage : kHlsUsage, stdout);
        std::fputs(OptionHelp(Describe(Table(remux))).c_str(), stdout);
        return kExitOk;
    }
    Options options;
    std::string input;
    std::string error;
    if (!ParseOptions(args, remux, options, input, error)) {
        std::fprintf(stderr, "sutura %s: %s\n", name, error.c_str());
        return kExitUsage;
    }

    std::vector<uint8_t> key;
    int status = LoadKey(name, options.key_hex, options.key_file, key);
    if (status != kExitOk) return status;
    std::vector<Box> boxes;
    status = LoadBoxes(name, options.box_specs, boxes);
    if (status != kExitOk) return status;

    if (remux) {
        std::error_code failed;
        if (!std::filesystem::is_regular_file(input, failed)) {
            std::fprintf(stderr, "sutura remux: '%s' is not a file\n", input.c_str());
            return kExitFailure;
        }
        // The false lets the input be the output itself, since the new file grows under the .tmp
        // name and takes the final name at the end; the existence test below still asks for
        // --overwrite. An input that sits at the .tmp name is refused.
        const int status = CheckNotOutput(name, "input", input, options.output, false);
        if (status != kExitOk) return status;
        if (!StartsLikeTransportStream(input)) {
            std::fprintf(stderr, "sutura remux: '%s' is not an MPEG transport stream\n", input.c_str());
            return kExitFailure;
        }
        input = std::filesystem::absolute(input, failed).string();
    }
    std::error_code failed;
    if (std::filesystem::exists(options.output, failed) && !options.overwrite) {
        std::fprintf(stderr, "sutura %s: '%s' exists (--overwrite replaces it)\n", name, options.output.c_str());
        return kExitFailure;
    }

    // Engine settings.
    struct Setting {
        const char* option;
        std::string value;
    };
    std::vector<Setting> settings;
    if (!options.variant.empty()) settings.push_back({"variant", options.variant});
    if (!options.jobs.empty()) settings.push_back({"jobs", options.jobs});
    if (!options.retries.empty()) settings.push_back({"retries", options.retries});
    if (!options.timeout.empty()) settings.push_back({"timeout", options.timeout});
    if (!options.audio_lang.empty()) settings.push_back({"audio-lang", options.audio_lang});
    if (!options.audio_name.empty()) settings.push_back({"audio", options.audio_name});
    if (!options.live_duration.empty()) settings.push_back({"live-duration", options.live_duration});
    if (options.video_only) settings.push_back({"video-only", "1"});
    if (options.live_edge) settings.push_back({"live-edge", "1"});
    for (const std::string& header : options.headers) settings.push_back({"header", header});
    for (const Setting& setting : settings) {
        if (FAILED(ZDPlayer_SetOption(setting.option, setting.value.c_str()))) {
            std::fprintf(stderr, "sutura %s: bad --%s value '%s'\n", name, setting.option, setting.value.c_str());
            return kExitUsage;
        }
    }

    // The log.
    std::FILE* log = nullptr;
    status = OpenLog(name, options.log_file, options.verbose, options.output, log);
    if (status != kExitOk) return status;
    // From here on the output's ".tmp" file is this export's, and a stop
    // request cancels the export (an interrupt ends a live recording).
    if (!remux) EndLiveRecordingOnInterrupt();
    // The live flag above is set before the watcher starts, so that even an interrupt arriving at
    // once finds it. The watcher in turn starts before the .tmp file is opened.
    CancelOnStopRequest();
    PartialOutput partial(options.output);
    status = partial.Lock(name);
    if (status != kExitOk) {
        CloseLog(log);
        return status;
    }
    // The sink counts references and deletes itself at zero, so Run gives up its own with Release
    // at the end. The level filters only what is written to the log; failures are recorded for
    // Explain regardless.
    CliLogSink* sink = new CliLogSink(log, options.verbose ? ZDCommon::kLogTrace : ZDCommon::kLogWarning);
    ZDCommon::ILogger* engine_logger = nullptr;
    if (SUCCEEDED(ZDCommon_CreateLoggerFromSink(sink, &engine_logger)) && engine_logger != nullptr) {
        ZDPlayer_SetLogger(engine_logger);
        engine_logger->Release();
    }
    CliHost host(sink);

    Progress progress(_isatty(_fileno(stderr)) != 0);
    // With -q no bar is drawn, but the progress object is still needed: engine warnings are
    // printed through it so that they do not land inside a bar.
    if (!options.quiet) ZDPlayer_SetProgressCallback(&Progress::Callback, &progress);
    // What the engine warns of (a segment that holds less than it should)
    // is for the user to see, -q or not.
    const std::string engine_tag = "[zdplayer] ";
    // The observer holds progress, name and engine_tag by reference, so it has to be removed
    // before they go out of scope. rfind with position 0 tests for a prefix: '[zdplayer] segment 7
    // is short' is printed by hls as 'sutura hls: warning: segment 7 is short'.
    sink->SetObserver([&](int level, const std::string& message) {
        if (level == ZDCommon::kLogWarning && message.rfind(engine_tag, 0) == 0) {
            progress.Warn(std::string("sutura ") + name + ": warning: " + message.substr(engine_tag.size()));
        }
    });

    const auto start = std::chrono::steady_clock::now();
    IExportEncryptedVideo* exporter = nullptr;
    int32_t result = WFT_CreateObject_EncryptedVideo(&exporter, &host);
    // Each step runs only while result is 0, so the first failing code survives to the
    // explanation. The key and the boxes have to be in place before AddM3U8UrlAndExport, which
    // does the whole export before it returns; it serves a remux input as well as a playlist.
    if (result == 0 && exporter != nullptr) {
        if (!key.empty()) result = exporter->SetKey(key.data(), static_cast<uint32_t>(key.size()));
        for (size_t i = 0; result == 0 && i < boxes.size(); ++i) {
            result = exporter->AddBox(boxes[i].type, boxes[i].data.data(), static_cast<uint32_t>(boxes[i].data.size()));
        }
        if (result == 0) result = exporter->AddM3U8UrlAndExport(platform::Utf8ToWide(input).c_str(),
                                                                 platform::Utf8ToWide(options.output).c_str());
    }
    // Overwrites the key bytes but leaves the vector's length, which the summary below still uses
    // to say 'encrypted' or 'clear'.
    std::fill(key.begin(), key.end(), 0);
    progress.Finish();
    ZDPlayer_SetProgressCallback(nullptr, nullptr);
    SuturaExportSummary summary = {};
    // The struct's size is filled in before the call that fills the rest. If the export or that
    // call fails, summarized is false and the reports drawn from it are skipped.
    summary.size = sizeof(summary);
    const bool summarized = result == 0 && exporter != nullptr && exporter->GetExportSummary(&summary) == 0;
    // Has to come before the sink is released below, since Explain reads the recorded failures
    // from it.
    const std::string explanation = result == 0 ? std::string() : Explain(result, *sink, partial.Path());
    if (exporter != nullptr) WFT_DestroyObject_EncryptedVideo(exporter);
    sink->SetObserver(nullptr);
    ZDPlayer_SetLogger(nullptr);
    sink->Release();
    CloseLog(log);

    // After a rename failure the .tmp file is the complete export, so it is kept even without
    // --keep-partial.
    if (result != 0) {
        // The library keeps what it wrote under the ".tmp" name; a failed
        // export leaves nothing unless that is asked for.
        partial.Discard(options.keep_partial || result == sutura::kErrorRenameOutput);
        // A stop request explains the failure better than its code does, so it wins: the
        // explanation is dropped and the status stored by the stop handler becomes the exit
        // status, 130 for an interrupt.
        if (StopStatus() != 0) {
            std::fprintf(stderr, "sutura %s: cancelled\n", name);
            return StopStatus();
        }
        std::fprintf(stderr, "sutura %s: %s\n", name, explanation.c_str());
        return kExitFailure;
    }
    // The export has its final name by now, so nothing is to be removed; the call closes the file
    // and with it ends the lock.
    partial.Discard(true);
    if (!options.quiet) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::error_code size_failed;
        const uintmax_t size = std::filesystem::file_size(options.output, size_failed);
        std::string lasting;
        if (summarized) lasting = ", " + Seconds(summary.exportedMs);
        std::fprintf(stderr, "wrote %s (%s, video %s%s) in %.1f s\n", options.output.c_str(),
                     Megabytes(size_failed ? 0 : size).c_str(), key.empty() ? "clear" : "encrypted",
                     lasting.c_str(), seconds);
        if (summarized) PrintLeftOut(summary);
        if (LiveRecordingEnded()) std::fprintf(stderr, "the live recording was ended by an interrupt\n");
    }
    if (summarized) PrintMissing(name, summary, options.quiet);
    if (summarized) WarnOfMissingTime(name, summary);
    return kExitOk;
}

int RunHls(const std::vector<std::string>& args)
{
    return Run(args, false);
}

int RunRemux(const std::vector<std::string>& args)
{
    return Run(args, true);
}

}  // namespace

const Command& HlsCommand()
{
    static const Command command = {"hls", "export an HLS stream (URL or playlist) to one MP4", RunHls,
                                    [] { return Describe(Table(false)); }};
    return command;
}

const Command& RemuxCommand()
{
    static const Command command = {"remux", "turn a recorded MPEG-TS file into one MP4", RunRemux,
                                    [] { return Describe(Table(true)); }};
    return command;
}

}  // namespace cli
