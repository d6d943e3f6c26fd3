// Initialisation of an engine: the playlist fetched (or a recorded transport
// stream cut into segments), a master playlist's variant and audio rendition
// chosen, every playlist checked before anything is fetched from it, the
// initialization sections fetched, and the list of segments adopted (where a
// live recording starts and where one of a set length ends).
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hostlib/player/Decrypt.h"
#include "hostlib/player/EngineCore.h"
#include "hostlib/player/LivePlaylist.h"
#include "hostlib/player/MediaKinds.h"
#include "hostlib/player/Url.h"

namespace zdplayer {
namespace engine {
namespace {

// A remote playlist may name remote resources only: a file: URI in it must
// not make us read the local disk.
bool MayFetch(const std::string& playlist, const std::string& target)
{
    return IsLocalLocation(playlist) || !IsLocalLocation(target);
}

// Level-2 lines for what had to be bent to read the playlist at `location`.
void WarnOfBentLines(ZDCommon::ILogger* logger, const std::string& location, const Playlist& playlist)
{
    for (const std::string& note : playlist.notes) Warn(logger, LocationForLog(location) + ": " + note);
}

}  // namespace

HRESULT Core::BeginInitialize(IAsyncCallback* callback, ICancellationToken* token, const void* owner)
{
    if (callback == nullptr) return E_POINTER;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_stopping) return E_ABORT;
    if (m_init == InitState::Running) return E_UNEXPECTED;
    if (m_init == InitState::Done) {
        lock.unlock();
        Ref<Operation> operation(new Operation(Operation::Kind::Initialize, owner), false);
        operation->result = S_OK;
        Complete(callback, operation.Get());
        return S_OK;
    }
    m_init = InitState::Running;
    if (m_initThread.joinable()) {
        // A failed attempt, already over (or calling us from its callback).
        if (m_initThread.get_id() == std::this_thread::get_id()) {
            m_initThread.detach();
        } else {
            m_initThread.join();
        }
    }
    Ref<IAsyncCallback> heldCallback(callback);
    Ref<ICancellationToken> heldToken(token);
    std::shared_ptr<Core> self = shared_from_this();
    try {
        m_initThread = std::thread([self, heldCallback, heldToken, owner]() {
            std::string error;
            HRESULT hr = E_FAIL;
            try {
                hr = self->Initialize(heldToken.Get(), error);
            } catch (...) {
                hr = E_OUTOFMEMORY;
                error = "out of memory";
            }
            if (FAILED(hr) && hr != E_ABORT) self->Fail(error);
            {
                std::lock_guard<std::mutex> guard(self->m_mutex);
                self->m_init = SUCCEEDED(hr) ? InitState::Done : InitState::Failed;
                if (SUCCEEDED(hr)) {
                    self->StartWorkersLocked();
                    self->ScheduleLocked();
                }
            }
            Ref<Operation> operation(new (std::nothrow) Operation(Operation::Kind::Initialize, owner), false);
            if (!operation) return;  // out of memory: nothing to report with
            operation->result = hr;
            Complete(heldCallback.Get(), operation.Get());
        });
    } catch (...) {
        m_init = InitState::Failed;
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT Core::Initialize(ICancellationToken* token, std::string& error)
{
    const std::function<bool()> abort = [this, token]() { return m_shutdown.load() || Cancelled(token); };
    if (!InitializeCurl()) {
        error = "the transfer library could not be set up";
        return E_FAIL;
    }
    Fetcher fetcher;
    m_durations.clear();
    m_totalUnits = 0;

    if (IsLocalLocation(m_location)) {
        // A bare transport stream (told by its content, not its name) is
        // cut into segments; anything else is read as a playlist.
        std::string path;
        if (!LocalPathFromLocation(m_location, path, error)) {
            error = LocationForLog(m_location) + ": " + error;
            return ZDPLAYER_E_FILE;
        }
        if (TsSegmenter::LooksLikeTransportStream(std::filesystem::path(path))) {
            auto segmenter = std::make_shared<TsSegmenter>(kRecordingSegmentBytes, kRecordingSearchBytes);
            if (!segmenter->Open(std::filesystem::path(path), error)) {
                error = LocationForLog(m_location) + ": " + error;
                return ZDPLAYER_E_FILE;
            }
            if (segmenter->SegmentCount() == 0 || segmenter->SegmentCount() > UINT32_MAX) {
                error = LocationForLog(m_location) + ": no transport stream packets";
                return ZDPLAYER_E_FILE;
            }
            m_durations.resize(segmenter->SegmentCount());
            for (std::size_t i = 0; i < m_durations.size(); ++i) m_durations[i] = segmenter->SegmentDurationMs(i);
            m_unlisted.assign(m_durations.size(), false);
            m_totalUnits = segmenter->TotalDurationMs();
            m_targetUnits = *std::max_element(m_durations.begin(), m_durations.end());
            m_ts = std::move(segmenter);
            m_localTs = true;
            return S_OK;
        }
    }

    zdplayer::Rendition rendition;
    bool haveRendition = false;
    HRESULT hr = LoadMediaPlaylist(fetcher, abort, rendition, haveRendition, error);
    if (FAILED(hr)) return hr;
    hr = CheckPlaylist(m_playlist, error);
    if (FAILED(hr)) return hr;
    std::vector<std::size_t> maps(m_playlist.maps.size());
    for (std::size_t i = 0; i < maps.size(); ++i) maps[i] = i;
    hr = FetchInitSections(fetcher, maps, abort, error);
    if (FAILED(hr)) return hr;
    const uint64_t skipped = AdoptPlaylist(std::nullopt);
    if (haveRendition) {
        hr = StartRendition(fetcher, abort, rendition, skipped, error);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

FetchRequest Core::NewRequest(const std::string& location, const std::function<bool()>& abort)
{
    FetchRequest request;
    request.location = location;
    request.headers = &m_settings.headers;
    request.abort = abort;
    request.received = m_downloaded.get();
    request.retries = m_settings.retries;
    request.stallSeconds = m_settings.stallSeconds;
    return request;
}

HRESULT Core::LoadPlaylist(Fetcher& fetcher, const std::string& location, const std::function<bool()>& abort,
                           MediaPlaylist& out, std::string& fetchedFrom, Playlist* master, std::string& error,
                           bool noteBentLines)
{
    FetchRequest request = NewRequest(location, abort);
    request.maxBytes = kMaxPlaylistBytes;
    FetchResult fetched;
    Trace(m_logger.Get(), "playlist " + LocationForLog(location));
    const HRESULT hr = fetcher.Fetch(request, fetched);
    if (FAILED(hr)) {
        error = fetched.error;
        return hr;
    }
    Playlist playlist;
    std::string parseError;
    const std::string_view text(reinterpret_cast<const char*>(fetched.body.data()), fetched.body.size());
    if (!ParsePlaylist(text, fetched.location, playlist, parseError)) {
        error = LocationForLog(fetched.location) + ": " + parseError;
        return ZDPLAYER_E_PLAYLIST;
    }
    // A reload repeats what the first reading noted.
    if (noteBentLines) WarnOfBentLines(m_logger.Get(), fetched.location, playlist);
    fetchedFrom = fetched.location;
    if (playlist.kind == PlaylistKind::Master) {
        if (master == nullptr) {
            error = LocationForLog(fetched.location) + ": a master playlist where a media playlist belongs";
            return ZDPLAYER_E_PLAYLIST;
        }
        *master = std::move(playlist);
        return S_OK;
    }
    out = std::move(playlist.media);
    return S_OK;
}

HRESULT Core::LoadMediaPlaylist(Fetcher& fetcher, const std::function<bool()>& abort, zdplayer::Rendition& rendition,
                                bool& haveRendition, std::string& error)
{
    Playlist top;
    top.kind = PlaylistKind::Media;
    std::string from;
    HRESULT hr = LoadPlaylist(fetcher, m_location, abort, m_playlist, from, &top, error);
    if (FAILED(hr)) return hr;
    m_mediaLocation = from;
    if (top.kind != PlaylistKind::Master) return S_OK;

    const MasterPlaylist& master = top.master;
    const std::string shown = LocationForLog(from);
    std::size_t index = 0;
    std::string why;
    if (!ChooseVariant(master, m_settings.variant, index, why)) {
        error = shown + ": " + why;
        return ZDPLAYER_E_PLAYLIST;
    }
    const Variant& variant = master.variants[index];
    if (IsAudioOnly(variant)) {
        error = shown + ": variant " + std::to_string(index) + " has no video (its CODECS \"" + variant.codecs +
                "\" name audio only)";
        return ZDPLAYER_E_UNSUPPORTED;
    }
    if (!MayFetch(m_location, variant.uri)) {
        error = shown + ": a remote playlist names a local file";
        return ZDPLAYER_E_PLAYLIST;
    }
    m_audioDeclared = ClassifyCodecs(variant.codecs).audio || !variant.audioGroup.empty();
    if (!variant.codecs.empty()) m_audioDescription = "CODECS=\"" + variant.codecs + "\"";
    if (!variant.audioGroup.empty()) {
        if (!m_audioDescription.empty()) m_audioDescription += ", ";
        m_audioDescription += "AUDIO=\"" + variant.audioGroup + "\"";
    }
    if (!m_settings.videoOnly) {
        const zdplayer::Rendition* chosen = nullptr;
        if (!m_settings.audioLanguage.empty() || !m_settings.audioName.empty()) {
            if (!FindAudioRendition(master, variant, m_settings.audioLanguage, m_settings.audioName, chosen, why)) {
                error = shown + ": " + why;
                return ZDPLAYER_E_PLAYLIST;
            }
            // One without a URI is the variant's own audio.
            m_renditionChosen = !chosen->uri.empty();
            if (chosen->uri.empty()) chosen = nullptr;
        } else {
            chosen = AudioRenditionFor(master, variant);
        }
        if (chosen != nullptr) {
            if (!MayFetch(m_location, chosen->uri)) {
                error = shown + ": a remote playlist names a local file";
                return ZDPLAYER_E_PLAYLIST;
            }
            rendition = *chosen;
            haveRendition = true;
            m_audioDescription += ", the audio rendition NAME=\"" + chosen->name + "\"";
            if (!chosen->language.empty()) m_audioDescription += " LANGUAGE=\"" + chosen->language + "\"";
        }
    }
    Trace(m_logger.Get(), "variant " + std::to_string(index) + " (" + std::to_string(variant.bandwidth) +
                              " bit/s) " + LocationForLog(variant.uri));
    hr = LoadPlaylist(fetcher, variant.uri, abort, m_playlist, m_mediaLocation, nullptr, error);
    if (FAILED(hr)) return hr;
    return S_OK;
}

HRESULT Core::StartRendition(Fetcher& fetcher, const std::function<bool()>& abort,
                             const zdplayer::Rendition& rendition, uint64_t skippedMs, std::string& error)
{
    Trace(m_logger.Get(), "audio rendition \"" + rendition.name + "\" (" +
                              (rendition.language.empty() ? std::string("no language") : rendition.language) + ") " +
                              LocationForLog(rendition.uri));
    // Its segments are the variant's companions: what it fetches counts
    // with the variant's, and the progress is the variant's.
    Settings settings = m_settings;
    settings.progress = nullptr;
    settings.progressContext = nullptr;
    auto core = std::make_shared<Core>(rendition.uri, std::move(settings), m_budget, m_pool);
    core->m_downloaded = m_downloaded;
    std::string from;
    HRESULT hr = core->LoadPlaylist(fetcher, rendition.uri, abort, core->m_playlist, from, nullptr, error);
    if (FAILED(hr)) {
        error = "the audio rendition's " + error;
        return hr;
    }
    core->m_mediaLocation = from;
    hr = core->CheckPlaylist(core->m_playlist, error);
    if (SUCCEEDED(hr)) {
        std::vector<std::size_t> maps(core->m_playlist.maps.size());
        for (std::size_t i = 0; i < maps.size(); ++i) maps[i] = i;
        hr = core->FetchInitSections(fetcher, maps, abort, error);
    }
    if (FAILED(hr)) {
        error = "the audio rendition: " + error;
        return hr;
    }
    // A live rendition starts where the variant does.
    core->AdoptPlaylist(!m_playlist.endList ? std::optional<uint64_t>(skippedMs) : std::nullopt);
    m_rendition = std::move(core);
    return S_OK;
}

HRESULT Core::CheckPlaylist(const MediaPlaylist& playlist, std::string& error) const
{
    const std::string shown = LocationForLog(m_location);
    if (playlist.segments.empty()) {
        error = shown + ": the playlist lists no segments";
        return ZDPLAYER_E_PLAYLIST;
    }
    if (playlist.segments.size() > UINT32_MAX) {
        error = shown + ": too many segments";
        return ZDPLAYER_E_PLAYLIST;
    }
    for (const MediaInit& map : playlist.maps) {
        if (!MayFetch(m_location, map.uri)) {
            error = shown + ": a remote playlist names a local file";
            return ZDPLAYER_E_PLAYLIST;
        }
        const Key* key = map.keyIndex >= 0 ? &playlist.keys[static_cast<std::size_t>(map.keyIndex)] : nullptr;
        if (key != nullptr && key->method == KeyMethod::Aes128 && !key->hasIv) {
            error = shown + ": an EXT-X-MAP encrypted with AES-128 whose key has no IV";
            return ZDPLAYER_E_PLAYLIST;
        }
    }
    for (const Segment& segment : playlist.segments) {
        if (!MayFetch(m_location, segment.uri)) {
            error = shown + ": a remote playlist names a local file";
            return ZDPLAYER_E_PLAYLIST;
        }
        const Key* key = KeyOf(playlist, segment);
        if (key == nullptr || key->method == KeyMethod::None) continue;
        if (key->method != KeyMethod::Aes128) {
            error = shown + ": encryption METHOD=" + key->methodName + " is not supported";
            return ZDPLAYER_E_UNSUPPORTED;
        }
        if (key->keyFormat != "identity") {
            error = shown + ": KEYFORMAT=\"" + key->keyFormat + "\" is not supported";
            return ZDPLAYER_E_UNSUPPORTED;
        }
        if (key->uri.empty()) {
            error = shown + ": an AES-128 key without a URI";
            return ZDPLAYER_E_PLAYLIST;
        }
        if (!MayFetch(m_location, key->uri)) {
            error = shown + ": a remote playlist names a local key file";
            return ZDPLAYER_E_PLAYLIST;
        }
    }
    return S_OK;
}

HRESULT Core::FetchInitSections(Fetcher& fetcher, const std::vector<std::size_t>& maps,
                                const std::function<bool()>& abort, std::string& error)
{
    std::vector<std::pair<std::size_t, std::shared_ptr<const std::vector<std::uint8_t>>>> fetched;
    for (const std::size_t index : maps) {
        MediaInit map;
        Key key;
        bool encrypted = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            map = m_playlist.maps[index];
            if (map.keyIndex >= 0) {
                key = m_playlist.keys[static_cast<std::size_t>(map.keyIndex)];
                encrypted = key.method == KeyMethod::Aes128;
            }
        }
        const std::string name = "initialization section (EXT-X-MAP) " + LocationForLog(map.uri);
        FetchRequest request = NewRequest(map.uri, abort);
        request.range = map.range ? &*map.range : nullptr;
        request.maxBytes = media::kMaxInitSectionBytes;
        FetchResult answer;
        Trace(m_logger.Get(), name);
        HRESULT hr = fetcher.Fetch(request, answer);
        if (FAILED(hr)) {
            error = "the initialization section " + answer.error;
            return hr;
        }
        if (encrypted) {
            AesKey bytes{};
            hr = KeyFor(fetcher, key, abort, bytes, error);
            if (FAILED(hr)) return hr;
            BlockBody body;
            const bool appended = body.Append(answer.body.data(), answer.body.size(), [this] { return m_pool->Take(); });
            if (!appended || !DecryptAes128Cbc(bytes, key.iv, body, error)) {
                error = name + ": " + (appended ? error : std::string("out of memory"));
                std::vector<BodyBlock> blocks = body.TakeAll();
                m_pool->Give(blocks);
                return appended ? ZDPLAYER_E_DECRYPT : E_OUTOFMEMORY;
            }
            answer.body.resize(body.Size());
            body.Read(0, answer.body.data(), body.Size());
            std::vector<BodyBlock> blocks = body.TakeAll();
            m_pool->Give(blocks);
        }
        const media::InitSection section = media::ReadInitSection(answer.body);
        if (!section.isMovie || section.sampleEntries.empty()) {
            error = name + ": " + DescribeAnswer(answer) + ", not an MP4 initialization section (no movie box with tracks)";
            return ZDPLAYER_E_NOT_MEDIA;
        }
        for (const std::uint32_t entry : section.sampleEntries) {
            const std::string type = media::FourCc(entry);
            if (type == "encv" || type == "enca" || type == "encs" || type == "enct") {
                error = name + ": its samples are encrypted (a protected '" + type +
                        "' sample entry), which is not supported";
                return ZDPLAYER_E_UNSUPPORTED;
            }
        }
        fetched.emplace_back(index, std::make_shared<const std::vector<std::uint8_t>>(std::move(answer.body)));
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_inits.size() < m_playlist.maps.size()) m_inits.resize(m_playlist.maps.size());
    for (auto& entry : fetched) m_inits[entry.first] = std::move(entry.second);
    return S_OK;
}

uint64_t Core::AdoptPlaylist(std::optional<uint64_t> alignMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool live = !m_playlist.endList;
    std::size_t start = 0;
    if (live && alignMs) {
        start = SegmentStartingAt(m_playlist, *alignMs);
    } else if (live && m_settings.liveEdge) {
        start = LiveEdgeStart(m_playlist);
    }
    if (start >= m_playlist.segments.size()) start = m_playlist.segments.empty() ? 0 : m_playlist.segments.size() - 1;
    uint64_t skipped = 0;
    for (std::size_t i = 0; i < start; ++i) skipped += m_playlist.segments[i].durationMs;
    if (start > 0) {
        Trace(m_logger.Get(), "the recording starts at the live edge: segment " + std::to_string(start) + " of " +
                                  std::to_string(m_playlist.segments.size()) + " of the playlist");
        m_playlist.segments.erase(m_playlist.segments.begin(), m_playlist.segments.begin() + static_cast<std::ptrdiff_t>(start));
    }
    m_windowStart = m_playlist.mediaSequence;
    m_nextSequence = m_playlist.segments.empty() ? m_playlist.mediaSequence : m_playlist.segments.back().sequence + 1;
    m_listEnded = !live;
    m_wasLive = live;
    m_durations.clear();
    m_unlisted.clear();
    m_totalUnits = 0;
    m_listedMs = 0;
    std::size_t keep = m_playlist.segments.size();
    for (std::size_t i = 0; i < m_playlist.segments.size(); ++i) {
        AppendSegmentLocked(m_playlist.segments[i].durationMs);
        if (live && m_settings.liveDurationMs > 0 && m_listedMs >= m_settings.liveDurationMs) {
            keep = i + 1;
            break;
        }
    }
    if (keep < m_playlist.segments.size()) m_playlist.segments.resize(keep);
    if (live && m_settings.liveDurationMs > 0 && m_listedMs >= m_settings.liveDurationMs) m_listEnded = true;
    m_targetUnits = m_playlist.targetDurationSeconds * 1000;
    if (m_targetUnits == 0 && !m_durations.empty()) {
        m_targetUnits = *std::max_element(m_durations.begin(), m_durations.end());
    }
    return skipped;
}

void Core::AppendSegmentLocked(std::uint64_t durationMs)
{
    m_durations.push_back(durationMs);
    if (m_unlisted.size() < m_durations.size()) m_unlisted.push_back(false);
    m_totalUnits += durationMs;
    m_listedMs += durationMs;
}

uint32_t Core::InitSectionSize(int32_t section)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (section < 0 || static_cast<std::size_t>(section) >= m_inits.size() || !m_inits[static_cast<std::size_t>(section)]) {
        return 0;
    }
    return static_cast<uint32_t>(m_inits[static_cast<std::size_t>(section)]->size());
}

HRESULT Core::CopyInitSection(int32_t section, BYTE* buffer, uint32_t size)
{
    if (buffer == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (section < 0 || static_cast<std::size_t>(section) >= m_inits.size() || !m_inits[static_cast<std::size_t>(section)]) {
        return E_INVALIDARG;
    }
    const std::vector<std::uint8_t>& bytes = *m_inits[static_cast<std::size_t>(section)];
    if (size < bytes.size()) return E_INVALIDARG;
    std::memcpy(buffer, bytes.data(), bytes.size());
    return S_OK;
}

}  // namespace engine
}  // namespace zdplayer
