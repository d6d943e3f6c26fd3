/*
 * Makes HLS playlists with their segments, plus reference MP4 files and start offsets to compare
 * an export with. GetHlsForm looks for a folder named by the form and a hash of its commands; if
 * it is not there, Make runs the ffmpeg commands in a temporary folder, lets one of three builders
 * derive the remaining files, and writes what they noted in an Index to form.txt. The folder is
 * then renamed into place. Load reads form.txt in both cases, so the text the builders write and
 * the words Load knows have to change together.
 */
#include "tests/tools/HlsFormFixtures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>

#include "tests/tools/RunCommand.h"
#include "tests/tools/TempDir.h"
#include "tests/tools/TsFixtures.h"

namespace testtools {

namespace {

namespace fs = std::filesystem;

const std::string kFfmpeg = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
const std::string kVideo = "-f lavfi -i testsrc2=size=160x120:rate=25 ";
const std::string kOtherVideo = "-f lavfi -i testsrc=size=160x120:rate=25 ";
const std::string kEnglish = "-f lavfi -i sine=frequency=440:sample_rate=44100 ";
const std::string kFrench = "-f lavfi -i sine=frequency=660:sample_rate=48000 ";
// -g 50 puts at most 50 frames, 2 s at 25 a second, between key frames. That matches -hls_time 2
// below, since segments are cut at key frames.
const std::string kH264 = "-c:v libx264 -preset veryfast -g 50 -bf 2 -pix_fmt yuv420p ";
const std::string kHls = "-f hls -hls_time 2 -hls_list_size 0 ";
// Gives three variants, numbered where %v stands: 0 is the video, 1 the English sound and 2 the
// French. The names p0 to p2 and s0_ to s2_ used further down rest on this order. The single
// quotes make the map one shell argument.
const std::string kRenditions =
    "-var_stream_map 'v:0,agroup:aud a:0,agroup:aud,language:en,default:yes a:1,agroup:aud,language:fr' "
    "-master_pl_name master.m3u8 ";

// The commands that make a form, each with "DIR/" standing for its folder.
std::vector<std::string> CommandsOf(HlsForm form)
{
    const std::string three = kVideo + kEnglish + kFrench + "-t 6 -map 0:v -map 1:a -map 2:a " + kH264 + "-c:a aac ";
    switch (form) {
        // Both start from the same TS segments; MakeRenditions repacks the sound for the packed
        // form.
        case HlsForm::RenditionsTs:
        case HlsForm::RenditionsPacked:
            return {kFfmpeg + three + kHls + "-hls_segment_type mpegts " + kRenditions +
                    "-hls_segment_filename DIR/s%v_%d.ts DIR/p%v.m3u8"};
        case HlsForm::Fmp4Muxed:
            return {kFfmpeg + kVideo + kEnglish + "-t 6 " + kH264 + "-c:a aac " + kHls +
                    "-hls_segment_type fmp4 -hls_fmp4_init_filename init.mp4 -hls_segment_filename DIR/m_%d.m4s "
                    "DIR/m.m3u8"};
        case HlsForm::Fmp4Renditions:
            return {kFfmpeg + three + kHls + "-hls_segment_type fmp4 -hls_fmp4_init_filename 'init_%v.mp4' " +
                    kRenditions + "-hls_segment_filename DIR/s%v_%d.m4s DIR/p%v.m3u8"};
        case HlsForm::Fmp4ByteRanges:
            // The second clip's encoder settings differ, and so its
            // initialization section.
            return {kFfmpeg + kVideo + kEnglish + "-t 4 " + kH264 + "-profile:v high -c:a aac " + kHls +
                        "-hls_segment_type fmp4 -hls_flags single_file -hls_segment_filename DIR/a.mp4 DIR/a.m3u8",
                    kFfmpeg + kOtherVideo + kEnglish + "-t 4 -c:v libx264 -preset veryfast -g 50 -bf 0 "
                                                       "-profile:v baseline -pix_fmt yuv420p -c:a aac " +
                        kHls + "-hls_segment_type fmp4 -hls_flags single_file -hls_segment_filename DIR/b.mp4 DIR/b.m3u8"};
        case HlsForm::Gap:
            // 20 s in 2 s segments give about ten, enough to leave media on both sides of the six
            // that Make turns into gaps.
            return {kFfmpeg + kVideo + kEnglish + "-t 20 " + kH264 + "-c:a aac " + kHls +
                    "-hls_segment_type mpegts -hls_segment_filename DIR/g_%d.ts DIR/g.m3u8"};
        case HlsForm::ShortSegments:
            // -g 25 goes with -hls_time 1: a key frame at least every second lets segments be one
            // second long.
            return {kFfmpeg + kVideo + kEnglish + "-t 6 -c:v libx264 -preset veryfast -g 25 -bf 2 -pix_fmt yuv420p "
                                                  "-c:a aac -f hls -hls_time 1 -hls_list_size 0 "
                                                  "-hls_segment_type mpegts -hls_segment_filename DIR/l_%d.ts DIR/l.m3u8"};
        case HlsForm::Ac3:
        case HlsForm::Eac3:
        case HlsForm::Eac3At44100:
            return {kFfmpeg + kVideo + "-f lavfi -i sine=frequency=440:sample_rate=" +
                    (form == HlsForm::Eac3At44100 ? "44100" : "48000") + " -t 4 " + kH264 +
                    (form == HlsForm::Ac3 ? "-c:a ac3 " : "-c:a eac3 ") + kHls +
                    "-hls_segment_type mpegts -hls_segment_filename DIR/c_%d.ts DIR/c.m3u8"};
    }
    return {};
}

std::string Replace(std::string text, const std::string& mark, const std::string& with)
{
    // The search goes on behind the inserted text, so a replacement that contains the mark itself
    // is not replaced again and the loop ends.
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + with.size()))
        text.replace(at, mark.size(), with);
    return text;
}

bool Run(const std::string& command, std::string& error) { return RunOrExplain(command, "`" + command + "`", error); }

std::vector<std::string> Lines(const fs::path& file)
{
    std::ifstream in(file);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

void WriteText(const fs::path& file, const std::string& text)
{
    std::ofstream out(file, std::ios::trunc);
    out << text;
}

// The segment URIs and EXTINF values of a media playlist.
void Segments(const fs::path& playlist, std::vector<std::string>& extinf, std::vector<std::string>& uris)
{
    for (const std::string& line : Lines(playlist)) {
        if (line.rfind("#EXTINF:", 0) == 0) {
            // In "#EXTINF:2.000000," the comma is at 16, so the 8 characters from 8 on are taken.
            // The value stays text so that it can be written into another playlist unchanged.
            extinf.push_back(line.substr(8, line.find(',') - 8));
        } else if (!line.empty() && line[0] != '#') {
            uris.push_back(line);
        }
    }
}

bool Concatenate(const std::vector<fs::path>& parts, const fs::path& out, std::string& error)
{
    std::vector<uint8_t> whole;
    for (const fs::path& part : parts) {
        const std::vector<uint8_t> bytes = ReadFileBytes(part);
        // An empty part is treated as missing, so a segment without data does not shorten the
        // result unnoticed.
        if (bytes.empty()) {
            error = "missing " + part.string();
            return false;
        }
        whole.insert(whole.end(), bytes.begin(), bytes.end());
    }
    WriteFileBytes(out, whole);
    return true;
}

// The audio-minus-video offset of a file's start: its first audio packet
// against the earliest of its first pictures.
bool Offset(const fs::path& video, const fs::path& audio, double& offset, std::string& error)
{
    ProbeResult v;
    ProbeResult a;
    if (!ProbeFile(video, v, error) || !ProbeFile(audio, a, error)) return false;
    const ProbeStream* pictures = v.Find("video");
    const ProbeStream* sound = a.Find("audio");
    if (pictures == nullptr || sound == nullptr || pictures->packets.empty() || sound->packets.empty()) {
        error = "no video in " + video.string() + " or no audio in " + audio.string();
        return false;
    }
    // With B-frames the packets' order differs from the order of display, so the first packet need
    // not have the lowest time stamp. Up to eight are looked at.
    int64_t first = pictures->packets.front().pts;
    for (size_t i = 0; i < std::min<size_t>(8, pictures->packets.size()); ++i)
        first = std::min(first, pictures->packets[i].pts);
    // Compared in seconds because the two streams can have different time bases. Sound at 1.40 s
    // and a first picture at 1.48 s give -0.08: negative means that the sound starts first.
    offset = sound->Seconds(sound->packets.front().pts) - pictures->Seconds(first);
    return true;
}

bool Copy(const fs::path& in, const std::string& maps, const fs::path& out, std::string& error)
{
    // -c copy moves the packets over without encoding them again. With empty `maps` ffmpeg chooses
    // the streams itself.
    return Run(kFfmpeg + "-i " + Quote(in.string()) + " " + maps + " -c copy " + Quote(out.string()), error);
}

// An ID3v2.4 tag whose PRIV frame gives the MPEG-2 time stamp of packed
// audio.
std::vector<uint8_t> Id3Timestamp(uint64_t pts)
{
    const std::string owner = "com.apple.streaming.transportStreamTimestamp";
    // The frame's size counts the 44 characters of the owner, its closing zero and the 8 bytes of
    // the time stamp: 53. That is below 128, so one byte holds it although the size field carries
    // 7 bits a byte.
    std::vector<uint8_t> frame = {'P', 'R', 'I', 'V', 0, 0, 0, static_cast<uint8_t>(owner.size() + 1 + 8), 0, 0};
    frame.insert(frame.end(), owner.begin(), owner.end());
    frame.push_back(0);
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<uint8_t>(pts >> shift));
    const size_t size = frame.size();
    // The tag's size leaves out its own 10-byte header and is split into 7-bit groups. The frame
    // has 10 + 53 = 63 bytes, which gives 0, 0, 0, 63.
    std::vector<uint8_t> tag = {'I', 'D', '3', 4, 0, 0, static_cast<uint8_t>((size >> 21) & 0x7F),
                                static_cast<uint8_t>((size >> 14) & 0x7F), static_cast<uint8_t>((size >> 7) & 0x7F),
                                static_cast<uint8_t>(size & 0x7F)};
    tag.insert(tag.end(), frame.begin(), frame.end());
    return tag;
}

// Each TS audio segment of the playlist as packed audio (the ADTS frames
// behind the ID3 tag of their first time stamp), and the playlist of them.
bool Pack(const fs::path& dir, const std::string& from, const std::string& to, std::string& error)
{
    std::string text;
    for (std::string line : Lines(dir / from)) {
        if (!line.empty() && line[0] != '#') {
            const std::string packed = line.substr(0, line.rfind('.')) + ".aac";
            // The name adts.tmp tells ffmpeg nothing about the format, hence -f adts. The file is
            // reused for each segment and removed at the end.
            if (!Run(kFfmpeg + "-i " + Quote((dir / line).string()) + " -c copy -f adts " +
                         Quote((dir / "adts.tmp").string()),
                     error))
                return false;
            ProbeResult probe;
            // The time stamp is read from the TS segment because ADTS frames carry none. In TS it
            // counts 90 kHz ticks, the unit that the tag needs.
            if (!ProbeFile(dir / line, probe, error)) return false;
            const ProbeStream* audio = probe.Find("audio");
            if (audio == nullptr || audio->packets.empty()) {
                error = "no audio in " + line;
                return false;
            }
            std::vector<uint8_t> bytes = Id3Timestamp(static_cast<uint64_t>(audio->packets.front().pts));
            const std::vector<uint8_t> adts = ReadFileBytes(dir / "adts.tmp");
            bytes.insert(bytes.end(), adts.begin(), adts.end());
            WriteFileBytes(dir / packed, bytes);
            line = packed;
        }
        text += line + "\n";
    }
    fs::remove(dir / "adts.tmp");
    WriteText(dir / to, text);
    return true;
}

// The form's index file: what Load reads back.
struct Index {
    // One entry a line, its words parted by blanks, since Load reads it word by word. References
    // are bare file names, which stay right when the folder is renamed.
    std::ostringstream text;
    void Section(size_t audio, const std::string& reference, double offset)
    {
        char number[64];
        std::snprintf(number, sizeof(number), "%.9f", offset);
        text << "section " << audio << " " << reference << " " << number << "\n";
    }
};

// The video segments with the English audio of their time muxed in (the
// last takes the audio's last two), time stamps kept, listed by
// "pm.m3u8" as the variant of "muxed.m3u8", the master that names the
// renditions too.
bool Mux(const fs::path& dir, std::string& error)
{
    std::vector<std::string> extinf;
    std::vector<std::string> video;
    std::vector<std::string> audio;
    Segments(dir / "p0.m3u8", extinf, video);
    std::vector<std::string> ignored;
    Segments(dir / "p1.m3u8", ignored, audio);
    // The sound may have more segments than the video but not fewer, as each video segment takes
    // the one with its index.
    if (video.empty() || audio.size() < video.size()) {
        error = "the renditions' playlists are not as expected";
        return false;
    }
    std::string playlist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n";
    for (size_t i = 0; i < video.size(); ++i) {
        std::string sound = (dir / audio[i]).string();
        // Takes effect only for the last video segment. With 3 video and 4 audio segments it joins
        // audio 2 and 3 with a '|', the form ffmpeg's concat protocol takes, so the sound at the
        // end is kept.
        for (size_t k = i + 1; i + 1 == video.size() && k < audio.size(); ++k) sound += "|" + (dir / audio[k]).string();
        const std::string muxed = "mux_" + std::to_string(i) + ".ts";
        // -copyts with zero delay and preload keeps the original time stamps, so the muxed
        // segments follow one another as the separate ones did.
        if (!Run(kFfmpeg + "-copyts -i " + Quote((dir / video[i]).string()) + " -i " + Quote("concat:" + sound) +
                     " -map 0:v -map 1:a -c copy -muxdelay 0 -muxpreload 0 -f mpegts " + Quote((dir / muxed).string()),
                 error))
            return false;
        playlist += "#EXTINF:" + extinf[i] + ",\n" + muxed + "\n";
    }
    WriteText(dir / "pm.m3u8", playlist + "#EXT-X-ENDLIST\n");
    std::string master;
    for (const std::string& line : Lines(dir / "master.m3u8")) master += (line == "p0.m3u8" ? "pm.m3u8" : line) + "\n";
    WriteText(dir / "muxed.m3u8", master);
    return true;
}

bool MakeRenditions(const fs::path& dir, HlsForm form, Index& index, std::string& error)
{
    const bool packed = form == HlsForm::RenditionsPacked;
    const bool fragmented = form == HlsForm::Fmp4Renditions;
    std::string master = "master.m3u8";
    if (packed) {
        if (!Pack(dir, "p1.m3u8", "p1a.m3u8", error) || !Pack(dir, "p2.m3u8", "p2a.m3u8", error)) return false;
        std::string text;
        // The quotes belong to the mark: names are replaced where they stand as quoted URI
        // attributes, and the variant's plain line is left alone.
        for (const std::string& line : Lines(dir / "master.m3u8"))
            text += Replace(Replace(line, "\"p1.m3u8\"", "\"p1a.m3u8\""), "\"p2.m3u8\"", "\"p2a.m3u8\"") + "\n";
        master = "packed.m3u8";
        WriteText(dir / master, text);
    }
    index.text << "playlist " << master << "\n";
    if (form == HlsForm::RenditionsTs && !Mux(dir, error)) return false;
    const char* languages[] = {"en", "fr"};
    fs::path video = dir / "s0_0.ts";
    // The fragment cannot be read without its initialization section, so both are joined. The
    // assignment inside the call also makes `video` the joined file for Offset below.
    if (fragmented && !Concatenate({dir / "init_0.mp4", dir / "s0_0.m4s"}, video = dir / "start_0.mp4", error))
        return false;
    // k counts the languages from 0, while their streams start at 1 because 0 is the video; hence
    // the k + 1 in the file names.
    for (size_t k = 0; k < 2; ++k) {
        const std::string reference = std::string("ref_") + languages[k] + ".mp4";
        if (!Copy(dir / master, std::string("-map 0:v -map 0:m:language:") + languages[k], dir / reference, error))
            return false;
        fs::path audio = dir / ("s" + std::to_string(k + 1) + "_0.ts");
        if (fragmented) {
            audio = dir / ("start_" + std::to_string(k + 1) + ".mp4");
            if (!Concatenate({dir / ("init_" + std::to_string(k + 1) + ".mp4"),
                              dir / ("s" + std::to_string(k + 1) + "_0.m4s")},
                             audio, error))
                return false;
        }
        double offset = 0;
        if (!Offset(video, audio, offset, error)) return false;
        // The languages are written in the order of k, so entry k of Load's languages and of its
        // sections describe the same sound.
        index.text << "language " << languages[k] << "\n";
        index.Section(k, reference, offset);
    }
    return true;
}

// One playlist of muxed segments: the whole of them copied by ffmpeg, the
// offset of the first; the segments from `skip` on, `skipped` of them,
// marked as gaps instead.
bool MakeMuxed(const fs::path& dir, const std::string& playlist, bool fragmented, int skip, int skipped, Index& index,
               std::string& error)
{
    std::vector<std::string> extinf;
    std::vector<std::string> uris;
    Segments(dir / playlist, extinf, uris);
    std::vector<fs::path> parts;
    if (fragmented) parts.push_back(dir / "init.mp4");
    std::string text = "#EXTM3U\n#EXT-X-VERSION:8\n#EXT-X-TARGETDURATION:2\n";
    if (fragmented) text += "#EXT-X-MAP:URI=\"init.mp4\"\n";
    for (size_t i = 0; i < uris.size(); ++i) {
        // With skip -1 and skipped 0 this never holds. For the gap form, 2 and 6 mark segments 2
        // to 7.
        if (static_cast<int>(i) >= skip && static_cast<int>(i) < skip + skipped) {
            text += "#EXT-X-GAP\n#EXTINF:" + extinf[i] + ",\nmissing.ts\n";
            // Whole milliseconds: "2.000000" becomes 2000.
            index.text << "gap " << std::llround(std::stod(extinf[i]) * 1000) << "\n";
            continue;
        }
        text += "#EXTINF:" + extinf[i] + ",\n" + uris[i] + "\n";
        index.text << "segment " << extinf[i] << " " << uris[i] << "\n";
        parts.push_back(dir / uris[i]);
    }
    // Without gaps ffmpeg's own playlist is exported and `text` is not written.
    const std::string exported = skip >= 0 ? "with-gap.m3u8" : playlist;
    if (skip >= 0) WriteText(dir / exported, text + "#EXT-X-ENDLIST\n");
    // "-" stands for a language that is not named, since an empty word could not be read back;
    // Load turns it into an empty string.
    index.text << "playlist " << exported << "\nlanguage -\n";
    const fs::path whole = dir / (fragmented ? "whole.mp4" : "whole.ts");
    if (!Concatenate(parts, whole, error) || !Copy(whole, "", dir / "ref.mp4", error)) return false;
    fs::path start = dir / uris[0];
    if (fragmented && !Concatenate({dir / "init.mp4", dir / uris[0]}, start = dir / "start.mp4", error)) return false;
    double offset = 0;
    if (!Offset(start, start, offset, error)) return false;
    index.Section(0, "ref.mp4", offset);
    return true;
}

// Two single-file clips: their playlists' lines one after the other, a
// discontinuity between them.
bool MakeByteRanges(const fs::path& dir, Index& index, std::string& error)
{
    std::string text = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:2\n";
    index.text << "playlist ab.m3u8\nlanguage -\n";
    const char* clips[] = {"a", "b"};
    for (size_t c = 0; c < 2; ++c) {
        if (c > 0) text += "#EXT-X-DISCONTINUITY\n";
        for (const std::string& line : Lines(dir / (std::string(clips[c]) + ".m3u8"))) {
            // Each clip's header and end mark are dropped, since an end mark in the middle would
            // close the joined playlist after the first clip. The map lines stay because the clips
            // have different initialization sections.
            if (line.rfind("#EXT-X-MAP", 0) == 0 || line.rfind("#EXTINF", 0) == 0 ||
                line.rfind("#EXT-X-BYTERANGE", 0) == 0 || (!line.empty() && line[0] != '#'))
                text += line + "\n";
        }
        const std::string reference = std::string("ref_") + clips[c] + ".mp4";
        const fs::path file = dir / (std::string(clips[c]) + ".mp4");
        if (!Copy(file, "", dir / reference, error)) return false;
        double offset = 0;
        if (!Offset(file, file, offset, error)) return false;
        // Both clips go to audio 0, which gives that one sound two sections in playlist order.
        index.Section(0, reference, offset);
    }
    WriteText(dir / "ab.m3u8", text + "#EXT-X-ENDLIST\n");
    return true;
}

bool Make(HlsForm form, const fs::path& dir, std::string& error)
{
    for (const std::string& command : CommandsOf(form)) {
        if (!Run(Replace(command, "DIR/", dir.string() + "/"), error)) return false;
    }
    Index index;
    bool made = false;
    switch (form) {
        case HlsForm::RenditionsTs:
        case HlsForm::RenditionsPacked:
        case HlsForm::Fmp4Renditions:
            made = MakeRenditions(dir, form, index, error);
            break;
        case HlsForm::Fmp4Muxed:
            made = MakeMuxed(dir, "m.m3u8", true, -1, 0, index, error);
            break;
        case HlsForm::Fmp4ByteRanges:
            made = MakeByteRanges(dir, index, error);
            break;
        case HlsForm::Gap:
            made = MakeMuxed(dir, "g.m3u8", false, 2, 6, index, error);
            break;
        case HlsForm::ShortSegments:
            made = MakeMuxed(dir, "l.m3u8", false, -1, 0, index, error);
            break;
        case HlsForm::Ac3:
        case HlsForm::Eac3:
        case HlsForm::Eac3At44100:
            made = MakeMuxed(dir, "c.m3u8", false, -1, 0, index, error);
            break;
    }
    if (!made) return false;
    // Written last: GetHlsForm takes this file as the sign of a finished folder.
    WriteText(dir / "form.txt", index.text.str());
    return true;
}

bool Load(const fs::path& dir, HlsFormSource& source, std::string& error)
{
    source = HlsFormSource();
    source.dir = dir;
    std::istringstream in(std::string(
        [&] {
            const std::vector<uint8_t> bytes = ReadFileBytes(dir / "form.txt");
            return std::string(bytes.begin(), bytes.end());
        }()));
    std::string kind;
    while (in >> kind) {
        if (kind == "playlist") {
            in >> source.playlist;
        } else if (kind == "language") {
            std::string language;
            in >> language;
            source.languages.push_back(language == "-" ? "" : language);
        } else if (kind == "section") {
            size_t audio = 0;
            HlsFormSection section;
            std::string reference;
            in >> audio >> reference >> section.offset;
            section.reference = dir / reference;
            // Makes room up to this index, so several sections can share one sound and the indexes
            // can come in any order.
            if (source.sections.size() <= audio) source.sections.resize(audio + 1);
            source.sections[audio].push_back(section);
        } else if (kind == "segment") {
            std::string extinf, uri;
            in >> extinf >> uri;
            source.extinf.push_back(extinf);
            source.uris.push_back(uri);
        } else if (kind == "gap") {
            uint64_t ms = 0;
            in >> ms;
            source.gapMs += ms;
        }
    }
    // Each language needs its own list of sections; two languages need the indexes 0 and 1. A
    // playlist is needed too, while segments and gaps may be absent.
    if (source.playlist.empty() || source.sections.empty() || source.sections.size() != source.languages.size()) {
        error = "incomplete fixture " + dir.string();
        return false;
    }
    return true;
}

std::string Hex(size_t value)
{
    std::ostringstream out;
    out << std::hex << value;
    return out.str();
}

}  // namespace

const char* HlsFormName(HlsForm form)
{
    switch (form) {
        case HlsForm::RenditionsTs: return "RenditionsTs";
        case HlsForm::RenditionsPacked: return "RenditionsPacked";
        case HlsForm::Fmp4Muxed: return "Fmp4Muxed";
        case HlsForm::Fmp4Renditions: return "Fmp4Renditions";
        case HlsForm::Fmp4ByteRanges: return "Fmp4ByteRanges";
        case HlsForm::Gap: return "Gap";
        case HlsForm::ShortSegments: return "ShortSegments";
        case HlsForm::Ac3: return "Ac3";
        case HlsForm::Eac3: return "Eac3";
        case HlsForm::Eac3At44100: return "Eac3At44100";
    }
    return "unknown";
}

bool GetHlsForm(HlsForm form, HlsFormSource& source, std::string& error)
{
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    // The commands are hashed with "DIR/" still in them, so the name does not depend on the
    // temporary folder. The steps done in code are not in the key; a change to them reaches a
    // folder that exists only when the fixed text "v3" is changed as well.
    std::string key = std::to_string(static_cast<int>(form)) + "|v3|";
    for (const std::string& command : CommandsOf(form)) key += command + "|";
    const fs::path base = fs::path(SUTURA_FIXTURE_DIR) / "forms";
    const fs::path target = base / (std::string(HlsFormName(form)) + "-" + Hex(std::hash<std::string>()(key)));
    if (fs::exists(target / "form.txt")) return Load(target, source, error);

    std::error_code failed;
    fs::create_directories(base, failed);
    std::random_device random;
    // Beside the target, so the rename stays within one file system.
    const fs::path part = target.string() + ".part" + std::to_string(random());
    fs::create_directory(part, failed);
    if (failed) {
        error = "cannot create " + part.string() + ": " + failed.message();
        return false;
    }
    const bool made = Make(form, part, error);
    // Published whole: another test process may have made it meanwhile,
    // and then its copy stays.
    if (made) fs::rename(part, target, failed);
    // After a successful rename there is nothing left to remove. If the rename failed because the
    // target was already filled, this clears the copy that is not needed, and Load reads the
    // other.
    fs::remove_all(part, failed);
    if (!made) return false;
    return Load(target, source, error);
}

}  // namespace testtools
