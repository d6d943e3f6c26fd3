/*
 * Builds the top level of an MP4 file, either around a given movie or by reading boxes from a
 * stream until the data ends, a box fails or the wanted 'moov' is found. Parse hands each box to
 * the child list, which owns it from then on; m_FileType and the movie only point into that list.
 * Failures in the constructors are not thrown but kept in m_ParseResult, so callers check it after
 * construction. Write sends the same list out in order.
 */
#include "ap4/file/Ap4File.h"

#include <memory>

// A 'moov' that already has a parent is left there and does not join this file's boxes. If
// AddChild fails, m_ParseResult holds the error.
AP4_File::AP4_File(AP4_Movie* movie) : m_Movie(movie)
{
    if (m_Movie && m_Movie->GetMoovAtom() && m_Movie->GetMoovAtom()->GetParent() == nullptr) {
        // The file's top level takes the box over; the movie keeps using it.
        m_ParseResult = AddChild(m_Movie->GetMoovAtom());
    }
}

AP4_File::AP4_File(AP4_ByteStream& stream, bool moov_only)
{
    AP4_DefaultAtomFactory factory;
    Parse(stream, factory, moov_only);
}

AP4_File::AP4_File(AP4_ByteStream& stream, AP4_AtomFactory& factory, bool moov_only)
{
    Parse(stream, factory, moov_only);
}

AP4_File::~AP4_File()
{
    // The tracks refer to boxes under 'moov', which the top level holds:
    // the movie goes first.
    m_Movie.reset();
}

void AP4_File::Parse(AP4_ByteStream& stream, AP4_AtomFactory& factory, bool moov_only)
{
    for (;;) {
        AP4_Position position = 0;
        // Each pass overwrites m_ParseResult, so a normal end of data returns with the success
        // stored here.
        if (AP4_FAILED(m_ParseResult = stream.Tell(position))) {
            m_ParseErrorOffset = 0;
            return;
        }
        AP4_Atom* created = nullptr;
        const AP4_Result result = factory.CreateAtomFromStream(stream, created);
        // Less than a box header left is the end; an end of data met
        // inside a box is a box cut short.
        if (result == AP4_ERROR_EOS && factory.GetErrorType() == 0) return;
        if (AP4_FAILED(result)) {
            m_ParseResult = result;
            m_ParseErrorType = factory.GetErrorType();
            // Uses the factory's offset if it reported a type or an offset, else the start of the
            // box: a failure with neither, on a box begun at 4096, gives 4096.
            m_ParseErrorOffset = factory.GetErrorType() != 0 || factory.GetErrorOffset() != 0 ? factory.GetErrorOffset()
                                                                                                 : position;
            return;
        }
        // Holds the box until the list has accepted it, so a failed Add deletes it.
        std::unique_ptr<AP4_Atom> atom(created);
        // Sizes are right as parsed: attach without recomputing.
        if (AP4_FAILED(m_ParseResult = m_Children.Add(atom.get()))) return;
        AP4_Atom* top = atom.release();
        top->SetParent(this);

        switch (top->GetType()) {
            case AP4_ATOM_TYPE_FTYP:
                // The first 'ftyp' is the file type; later ones stay in the list as ordinary
                // boxes.
                if (m_FileType == nullptr) m_FileType = dynamic_cast<AP4_FtypAtom*>(top);
                break;
            case AP4_ATOM_TYPE_MDAT:
                // Counts only while no movie exists, so an 'mdat' after the 'moov' leaves the flag
                // true.
                if (m_Movie == nullptr) m_MoovIsBeforeMdat = false;
                break;
            case AP4_ATOM_TYPE_MOOV:
                if (m_Movie == nullptr) {
                    if (auto* moov = dynamic_cast<AP4_ContainerAtom*>(top)) {
                        // Passes false because the box already belongs to this file; a movie that
                        // owned it too would delete it twice.
                        m_Movie = std::make_unique<AP4_Movie>(moov, stream, false);
                        if (moov_only) return;
                    }
                }
                break;
            default:
                break;
        }
    }
}

AP4_Result AP4_File::SetFileType(AP4_UI32 major_brand, AP4_UI32 minor_version, const AP4_UI32* compatible_brands,
                                 AP4_Cardinal compatible_brand_count)
{
    auto ftyp = std::make_unique<AP4_FtypAtom>(major_brand, minor_version, compatible_brands, compatible_brand_count);
    // A shorter list than asked for means the brands could not be stored. A null pointer counts as
    // zero brands, whatever the count says.
    if (ftyp->GetCompatibleBrands().ItemCount() != (compatible_brands ? compatible_brand_count : 0)) {
        return AP4_ERROR_OUT_OF_MEMORY;
    }
    // The new box goes in before the old one leaves, so a failure here keeps the old file type in
    // place.
    AP4_CHECK(AddChild(ftyp.get(), 0));
    if (m_FileType) {
        // Deletes the old box at the end of this block, after RemoveChild has taken it out of the
        // list.
        std::unique_ptr<AP4_FtypAtom> old(m_FileType);
        m_FileType = nullptr;
        const AP4_Result result = RemoveChild(old.get());
        if (AP4_FAILED(result)) {
            // Not ours to delete after all.
            static_cast<void>(old.release());
        }
    }
    m_FileType = ftyp.release();
    return AP4_SUCCESS;
}

// Stops at the first box that fails; the boxes before it are already in the stream.
AP4_Result AP4_File::Write(AP4_ByteStream& stream)
{
    for (AP4_List<AP4_Atom>::Item* item = m_Children.FirstItem(); item; item = item->GetNext()) {
        AP4_CHECK(item->GetData()->Write(stream));
    }
    return AP4_SUCCESS;
}
