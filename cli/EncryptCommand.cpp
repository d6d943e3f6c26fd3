// `sutura encrypt` and `sutura decrypt`: an MP4 into the OMA DCF (PDCF)
// form and back, through the MP4 layer's processors.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ap4/atoms/Ap4MovieAtoms.h"
#include "ap4/atoms/Ap4SampleEntries.h"
#include "ap4/file/Ap4File.h"
#include "ap4/file/Ap4Movie.h"
#include "ap4/file/Ap4Track.h"
#include "ap4/processor/Ap4OmaDcfProcessors.h"
#include "cli/Commands.h"
#include "cli/FileStream.h"
#include "cli/HostSupport.h"

namespace cli {

namespace {

// The text ends with an empty line because Run prints the option list from the table right after
// it. A new option needs a place in this synopsis as well as a row in Table.
const char kEncryptUsage[] =
    "usage: sutura encrypt IN.mp4 -o OUT.mp4 --key HEX32 [--iv HEX16] [--mode ctr|cbc]\n"
    "                      [--track ID]... [--overwrite] [--keep-partial]\n"
    "\n"
    "Encrypts tracks of an MP4 file with AES-128 in the OMA DCF form: each\n"
    "encrypted track's sample entry becomes 'encv' or 'enca' with its\n"
    "protection boxes, the other tracks are copied as they are.\n"
    "\n";

const char kDecryptUsage[] =
    "usage: sutura decrypt IN.mp4 -o OUT.mp4 --key HEX32 [--overwrite] [--keep-partial]\n"
    "\n"
    "Turns the OMA DCF protected tracks of an MP4 file back into clear ones\n"
    "(original sample entries, decrypted samples); other tracks are copied.\n"
    "The format cannot tell whether the key is right: a wrong key gives a\n"
    "file of garbled pictures (CTR) or fails on the padding (CBC).\n"
    "\n";

// What the command line gave. The key and IV stay text here and are decoded in Run. When
// decrypting, iv_hex, cbc and tracks keep their defaults, since that table has no option that sets
// them.
struct Options {
    std::string input;
    std::string output;
    std::string key_hex;
    std::string iv_hex;
    bool cbc = false;
    // Ids in the order given, repeats included; empty means that the tracks are picked by type.
    std::vector<AP4_UI32> tracks;
    bool overwrite = false;
    bool keep_partial = false;
};

// Takes decimal digits only, so signs and spaces are refused, and leaves id untouched on failure.
// Ten characters are enough for the largest id, 4294967295, and keep the sum well within 64 bits;
// "4294967296" also has ten digits and is refused by the range check.
bool ParseTrackId(const std::string& text, AP4_UI32& id)
{
    if (text.empty() || text.size() > 10) return false;
    unsigned long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 0xFFFFFFFFULL) return false;
    id = static_cast<AP4_UI32>(value);
    return true;
}

// Prints "sutura NAME: MESSAGE" and gives the status.
int Fail(const char* name, const std::string& message, int status = kExitFailure)
{
    std::fprintf(stderr, "sutura %s: %s\n", name, message.c_str());
    return status;
}

// The options both commands take, up to the help.
OptionTable<Options> SharedOptions()
{
    OptionTable<Options> table;
    table.push_back(Valued<Options>({"-o", "--output"}, "OUT.mp4",
                                    "the file to write (written as OUT.mp4.tmp, renamed when complete)",
                                    &Options::output));
    table.push_back(Valued<Options>({"--key"}, "HEX32", "the AES-128 key, 32 hex digits", &Options::key_hex));
    table.push_back(Flag<Options>({"--overwrite"}, "replace OUT.mp4 if it exists", &Options::overwrite));
    table.push_back(Flag<Options>({"--keep-partial"}, "keep OUT.mp4.tmp when it fails", &Options::keep_partial));
    return table;
}

// Parsing, the printed help and the options function of each Command all read these tables, so a
// row added here reaches all three. Index 0 is decrypt and 1 is encrypt. Both are built on the
// first call and then kept, which lets callers hold the reference.
const OptionTable<Options>& Table(bool encrypt)
{
    static const OptionTable<Options> tables[2] = {
        [] {
            OptionTable<Options> table = SharedOptions();
            table.push_back(HelpOption<Options>());
            return table;
        }(),
        [] {
            OptionTable<Options> table = SharedOptions();
            table.push_back(Valued<Options>({"--iv"}, "HEX16",
                                            "the 8-byte salt of the per-sample IVs, 16 hex digits (default zeros)",
                                            &Options::iv_hex));
            Option<Options> mode;
            mode.names = {"--mode"};
            mode.value = "ctr|cbc";
            mode.help = "AES-128-CTR (default) or AES-128-CBC with padding";
            // The value is checked here, so Run sees a plain flag and has no third case to handle.
            mode.take = [](Options& options, const std::string& value, std::string& error) {
                if (value != "ctr" && value != "cbc") {
                    error = "--mode must be ctr or cbc";
                    return false;
                }
                options.cbc = value == "cbc";
                return true;
            };
            table.push_back(mode);
            Option<Options> track;
            track.names = {"--track"};
            track.value = "ID";
            track.help = "encrypt this track (repeatable; default: every video track)";
            // Appends instead of overwriting, which makes the option repeatable. Whether the file
            // has such a track is checked in Run, once the movie has been read.
            track.take = [](Options& options, const std::string& value, std::string& error) {
                AP4_UI32 id = 0;
                if (!ParseTrackId(value, id)) {
                    error = "--track needs a track id (a positive number)";
                    return false;
                }
                options.tracks.push_back(id);
                return true;
            };
            table.push_back(track);
            table.push_back(HelpOption<Options>());
            return table;
        }(),
    };
    return tables[encrypt ? 1 : 0];
}

// Parses the arguments; a message when they are not usable.
bool ParseOptions(const std::vector<std::string>& args, bool encrypt, Options& options, std::string& error)
{
    std::vector<std::string> positional;
    if (!ParseArguments(args, Table(encrypt), options, positional, error)) return false;
    // Only the first problem is reported: with two inputs and no key, the message is about the
    // inputs.
    if (positional.size() > 1) error = "more than one input file given";
    else if (positional.empty()) error = "no input file given";
    else if (options.output.empty()) error = "no output file given (-o OUT.mp4)";
    else if (options.key_hex.empty()) error = "no key given (--key HEX32)";
    if (!positional.empty()) options.input = positional[0];
    // The message doubles as the result, so error must be empty on entry or good arguments would
    // count as a failure.
    return error.empty();
}

// Reports progress on stderr as a carriage-return-updated percentage.
class Progress final : public AP4_Processor::ProgressListener {
public:
    // Keeps the pointer and not a copy, so the name must outlive the object; the names passed down
    // from RunEncrypt and RunDecrypt are string literals.
    explicit Progress(const char* name) : m_Name(name) {}
    AP4_Result OnProgress(unsigned int step, unsigned int total) override
    {
        if (StopStatus() != 0) return AP4_FAILURE;  // stopped from outside: the processor gives up
        // The product is formed in 64 bits so that a large step cannot overflow it. Step 1 of 3
        // gives 33, and a total of 0 counts as finished.
        const unsigned int percent = total ? static_cast<unsigned int>(100ULL * step / total) : 100;
        // Prints when a new ten is reached: after 10%, the next line comes at 20% or later. The
        // first call needs m_Started, because a value below 10 is in the same ten as the initial
        // m_Shown.
        if (percent / 10 != m_Shown / 10 || !m_Started) {
            std::fprintf(stderr, "\rsutura %s: %u%%", m_Name, percent);
            std::fflush(stderr);
            m_Shown = percent;
            m_Started = true;
        }
        return AP4_SUCCESS;
    }
    void End()
    {
        // Leaves the line that the carriage returns kept rewriting, so that a message after it
        // starts on a fresh one.
        if (m_Started) std::fprintf(stderr, "\n");
        m_Started = false;
    }

private:
    const char* m_Name;
    unsigned int m_Shown = 0;
    bool m_Started = false;
};

// Counts the tracks the decrypting processor will decrypt.
class CountingDecrypter final : public AP4_OmaDcfDecryptingProcessor {
public:
    // Counts the tracks for which the base class gives a handler, so that Run can tell after
    // processing whether there was anything to decrypt.
    TrackHandler* CreateTrackHandler(AP4_TrakAtom* trak) override
    {
        TrackHandler* handler = AP4_OmaDcfDecryptingProcessor::CreateTrackHandler(trak);
        if (handler != nullptr) ++m_Count;
        return handler;
    }
    unsigned int Count() const { return m_Count; }

private:
    unsigned int m_Count = 0;
};

// Gives the type of the first sample entry, or 0 when the track has no sample description box or
// an empty one; 0 matches neither protected type. Later entries are not looked at.
AP4_UI32 FirstEntryType(AP4_Track& track)
{
    AP4_TrakAtom* trak = track.GetTrakAtom();
    auto* stsd = trak ? dynamic_cast<AP4_ContainerAtom*>(trak->FindChild("mdia/minf/stbl/stsd")) : nullptr;
    if (stsd == nullptr || stsd->GetChildren().FirstItem() == nullptr) return 0;
    return stsd->GetChildren().FirstItem()->GetData()->GetType();
}

// Does the work of both commands. Arguments and tracks are checked before the temporary file is
// opened, the processor then writes to that file, and the final rename gives it its real name only
// once it is complete. Unusable arguments give kExitUsage, a stop request during processing gives
// StopStatus, and the other failures reported through Fail give kExitFailure.
int Run(const char* name, bool encrypt, const std::vector<std::string>& args)
{
    // Help is looked for before parsing, so it works without the required options.
    if (AsksForHelp(args)) {
        std::fputs(encrypt ? kEncryptUsage : kDecryptUsage, stdout);
        std::fputs(OptionHelp(Describe(Table(encrypt))).c_str(), stdout);
        return kExitOk;
    }
    Options options;
    std::string error;
    if (!ParseOptions(args, encrypt, options, error)) return Fail(name, error, kExitUsage);
    std::vector<AP4_UI08> key;
    if (!ParseHex(options.key_hex, 16, key)) return Fail(name, "the key must be 32 hex digits (16 bytes)", kExitUsage);
    std::vector<AP4_UI08> iv;
    // An absent IV leaves the vector empty, and the key setup below tests for that.
    if (!options.iv_hex.empty() && !ParseHex(options.iv_hex, 8, iv)) {
        return Fail(name, "the IV must be 16 hex digits (8 bytes)", kExitUsage);
    }

    std::error_code ignored;
    if (!std::filesystem::is_regular_file(options.input, ignored)) {
        return Fail(name, "cannot read " + options.input + ": no such file");
    }
    // Asked before the work starts, because the rename at the end replaces an existing file
    // without asking.
    if (std::filesystem::exists(options.output, ignored) && !options.overwrite) {
        return Fail(name, options.output + " exists (use --overwrite to replace it)");
    }
    const int checked = CheckNotOutput(name, "input", options.input, options.output, false);
    if (checked != kExitOk) return checked;
    StreamHolder input(FileStream::Open(options.input, false));
    if (!input) return Fail(name, "cannot read " + options.input);

    // What the file holds, before anything is written.
    std::vector<AP4_UI32> track_ids;
    {
        // The enclosing block ends the life of the parsed movie before the processor goes through
        // the same stream.
        AP4_File file(*input, true);
        AP4_Movie* movie = file.GetMovie();
        if (movie == nullptr) return Fail(name, options.input + " is not an MP4 file (no 'moov' box)");
        std::set<AP4_UI32> present;
        for (auto* item = movie->GetTracks().FirstItem(); item; item = item->GetNext()) {
            AP4_Track& track = *item->GetData();
            present.insert(track.GetId());
            const AP4_UI32 type = FirstEntryType(track);
            const bool is_protected = type == AP4_ATOM_TYPE_ENCV || type == AP4_ATOM_TYPE_ENCA;
            // Encrypting without --track picks the video tracks that are not yet protected; with
            // --track this loop picks none and the next one adds the named ids. Decrypting picks
            // the tracks whose first entry is protected. In a clear file with video track 1 and
            // audio track 2, plain encrypt picks 1, while --track 2 picks only 2.
            if (encrypt ? (options.tracks.empty() && track.GetType() == AP4_Track::TYPE_VIDEO && !is_protected)
                        : is_protected) {
                track_ids.push_back(track.GetId());
            }
        }
        // Named tracks are taken whatever their type, which is how audio gets encrypted. The list
        // is empty when decrypting.
        for (AP4_UI32 id : options.tracks) {
            if (!present.count(id)) return Fail(name, options.input + " has no track " + std::to_string(id));
            track_ids.push_back(id);
        }
        if (track_ids.empty()) {
            return Fail(name, options.input + (encrypt ? " has no video track to encrypt" : " has no protected track"));
        }
    }

    std::unique_ptr<AP4_Processor> processor;
    // A borrowed pointer: processor owns the object and keeps it alive until Run returns. It stays
    // null when encrypting, which skips the count check after processing.
    CountingDecrypter* decrypter = nullptr;
    if (encrypt) {
        std::unique_ptr<AP4_OmaDcfEncryptingProcessor> encrypter(new AP4_OmaDcfEncryptingProcessor(
            options.cbc ? AP4_OMA_DCF_CIPHER_MODE_CBC : AP4_OMA_DCF_CIPHER_MODE_CTR));
        // The 8 bytes given fill the first half of the 16-byte IV and the second half stays zero.
        // Without --iv the key map gets a null pointer and a length of 0 instead.
        AP4_UI08 full_iv[16] = {};
        for (size_t i = 0; i < iv.size(); ++i) full_iv[i] = iv[i];
        for (AP4_UI32 id : track_ids) {
            encrypter->GetKeyMap().SetKey(id, key.data(), static_cast<AP4_Size>(key.size()),
                                          iv.empty() ? nullptr : full_iv, iv.empty() ? 0 : 16);
        }
        processor = std::move(encrypter);
    } else {
        std::unique_ptr<CountingDecrypter> counting(new CountingDecrypter());
        for (AP4_UI32 id : track_ids) counting->GetKeyMap().SetKey(id, key.data(), static_cast<AP4_Size>(key.size()));
        decrypter = counting.get();
        processor = std::move(counting);
    }

    // The ".tmp" file is this command's from before it is emptied to the
    // end, and a stop request ends the processing.
    CancelOnStopRequest();
    PartialOutput partial(options.output);
    if (partial.Lock(name) != kExitOk) return kExitFailure;
    const std::string& temporary = partial.Path();
    StreamHolder output(FileStream::Open(temporary, true));
    if (!output) {
        // Saved before Discard, whose own work could change errno. When writing, Open returns null
        // only if fopen failed, so this is the reason fopen left.
        const int error = errno;
        partial.Discard(false);
        return Fail(name, CreateFailure(temporary, error));
    }
    // A failure leaves nothing behind (unless asked), and says what the
    // system said of a write that failed.
    auto abandon = [&](const std::string& message) {
        // Closing comes first because it writes out the last buffered bytes, and an error there
        // must be noted before Error is read. A stop request is tested before the rest since it
        // also makes the processor fail, and a write error says more than the caller's message.
        // After a Close that already failed, this second call changes nothing.
        output->Close();
        partial.Discard(options.keep_partial);
        if (StopStatus() != 0) return Fail(name, "cancelled", StopStatus());
        if (output->Error() != 0) return Fail(name, SystemErrorWords(output->Error()) + " while writing " + temporary);
        return Fail(name, message);
    };

    Progress progress(name);
    // Reading the movie has moved the input's position, so it is set back to the start.
    AP4_Result result = input->Seek(0);
    if (AP4_SUCCEEDED(result)) result = processor->Process(*input, *output, &progress);
    progress.End();
    if (AP4_FAILED(result)) {
        // This code is read as bad sample data only when decrypting; when encrypting it falls
        // through to the general message.
        if (!encrypt && result == AP4_ERROR_INVALID_FORMAT) {
            return abandon("a sample does not decrypt (a wrong key, or CBC data that is not whole blocks)");
        }
        if (result == AP4_ERROR_NOT_SUPPORTED) return abandon(options.input + ": fragmented files are not supported");
        return abandon(std::string("cannot process ") + options.input + " (" + AP4_ResultText(result) + ")");
    }
    // Processing can succeed without a handler for any track, and the output would then be no
    // decrypted file. Run therefore treats a count of 0 as a failure, although protected entries
    // were found earlier.
    if (decrypter != nullptr && decrypter->Count() == 0) {
        return abandon(options.input + ": no protected track can be decrypted (unsupported protection)");
    }
    // Must come before the rename: buffered data can still fail to reach the disk, and an
    // incomplete file must not take the final name.
    if (!output->Close()) return abandon("cannot write " + temporary);
    std::error_code renamed;
    std::filesystem::rename(temporary, options.output, renamed);
    if (renamed) return abandon("cannot rename " + temporary + " to " + options.output + ": " + renamed.message());
    // The rename has moved the file away from its temporary name, so nothing is left to delete and
    // the keep argument is true.
    partial.Discard(true);
    return kExitOk;
}

// Fixes the name and direction for Run, giving it the signature that Command::run needs.
int RunEncrypt(const std::vector<std::string>& args)
{
    return Run("encrypt", true, args);
}

int RunDecrypt(const std::vector<std::string>& args)
{
    return Run("decrypt", false, args);
}

}  // namespace

// Decodes pairs from left to right: "0aFF" with bytes = 2 gives 0x0A, 0xFF. Both letter cases are
// accepted, a "0x" prefix or separators are not. A wrong length leaves out untouched, but a bad
// digit leaves the bytes before it, so out counts only after a true result.
bool ParseHex(const std::string& text, size_t bytes, std::vector<uint8_t>& out)
{
    if (text.size() != bytes * 2) return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        // The casts matter because isxdigit is undefined for negative char values. Checking both
        // digits first also keeps stoul from throwing, or from accepting a sign or a space.
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
            return false;
        }
        out.push_back(static_cast<AP4_UI08>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return true;
}

const Command& EncryptCommand()
{
    // The lambda captures nothing, so it converts to the plain function pointer that Command
    // holds.
    static const Command command = {"encrypt", "encrypt tracks of an MP4 in the OMA DCF form (AES-128)", RunEncrypt,
                                    [] { return Describe(Table(true)); }};
    return command;
}

const Command& DecryptCommand()
{
    static const Command command = {"decrypt", "decrypt the OMA DCF tracks of an MP4", RunDecrypt,
                                    [] { return Describe(Table(false)); }};
    return command;
}

}  // namespace cli
