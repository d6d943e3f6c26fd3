// A whole MP4 file: its top-level boxes in order, its file type and its
// movie.
#ifndef SUTURA_AP4_FILE_AP4_FILE_H
#define SUTURA_AP4_FILE_AP4_FILE_H

#include <memory>

#include "ap4/atoms/Ap4AtomFactory.h"
#include "ap4/atoms/Ap4MovieAtoms.h"
#include "ap4/core/Ap4ByteStream.h"
#include "ap4/file/Ap4Movie.h"

class AP4_File : public AP4_AtomParent {
public:
    // A file around a new movie (owned; null: none yet). The movie's 'moov'
    // box becomes the file's top-level box.
    explicit AP4_File(AP4_Movie* movie = nullptr);
    // Parses top-level boxes from the stream's position until the data ends
    // or a box cannot be read (then it stops there; GetParseResult says
    // why). moov_only stops after the 'moov'.
    explicit AP4_File(AP4_ByteStream& stream, bool moov_only = false);
    AP4_File(AP4_ByteStream& stream, AP4_AtomFactory& factory, bool moov_only);
    ~AP4_File() override;

    AP4_List<AP4_Atom>& GetTopLevelAtoms() { return m_Children; }
    AP4_Movie* GetMovie() const { return m_Movie.get(); }
    AP4_FtypAtom* GetFileType() const { return m_FileType; }
    // Replaces the 'ftyp' box with a new one, put first.
    AP4_Result SetFileType(AP4_UI32 major_brand, AP4_UI32 minor_version, const AP4_UI32* compatible_brands = nullptr,
                           AP4_Cardinal compatible_brand_count = 0);
    // False when an 'mdat' came before the 'moov'.
    bool IsMoovBeforeMdat() const { return m_MoovIsBeforeMdat; }

    // Why parsing stopped: AP4_SUCCESS when it reached the end of the data
    // (or the 'moov' with moov_only), else the failure, with the type and
    // file offset of the box that could not be read.
    AP4_Result GetParseResult() const { return m_ParseResult; }
    AP4_Atom::Type GetParseErrorType() const { return m_ParseErrorType; }
    AP4_Position GetParseErrorOffset() const { return m_ParseErrorOffset; }

    // Writes every top-level box in order.
    AP4_Result Write(AP4_ByteStream& stream);

private:
    void Parse(AP4_ByteStream& stream, AP4_AtomFactory& factory, bool moov_only);

    std::unique_ptr<AP4_Movie> m_Movie;
    AP4_FtypAtom* m_FileType = nullptr;
    bool m_MoovIsBeforeMdat = true;
    AP4_Result m_ParseResult = AP4_SUCCESS;
    AP4_Atom::Type m_ParseErrorType = 0;
    AP4_Position m_ParseErrorOffset = 0;
};

#endif
