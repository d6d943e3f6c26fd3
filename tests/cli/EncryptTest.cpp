// `sutura encrypt` / `sutura decrypt` as a user runs them: round trips in
// both modes give the input's frames back, every failure is one line on
// stderr with a non-zero status and leaves no file behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/tools/Fixtures.h"
#include "tests/tools/RunCommand.h"
#include "tests/tools/TempDir.h"

namespace {

namespace fs = std::filesystem;
using testtools::Fixture;
using testtools::Quote;
using testtools::RunCommand;

// Besides being the key, this text is searched for in the program's output to prove that it is not
// echoed.
const char kKey[] = "000102030405060708090a0b0c0d0e0f";
// Well formed like kKey, so it passes the syntax check and can fail only once samples are
// decrypted.
const char kOtherKey[] = "f0e0d0c0b0a090807060504030201000";

// Joins stderr to stdout, so output holds progress, messages and errors together; LastLine picks
// the final one out.
testtools::CommandResult Cli(const std::string& args)
{
    return RunCommand(Quote(SUTURA_CLI_PATH) + " " + args + " 2>&1");
}

std::string Q(const fs::path& path)
{
    return Quote(path.string());
}

// The last line of the output (progress lines end with carriage returns).
std::string LastLine(const std::string& output)
{
    // Trailing line ends go first, or the search below would stop at the final newline and return
    // nothing. "50%\r100%\nwrote a\n" gives "wrote a".
    std::string text = output;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const size_t at = text.find_last_of("\r\n");
    return at == std::string::npos ? text : text.substr(at + 1);
}

// Decodes every stream and returns ffmpeg's whole listing, time stamps included, so two files
// compare equal only if timing and decoded content both match. A failed run is recorded but does
// not stop the caller.
std::string FrameMd5(const fs::path& path)
{
    const testtools::CommandResult result =
        RunCommand("ffmpeg -v error -i " + Q(path) + " -map 0 -f framemd5 - 2>&1");
    EXPECT_EQ(result.status, 0) << result.output;
    return result.output;
}

bool HasTemporaryFile(const fs::path& dir)
{
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == ".tmp") return true;
    }
    return false;
}

// A file that cannot be opened reads as an empty vector, not as an error.
std::vector<char> ReadBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces earlier content. The stream closes on return, so a command started afterwards sees all
// the bytes.
void WriteBytes(const fs::path& path, const std::vector<char>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The parameter is the word handed to --mode.
class EncryptRoundTrip : public ::testing::TestWithParam<const char*> {};

TEST_P(EncryptRoundTrip, DecryptGivesTheInputsFramesBack)
{
    fs::path input;
    SUTURA_REQUIRE_FIXTURE(input, Fixture::H264Aac);
    testtools::TempDir dir;
    const fs::path encrypted = dir.Path() / "encrypted.mp4";
    const fs::path decrypted = dir.Path() / "decrypted.mp4";
    const std::string mode = GetParam();

    testtools::CommandResult run = Cli("encrypt " + Q(input) + " -o " + Q(encrypted) + " --key " + kKey +
                                       " --iv 0011223344556677 --mode " + mode);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output.find(kKey), std::string::npos) << "the key was printed";
    // The encrypted file must still be an MP4 whose video codec a general tool can name, although
    // its samples are not readable.
    run = RunCommand("ffprobe -v error -show_entries stream=codec_name " + Q(encrypted) + " 2>&1");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("codec_name=h264"), std::string::npos) << run.output;

    // Neither mode nor IV is given here: decrypt has to take both from the file, so this also
    // tests what encrypt recorded.
    run = Cli("decrypt " + Q(encrypted) + " -o " + Q(decrypted) + " --key " + kKey);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output.find(kKey), std::string::npos) << "the key was printed";
    EXPECT_EQ(FrameMd5(decrypted), FrameMd5(input));
    EXPECT_FALSE(HasTemporaryFile(dir.Path()));

    // An existing output is replaced only when asked.
    run = Cli("decrypt " + Q(encrypted) + " -o " + Q(decrypted) + " --key " + kKey + " --overwrite");
    EXPECT_EQ(run.status, 0) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Modes, EncryptRoundTrip, ::testing::Values("ctr", "cbc"));

TEST(EncryptCommand, HelpSaysTheKeyCannotBeVerified)
{
    const testtools::CommandResult encrypt = Cli("encrypt --help");
    EXPECT_EQ(encrypt.status, 0);
    EXPECT_NE(encrypt.output.find("--mode ctr|cbc"), std::string::npos) << encrypt.output;
    const testtools::CommandResult decrypt = Cli("decrypt --help");
    EXPECT_EQ(decrypt.status, 0);
    // CTR has no padding to check, so a wrong key gives wrong bytes without an error; the help has
    // to warn of that.
    EXPECT_NE(decrypt.output.find("cannot tell whether the key is right"), std::string::npos) << decrypt.output;
}

TEST(EncryptCommand, FailuresAreOneLineAndLeaveNoFile)
{
    fs::path clear;
    SUTURA_REQUIRE_FIXTURE(clear, Fixture::H264Aac);
    fs::path audio_only;
    SUTURA_REQUIRE_FIXTURE(audio_only, Fixture::AudioOnly);
    testtools::TempDir dir;
    // Shared by most cases below and expected never to appear. If one case left it behind, later
    // ones would meet an existing output instead of their own failure.
    const fs::path out = dir.Path() / "out.mp4";

    const fs::path garbage = dir.Path() / "garbage.mp4";
    WriteBytes(garbage, std::vector<char>(1000, 'x'));
    const fs::path cbc = dir.Path() / "cbc.mp4";
    ASSERT_EQ(Cli("encrypt " + Q(clear) + " -o " + Q(cbc) + " --key " + kKey + " --mode cbc").status, 0);
    // CTR samples relabelled as CBC: their sizes are not whole blocks.
    const fs::path relabelled = dir.Path() / "relabelled.mp4";
    {
        const fs::path ctr = dir.Path() / "ctr.mp4";
        // No --mode is given, so this relies on CTR being the default; the check of the method
        // byte below confirms it.
        ASSERT_EQ(Cli("encrypt " + Q(clear) + " -o " + Q(ctr) + " --key " + kKey).status, 0);
        std::vector<char> bytes = ReadBytes(ctr);
        const std::string text(bytes.begin(), bytes.end());
        // Finds the box's type field. Four bytes of type and four of version and flags put the
        // method at offset 8 and the padding scheme at 9.
        const size_t ohdr = text.find("ohdr");
        ASSERT_NE(ohdr, std::string::npos);
        ASSERT_EQ(bytes[ohdr + 8], 2);  // method AES-128-CTR, padding none
        // Method and padding now both say CBC with padding. Overwriting single bytes keeps the
        // file's length, so box sizes and sample offsets stay valid and only the sample lengths
        // are wrong for the mode.
        bytes[ohdr + 8] = 1;
        bytes[ohdr + 9] = 1;
        WriteBytes(relabelled, bytes);
    }
    const fs::path existing = dir.Path() / "existing.mp4";
    // Four known bytes, compared again after the loop to show that the refused command did not
    // touch them.
    WriteBytes(existing, {'k', 'e', 'e', 'p'});
    // An input under the name the output is written as until it is
    // complete, which the command would empty before reading it.
    fs::create_directory(dir.Path() / "sub");
    // Output sub/v.mp4 would be written as sub/v.mp4.tmp, which is this input. The subfolder keeps
    // it out of sight of HasTemporaryFile, which would otherwise report it in every case.
    const fs::path partial = dir.Path() / "sub" / "v.mp4.tmp";
    fs::copy_file(clear, partial);

    // The line is compared in full with the last line of output. Status 2 stands for arguments
    // refused as malformed, 1 for a command that was understood but could not be carried out.
    struct Case {
        const char* name;
        std::string args;
        int status;
        std::string line;
    };
    const std::string o = " -o " + Q(out);
    // Each case has one thing wrong, so that its message has one cause. "0011" is too short for a
    // key, while the key ending in "g" has all 32 characters and can be refused only for its
    // digit.
    const std::vector<Case> cases = {
        {"short key", "encrypt " + Q(clear) + o + " --key 0011", 2,
         "sutura encrypt: the key must be 32 hex digits (16 bytes)"},
        {"key not hex", "decrypt " + Q(cbc) + o + " --key 000102030405060708090a0b0c0d0e0g", 2,
         "sutura decrypt: the key must be 32 hex digits (16 bytes)"},
        {"bad iv", "encrypt " + Q(clear) + o + " --key " + kKey + " --iv 0011", 2,
         "sutura encrypt: the IV must be 16 hex digits (8 bytes)"},
        {"bad mode", "encrypt " + Q(clear) + o + " --key " + kKey + " --mode ecb", 2,
         "sutura encrypt: --mode must be ctr or cbc"},
        {"missing input", "encrypt " + Q(dir.Path() / "none.mp4") + o + " --key " + kKey, 1,
         "sutura encrypt: cannot read " + (dir.Path() / "none.mp4").string() + ": no such file"},
        {"not an mp4", "encrypt " + Q(garbage) + o + " --key " + kKey, 1,
         "sutura encrypt: " + garbage.string() + " is not an MP4 file (no 'moov' box)"},
        {"no video track", "encrypt " + Q(audio_only) + o + " --key " + kKey, 1,
         "sutura encrypt: " + audio_only.string() + " has no video track to encrypt"},
        {"no such track", "encrypt " + Q(clear) + o + " --key " + kKey + " --track 9", 1,
         "sutura encrypt: " + clear.string() + " has no track 9"},
        {"no protected track", "decrypt " + Q(clear) + o + " --key " + kKey, 1,
         "sutura decrypt: " + clear.string() + " has no protected track"},
        {"wrong key in cbc", "decrypt " + Q(cbc) + o + " --key " + kOtherKey, 1,
         "sutura decrypt: a sample does not decrypt (a wrong key, or CBC data that is not whole blocks)"},
        {"cbc not whole blocks", "decrypt " + Q(relabelled) + o + " --key " + kKey, 1,
         "sutura decrypt: a sample does not decrypt (a wrong key, or CBC data that is not whole blocks)"},
        {"existing output", "encrypt " + Q(clear) + " -o " + Q(existing) + " --key " + kKey, 1,
         "sutura encrypt: " + existing.string() + " exists (use --overwrite to replace it)"},
        {"input is the partial output", "encrypt " + Q(partial) + " -o " + Q(dir.Path() / "sub" / "v.mp4") + " --key " + kKey,
         1, "sutura encrypt: the input '" + partial.string() + "' is where the output is written until it is complete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const testtools::CommandResult result = Cli(c.args);
        EXPECT_EQ(result.status, c.status) << result.output;
        // Earlier output, such as progress, is tolerated; only the final line has to match.
        EXPECT_EQ(LastLine(result.output), c.line);
        EXPECT_FALSE(fs::exists(out));
        EXPECT_FALSE(HasTemporaryFile(dir.Path()));
        EXPECT_EQ(result.output.find(kKey), std::string::npos) << "the key was printed";
    }
    EXPECT_EQ(ReadBytes(existing), std::vector<char>({'k', 'e', 'e', 'p'}));
    // The refusal must come before the output is opened, since opening it would have emptied this
    // input.
    EXPECT_EQ(ReadBytes(partial), ReadBytes(clear));

    // Asked for, what was written stays for inspection.
    const testtools::CommandResult kept = Cli("decrypt " + Q(cbc) + o + " --key " + kOtherKey + " --keep-partial");
    EXPECT_EQ(kept.status, 1) << kept.output;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(fs::exists(out.string() + ".tmp"));
}

}  // namespace
