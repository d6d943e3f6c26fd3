#include "hls/HLSSampleAssembly.h"

#include <cstring>
#include <new>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "ap4/atoms/Ap4SampleEntries.h"
#include "ap4/codecs/Ap4Ac3Parser.h"
#include "ap4/crypto/Ap4OmaDcf.h"
#include "ap4/file/Ap4ParameterSets.h"
#include "hls/NalUnits.h"
#include "hls/TrackEncrypter.h"

namespace {

bool HasValue(int64_t ts)
{
    return ts != AV_NOPTS_VALUE;
}

}  // namespace

bool HLSBatchTrack::NewChunk()
{
    pChunk.reset(new (std::nothrow) HLSChunkInfo());
    data.SetDataSize(0);
    bFirstPacket = true;
    return pChunk != nullptr;
}

CHLSSampleAssembly::CHLSSampleAssembly(const sutura::CLoggerRef& logger) : m_logger(logger) {}

void CHLSSampleAssembly::SetVideoForm(bool hevc, AP4_TrackEncrypter* encrypter)
{
    m_bHevc = hevc;
    m_pEncrypter = encrypter;
}

int CHLSSampleAssembly::BeginBatch(bool streamsPreset, AP4_UI64 videoBytes)
{
    for (HLSBatchTrack& track : m_aTracks) {
        track.pDescription.reset();
        if (!track.NewChunk()) return kResultOutOfMemory;
    }
    m_ullVideoWritten = 0;
    m_bFirstVideoAtom = true;
    m_bVideoAnnexB = false;
    m_bVideoParameterSets = false;
    m_bStreamsPreset = streamsPreset;
    // Room for the batch's video at once, rather than growing (and copying)
    // as samples come. Just that room: growing by doubling would clear, and
    // so make resident, up to twice as much.
    AP4_DataBuffer& video = m_aTracks[CHLSTimeLine::kVideo].data;
    if (video.GetBufferSize() < videoBytes && AP4_FAILED(video.SetBufferSize(static_cast<AP4_Size>(videoBytes)))) {
        return kResultOutOfMemory;
    }
    return 0;
}

int CHLSSampleAssembly::_AppendSample(HLSBatchTrack& track, const AVPacket* pkt, const AP4_UI08* data, AP4_Size size)
{
    HLSChunkInfo& chunk = *track.pChunk;
    HLSSampleInfo sample;
    sample.ullDts = static_cast<AP4_UI64>(pkt->dts);
    sample.uiCtsDelta =
        (HasValue(pkt->pts) && pkt->pts > pkt->dts) ? static_cast<AP4_UI32>(pkt->pts - pkt->dts) : 0;
    sample.uiDuration = static_cast<AP4_UI32>(pkt->duration);
    sample.uiSize = size;
    sample.ullOffset = chunk.uiDataSize;
    sample.bSync = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
    AP4_Result ret = AP4_SUCCESS;
    if (data != nullptr) {
        // Reserve first: appending alone grows the buffer to the exact size.
        ret = track.data.Reserve(track.data.GetDataSize() + size);
        if (AP4_SUCCEEDED(ret)) ret = track.data.AppendData(data, size);
        SUTURA_ASSERT(ret == AP4_SUCCESS);
        if (AP4_FAILED(ret)) return kResultOutOfMemory;
    }
    chunk.ullDuration += static_cast<AP4_UI64>(pkt->duration);
    chunk.uiDataSize += size;
    chunk.uiSampleCount += 1;
    ret = chunk.aSamples.Append(sample);
    SUTURA_ASSERT(ret == AP4_SUCCESS);
    return AP4_SUCCEEDED(ret) ? 0 : kResultOutOfMemory;
}

int CHLSSampleAssembly::AddAudio(AVPacket* pkt, const AVCodecParameters& stream, const AVCodecParameters& config,
                                 AP4_UI32& bitRate)
{
    HLSBatchTrack& track = m_aTracks[CHLSTimeLine::kAudio];
    const bool firstOfBatch = !track.pDescription;
    if (track.bFirstPacket) {
        track.bFirstPacket = false;
        track.pChunk->ullStartDts = static_cast<AP4_UI64>(pkt->dts);
        if (firstOfBatch) {
            const int ret = _MakeAudioDescription(pkt, stream, config, bitRate);
            if (ret != 0) return ret;
        }
    }
    // E-AC-3's entry gives the highest data rate of its access units.
    if (auto* eac3 = dynamic_cast<AP4_Eac3SampleDescription*>(track.pDescription.get())) {
        static_cast<void>(eac3->UseDec3Atom().AddAccessUnit(pkt->data, static_cast<AP4_Size>(pkt->size)));
    }
    SUTURA_ASSERT(pkt->duration > 0);
    return _AppendSample(track, pkt, pkt->data, static_cast<AP4_Size>(pkt->size));
}

int CHLSSampleAssembly::_MakeAudioDescription(const AVPacket* pkt, const AVCodecParameters& stream,
                                              const AVCodecParameters& config, AP4_UI32& bitRate)
{
    if (stream.codec_id == AV_CODEC_ID_AC3 || stream.codec_id == AV_CODEC_ID_EAC3) {
        return _MakeAc3Description(pkt, stream);
    }
    AP4_DataBuffer decoderInfo;
    AP4_UI08 oti = 0x40;  // MPEG-4 audio
    if (stream.codec_id == AV_CODEC_ID_MP3) {
        oti = 0x6B;  // MPEG-1 audio
    } else {
        size_t sideSize = 0;
        const uint8_t* side = av_packet_get_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, &sideSize);
        if (side != nullptr && sideSize > 0) {
            decoderInfo.SetData(side, static_cast<AP4_Size>(sideSize));
        } else if (config.extradata_size > 0) {
            decoderInfo.SetData(config.extradata, static_cast<AP4_Size>(config.extradata_size));
        }
    }
    // The rate FFmpeg estimates differs from batch to batch; the first one
    // stands for the stream, so that every batch's entry is the same.
    if (bitRate == 0) bitRate = static_cast<AP4_UI32>(stream.bit_rate);
    HLSBatchTrack& track = m_aTracks[CHLSTimeLine::kAudio];
    track.pDescription.reset(new (std::nothrow) AP4_MpegAudioSampleDescription(
        oti, static_cast<AP4_UI32>(stream.sample_rate), 16, static_cast<AP4_UI16>(stream.ch_layout.nb_channels),
        decoderInfo.GetDataSize() > 0 ? &decoderInfo : nullptr, 1024, bitRate, bitRate));
    SUTURA_ASSERT(track.pDescription != nullptr);
    return track.pDescription ? 0 : kResultOutOfMemory;
}

// AC-3 and E-AC-3: the 'ac-3' or 'ec-3' entry, its 'dac3' or 'dec3' made
// from the batch's first sync frames.
int CHLSSampleAssembly::_MakeAc3Description(const AVPacket* pkt, const AVCodecParameters& stream)
{
    const AP4_Size size = static_cast<AP4_Size>(pkt->size);
    AP4_Ac3FrameHeader header;
    std::unique_ptr<AP4_SampleDescription> description;
    if (AP4_SUCCEEDED(AP4_ParseAc3FrameHeader(pkt->data, size, header)) && !header.m_Enhanced) {
        std::unique_ptr<AP4_Dac3Atom> dac3(AP4_Dac3Atom::CreateFromSyncFrame(pkt->data, size));
        if (dac3) {
            description.reset(new (std::nothrow) AP4_Ac3SampleDescription(header.m_SampleRate, 16,
                                                                          header.GetChannelCount(), *dac3));
            if (!description) return kResultOutOfMemory;
        }
    } else if (header.m_Enhanced) {
        std::unique_ptr<AP4_Dec3Atom> dec3(AP4_Dec3Atom::CreateFromSyncFrames(pkt->data, size));
        if (dec3) {
            // Every substream's bsmod 0, as FFmpeg's muxer writes it: the
            // main audio service.
            std::vector<AP4_Dec3Atom::Substream> substreams = dec3->GetSubstreams();
            for (AP4_Dec3Atom::Substream& substream : substreams) substream.m_Bsmod = 0;
            const AP4_Dec3Atom box(dec3->GetDataRate(), substreams);
            description.reset(
                new (std::nothrow) AP4_Eac3SampleDescription(header.m_SampleRate, 16, header.GetChannelCount(), box));
            if (!description) return kResultOutOfMemory;
        }
    }
    if (!description || AP4_FAILED(description->GetDetailsResult())) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"DecodeM3U8ByteStream--> the %hs audio frame cannot be read\r\n",
                   avcodec_get_name(stream.codec_id));
        return kResultWrite;
    }
    m_aTracks[CHLSTimeLine::kAudio].pDescription = std::move(description);
    return 0;
}

int CHLSSampleAssembly::_MakeVideoDescription(const AVPacket* pkt, const AVCodecParameters& stream)
{
    const AP4_UI08* extra = stream.extradata;
    const AP4_Size extraSize = stream.extradata_size > 0 ? static_cast<AP4_Size>(stream.extradata_size) : 0;
    AP4_DataBuffer payload;
    AP4_Result result = AP4_ERROR_INVALID_FORMAT;
    if (extraSize > 0 && !HLS_IsAnnexB(extra, extraSize)) {
        // Already a configuration record; the samples carry lengths.
        result = payload.SetData(extra, extraSize);
        m_bVideoAnnexB = false;
    } else {
        m_bVideoAnnexB = true;
        // The extra data first, then the key frame's own parameter sets.
        // Extra data carried over from an earlier batch comes second: the
        // batch's own parameter sets, where its first frame has them, are
        // what an analysis of the batch would have found.
        const bool ownFirst = m_bStreamsPreset;
        // Of the key frame, what the stream's extra data would hold.
        AP4_DataBuffer own;
        for (int attempt = 0; attempt < 2 && AP4_FAILED(result); ++attempt) {
            const bool useOwn = (attempt == 0) == ownFirst;
            if (useOwn &&
                AP4_FAILED(HLS_ExtractParameterSets(pkt->data, static_cast<AP4_Size>(pkt->size), m_bHevc, own))) {
                return kResultOutOfMemory;
            }
            const AP4_UI08* source = useOwn ? own.GetData() : extra;
            const AP4_Size sourceSize = useOwn ? own.GetDataSize() : extraSize;
            if (source == nullptr || sourceSize == 0) continue;
            result = m_bHevc ? HLS_BuildHevcConfiguration(source, sourceSize, payload)
                             : HLS_BuildAvcConfiguration(source, sourceSize, payload);
        }
    }
    const AP4_UI16 width = static_cast<AP4_UI16>(stream.width);
    const AP4_UI16 height = static_cast<AP4_UI16>(stream.height);
    std::unique_ptr<AP4_SampleDescription>& description = m_aTracks[CHLSTimeLine::kVideo].pDescription;
    if (AP4_SUCCEEDED(result)) {
        if (m_bHevc) {
            std::unique_ptr<AP4_HvccAtom> hvcc(AP4_HvccAtom::CreateFromPayload(payload.GetData(), payload.GetDataSize()));
            if (hvcc) {
                description.reset(new (std::nothrow) AP4_HevcSampleDescription(
                    AP4_ATOM_TYPE('h', 'e', 'v', '1'), width, height, 24, "HEVC Coding", hvcc.get()));
            }
        } else {
            std::unique_ptr<AP4_AvccAtom> avcc(AP4_AvccAtom::CreateFromPayload(payload.GetData(), payload.GetDataSize()));
            if (avcc) {
                description.reset(new (std::nothrow) AP4_AvcSampleDescription(
                    AP4_ATOM_TYPE('a', 'v', 'c', '1'), width, height, 24, "AVC Coding", avcc.get()));
            }
        }
    }
    if (description) {
        m_bFirstVideoAtom = false;
        return 0;
    }
    SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"codec_ctx->extradata_size is error: size = %d\r\n",
               static_cast<int>(extraSize));
    SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"ap4_ret < 0 && bFirstVideoAtom\r\n");
    return kResultWrite;
}

int CHLSSampleAssembly::PrepareVideo(const AVPacket* pkt, const AVCodecParameters& stream,
                                     const AP4_SampleDescription* lastVideo, bool inBand, AP4_UI64& room)
{
    HLSBatchTrack& track = m_aTracks[CHLSTimeLine::kVideo];
    if (track.bFirstPacket && m_bFirstVideoAtom) {
        const int ret = _MakeVideoDescription(pkt, stream);
        if (ret != 0) return ret;
        m_bVideoParameterSets = m_pEncrypter != nullptr && lastVideo != nullptr &&
                                (inBand || !AP4_DescriptionsDecodeAlike(*track.pDescription, *lastVideo));
    }
    // Room: a 4-byte length for every start code of 3 or more bytes, the
    // parameter sets the batch's first picture may take, and the
    // encryption's header (the writer's encryption is counter mode: no
    // padding).
    const AP4_Size inSize = static_cast<AP4_Size>(pkt->size);
    m_parameterSets.SetDataSize(0);
    if (m_bVideoParameterSets && m_pEncrypter != nullptr) {
        m_bVideoParameterSets = false;
        // A picture that brings its own (as a transport stream's key frames
        // do) needs none put in.
        const bool own = m_bVideoAnnexB && HLS_CarriesParameterSets(pkt->data, inSize, m_bHevc);
        if (!own && AP4_FAILED(AP4_GetInBandParameterSets(*track.pDescription, m_parameterSets))) {
            return kResultWrite;
        }
    }
    room = static_cast<AP4_UI64>(inSize) + inSize / 3 + 64 + m_parameterSets.GetDataSize();
    return 0;
}

int CHLSSampleAssembly::AddVideo(AVPacket* pkt, AP4_UI64 room)
{
    // The sample as the file carries it (NAL units behind lengths, then
    // encrypted when a key is set), made in place at the end of the chunk.
    HLSBatchTrack& track = m_aTracks[CHLSTimeLine::kVideo];
    const AP4_Size inSize = static_cast<AP4_Size>(pkt->size);
    const AP4_Size inBand = m_parameterSets.GetDataSize();
    const AP4_Size start = track.data.GetDataSize();
    if (room > 0xFFFFFFFFull - start || AP4_FAILED(track.data.Reserve(start + static_cast<AP4_Size>(room)))) {
        return kResultOutOfMemory;
    }
    AP4_DataBuffer out;
    out.SetBuffer(track.data.UseData() + start, track.data.GetBufferSize() - start);
    AP4_DataBuffer input;
    input.SetBuffer(pkt->data, inSize);
    input.SetDataSize(inSize);
    AP4_Result result = AP4_SUCCESS;
    if (m_pEncrypter != nullptr) {
        // A converted sample is made where its encrypted form goes, behind
        // the room for the encryption header, and encrypted in place.
        AP4_DataBuffer converted;
        AP4_DataBuffer* clear = &input;
        if (m_bVideoAnnexB || inBand > 0) {
            // The parameter sets go in after a leading access unit
            // delimiter: the picture is made behind room for them, and its
            // delimiter moved to the front.
            AP4_UI08* const at = out.UseData() + AP4_OMA_DCF_SAMPLE_HEADER_SIZE;
            const AP4_Size capacity = out.GetBufferSize() - AP4_OMA_DCF_SAMPLE_HEADER_SIZE;
            converted.SetBuffer(at + inBand, capacity - inBand);
            result = m_bVideoAnnexB ? HLS_AnnexBToLengthPrefixed(pkt->data, inSize, converted)
                                    : converted.SetData(pkt->data, inSize);
            if (AP4_SUCCEEDED(result) && inBand > 0) {
                const AP4_Size made = converted.GetDataSize();
                const AP4_Size delimiter = AP4_GetParameterSetsPosition(
                    at + inBand, made, AP4_GetNaluLengthSize(*track.pDescription), m_bHevc);
                std::memmove(at, at + inBand, delimiter);
                std::memcpy(at + delimiter, m_parameterSets.GetData(), inBand);
                converted.SetBuffer(at, capacity);
                converted.SetDataSize(made + inBand);
            }
            clear = &converted;
        }
        if (AP4_SUCCEEDED(result)) result = m_pEncrypter->ProcessSample(*clear, out);
        SUTURA_ASSERT(result == AP4_SUCCESS);
    } else if (m_bVideoAnnexB) {
        result = HLS_AnnexBToLengthPrefixed(pkt->data, inSize, out);
    } else {
        result = out.SetData(pkt->data, inSize);
    }
    if (AP4_FAILED(result)) out.SetDataSize(0);
    const AP4_Size size = out.GetDataSize();
    if (size > kMaxChunkData) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"the data will be written is unexcepted. size = %dMB\r\n",
                   static_cast<int>(size / 1048576));
        return kResultWrite;
    }
    track.data.SetDataSize(start + size);
    if (track.bFirstPacket) {
        track.bFirstPacket = false;
        track.pChunk->ullStartDts = static_cast<AP4_UI64>(pkt->dts);
    }
    SUTURA_ASSERT(pkt->duration > 0);
    return _AppendSample(track, pkt, nullptr, size);
}
