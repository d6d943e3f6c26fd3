/*
 * Supports carrying AVC and HEVC parameter sets inside the samples rather than only in the sample
 * description. One function maps a format to its in-band counterpart and another clones a
 * description under that format. The parameter sets themselves are written out as length-prefixed
 * NAL units, using the length size from the description's own configuration record. The last
 * function looks at the start of a sample and gives the offset just behind a leading access unit
 * delimiter.
 */
#include "ap4/file/Ap4ParameterSets.h"

#include <memory>
#include <new>

#include "ap4/atoms/Ap4SampleEntries.h"

namespace {

// NAL unit types of an access unit delimiter.
const AP4_UI08 kAvcDelimiter = 9;
const AP4_UI08 kHevcDelimiter = 35;

// Appends `unit` behind a big-endian length field of `length_size` bytes.
AP4_Result AppendUnit(AP4_DataBuffer& out, const AP4_DataBuffer& unit, AP4_UI08 length_size)
{
    const AP4_Size size = unit.GetDataSize();
    // The range test comes first so that the shift stays below 32 bits; a 4-byte field skips it.
    // With length_size 1 a unit of 300 bytes is refused, since 300 >> 8 is 1.
    if (length_size < 1 || length_size > 4 || (length_size < 4 && size >> (8 * length_size) != 0)) {
        return AP4_ERROR_INVALID_FORMAT;
    }
    AP4_UI08 field[4];
    // Most significant byte first: size 300 in 2 bytes gives 0x01, 0x2C.
    for (AP4_UI08 i = 0; i < length_size; ++i) field[i] = static_cast<AP4_UI08>(size >> (8 * (length_size - 1 - i)));
    AP4_CHECK(out.AppendData(field, length_size));
    return out.AppendData(unit.GetData(), size);
}

AP4_Result AppendUnits(AP4_DataBuffer& out, const AP4_Array<AP4_DataBuffer>& units, AP4_UI08 length_size)
{
    // A failure part way leaves the units already appended in out.
    for (AP4_Ordinal i = 0; i < units.ItemCount(); ++i) AP4_CHECK(AppendUnit(out, units[i], length_size));
    return AP4_SUCCESS;
}

}  // namespace

// In-band formats map to themselves, and 0 means the format has no in-band counterpart.
AP4_UI32 AP4_GetInBandFormat(AP4_UI32 format)
{
    switch (format) {
        case AP4_ATOM_TYPE_AVC1:
        case AP4_ATOM_TYPE_AVC3:
            return AP4_ATOM_TYPE_AVC3;
        case AP4_ATOM_TYPE_AVC2:
        case AP4_ATOM_TYPE_AVC4:
            return AP4_ATOM_TYPE_AVC4;
        case AP4_ATOM_TYPE_HVC1:
        case AP4_ATOM_TYPE_HEV1:
            return AP4_ATOM_TYPE_HEV1;
        default:
            return 0;
    }
}

AP4_SampleDescription* AP4_CloneForInBandParameterSets(const AP4_SampleDescription& description)
{
    const AP4_UI32 format = AP4_GetInBandFormat(description.GetFormat());
    if (format == 0) return nullptr;
    std::unique_ptr<AP4_SampleDescription> copy;
    if (const auto* avc = dynamic_cast<const AP4_AvcSampleDescription*>(&description)) {
        copy.reset(new (std::nothrow) AP4_AvcSampleDescription(format, avc->GetWidth(), avc->GetHeight(),
                                                               avc->GetDepth(), avc->GetCompressorName(),
                                                               &avc->GetAvccAtom(), &avc->GetDetails()));
    } else if (const auto* hevc = dynamic_cast<const AP4_HevcSampleDescription*>(&description)) {
        copy.reset(new (std::nothrow) AP4_HevcSampleDescription(format, hevc->GetWidth(), hevc->GetHeight(),
                                                                hevc->GetDepth(), hevc->GetCompressorName(),
                                                                &hevc->GetHvccAtom(), &hevc->GetDetails()));
    }
    // Still null when the format is known but the description is of neither class, or when
    // allocation failed.
    if (copy == nullptr || AP4_FAILED(copy->GetDetailsResult())) return nullptr;
    return copy.release();
}

AP4_UI08 AP4_GetNaluLengthSize(const AP4_SampleDescription& description)
{
    if (const auto* avc = dynamic_cast<const AP4_AvcSampleDescription*>(&description)) return avc->GetNaluLengthSize();
    if (const auto* hevc = dynamic_cast<const AP4_HevcSampleDescription*>(&description)) {
        return hevc->GetNaluLengthSize();
    }
    return 0;
}

AP4_Result AP4_GetInBandParameterSets(const AP4_SampleDescription& description, AP4_DataBuffer& nalus)
{
    // Emptied first, so an unsupported description leaves no old units behind.
    AP4_CHECK(nalus.SetDataSize(0));
    if (const auto* avc = dynamic_cast<const AP4_AvcSampleDescription*>(&description)) {
        const AP4_AvccAtom& record = avc->GetAvccAtom();
        // Sequence sets go first because picture sets refer to them by id.
        AP4_CHECK(AppendUnits(nalus, record.GetSequenceParameters(), record.GetNaluLengthSize()));
        AP4_CHECK(AppendUnits(nalus, record.GetSequenceParameterExtensions(), record.GetNaluLengthSize()));
        return AppendUnits(nalus, record.GetPictureParameters(), record.GetNaluLengthSize());
    }
    if (const auto* hevc = dynamic_cast<const AP4_HevcSampleDescription*>(&description)) {
        const AP4_HvccAtom& record = hevc->GetHvccAtom();
        // Arrays keep the record's order, and their units are copied whatever their NAL type.
        for (const AP4_HvccAtom::Sequence& array : record.GetSequences()) {
            AP4_CHECK(AppendUnits(nalus, array.m_Nalus, record.GetNaluLengthSize()));
        }
        return AP4_SUCCESS;
    }
    return AP4_ERROR_NOT_SUPPORTED;
}

AP4_Size AP4_GetParameterSetsPosition(const AP4_UI08* head, AP4_Size size, AP4_UI08 nalu_length_size, bool hevc)
{
    // At least one byte must follow the length field, as the NAL header is read from there.
    if (head == nullptr || nalu_length_size < 1 || nalu_length_size > 4 || size <= nalu_length_size) return 0;
    AP4_UI32 length = 0;
    for (AP4_UI08 i = 0; i < nalu_length_size; ++i) length = length << 8 | head[i];
    const AP4_UI08 header = head[nalu_length_size];
    // The type is bits 1 to 6 of the first HEVC header byte (0x46 gives 35), but the low five bits
    // in AVC (0x09 gives 9).
    const AP4_UI08 type = hevc ? static_cast<AP4_UI08>((header >> 1) & 0x3F) : static_cast<AP4_UI08>(header & 0x1F);
    if (type != (hevc ? kHevcDelimiter : kAvcDelimiter) || length == 0) return 0;
    // Only a delimiter seen whole.
    if (length > size - nalu_length_size) return 0;
    // Never beyond size, by the check above. A 4-byte length field and a 2-byte delimiter give 6.
    return nalu_length_size + length;
}
